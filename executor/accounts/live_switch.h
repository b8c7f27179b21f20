// The switch that turns every real broker call off on this executor.
#pragma once

namespace executor {

// Set to "0" (blanks around it ignored) to switch every real broker call off.
inline constexpr const char* LIVE_ENV = "EXECUTOR_ALLOW_LIVE";

// False only while EXECUTOR_ALLOW_LIVE, trimmed, is exactly "0"; read on every call.
bool live_allowed();

}  // namespace executor
