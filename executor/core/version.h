// The program's display name and version, reported by the web layer, the
// signal-service link, the updater and the diagnostics.
#pragma once

namespace executor {

inline constexpr char APP_NAME[] = "Zentrovia Executor";
inline constexpr char VERSION[] = "0.2.39";

}  // namespace executor
