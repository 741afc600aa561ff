#pragma once

// Loads the configuration file at path into QebClientConfig and checks its
// rules; prints its own messages. True when every rule holds.
bool ReadConfigFile(const char* path);
