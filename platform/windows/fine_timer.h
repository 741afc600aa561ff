#pragma once
// Windows-only helper shared by the sleeps of this folder.
namespace platform {

// Sets the system timer period to 1 ms for this process (once).
void FineTimer();

}  // namespace platform
