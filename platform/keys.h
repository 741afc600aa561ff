#pragma once

namespace platform {

// Prepares standard input for reading single keys: on a terminal, no echo
// and no Enter needed (the terminal's settings come back at exit, also on
// SIGINT and SIGTERM, and while the process is suspended with Ctrl-Z).
// Without a terminal, bytes are read as they come. In the background of a
// terminal (started with "&", or resumed with "bg") the process goes on
// running and reads keys again once it is in the foreground.
void BeginKeyInput();

// Waits for the next key and returns its character code, or -1 at the end
// of input or on an error. An interrupted wait goes on waiting, and so does
// a wait in the background of the terminal.
int ReadKey();

// Restores the terminal's settings if BeginKeyInput changed them.
void EndKeyInput();

}  // namespace platform
