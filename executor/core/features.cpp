/*
 * Decides whether a feature is on by checking its name against the PARKED table and then a
 * comma-separated environment variable, keeping no parsed state between calls.
 */
#include "executor/core/features.h"

#include "executor/core/text.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace executor::features {
namespace {

// The switched-on names. Only commas separate, and case matters, so that an
// operator's typo leaves a feature off rather than guessing.
std::vector<std::string> switched_on() {
  const char* raw = std::getenv("EXECUTOR_FEATURES");
  std::vector<std::string> items;
  // getenv gives null when the variable is unset, and a string_view must not be built from null.
  std::string_view rest = raw ? raw : "";
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma, substr(0, npos) takes the whole remainder, so the last item is
    // stored before the break.
    const auto item = trim_view(rest.substr(0, comma));
    // "late_entry,,all" yields two names.
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

bool listed(const std::vector<std::string>& items, std::string_view name) {
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& item) { return item == "all" || item == name; });
}

}  // namespace

bool is_parked(std::string_view name) {
  return std::any_of(PARKED.begin(), PARKED.end(), [&](const Parked& p) { return p.name == name; });
}

bool enabled(std::string_view name) {
  // Names outside PARKED return here, before the environment is read.
  if (!is_parked(name)) return true;
  return listed(switched_on(), name);
}

Json flags() {
  // Parsed once, so all flags reflect the same reading.
  const auto items = switched_on();
  Json out = Json::object();
  for (const auto& p : PARKED) out[std::string(p.name)] = listed(items, p.name);
  return out;
}

}  // namespace executor::features
