#pragma once

// Loads the configuration file at path into QebClientConfig and checks its
// rules; prints its own messages. True when every rule holds.
bool ReadConfigFile(const char* path);

// For --check-config: reads the file as ReadConfigFile does, but reports
// every problem rather than the first, then the settings it would use (when
// usable) and a closing verdict. True when the file is usable.
bool CheckConfigFile(const char* path);
