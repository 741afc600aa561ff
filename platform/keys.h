#pragma once

namespace platform {

// Prepares standard input for reading single keys: on a terminal, no echo
// and no Enter needed (the terminal's settings come back at exit, also on
// SIGINT and SIGTERM). Without a terminal, bytes are read as they come. A
// process started in the background of a terminal reads no keys.
void BeginKeyInput();

// Waits for the next key and returns its character code, or -1 at the end
// of input or on an error. An interrupted wait goes on waiting.
int ReadKey();

// Restores the terminal's settings if BeginKeyInput changed them.
void EndKeyInput();

}  // namespace platform
