#pragma once
// The page live_view serves at /.

namespace live_view {

extern const char kLivePage[];

}  // namespace live_view
