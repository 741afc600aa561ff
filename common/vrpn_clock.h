#pragma once
#include "common/time_value.h"

// The one facility of VRPN the producers use: the wall clock. Same contract
// as vrpn_gettimeofday: fills tp, ignores tzp, returns 0.
int vrpn_gettimeofday(TimeValue* tp, void* tzp);
