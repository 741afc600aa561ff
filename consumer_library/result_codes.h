#pragma once

namespace dq {

// The DQ_ result for a platform error code met while attaching.
int ResultOfError(int error);

}  // namespace dq
