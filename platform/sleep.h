#pragma once

namespace platform {

// Sleeps about ms milliseconds (a signal may end it early).
void SleepMs(int ms);

}  // namespace platform
