// The account form's rules for the values of a row that are no keys: its
// switches and the mode its broker gives it. The account route and the
// setup file's import hold a row to them alike, so neither door writes a
// value the other refuses (a kill switch stored as "yes", a paper account
// stored live).
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

// A 0/1 column of the row, the words its sentence names it by, and its
// value when neither the input nor the stored row gives one.
struct FormSwitch {
  std::string_view column, what;
  int fallback;
};
inline constexpr FormSwitch ENABLED_SWITCH{"enabled", "enabled switch", 1};
inline constexpr FormSwitch KILL_SWITCH{"kill", "kill switch", 0};
inline constexpr FormSwitch DRAFT_FLAG{"draft", "draft flag", 0};
inline constexpr std::array<FormSwitch, 3> FORM_SWITCHES = {ENABLED_SWITCH, KILL_SWITCH, DRAFT_FLAG};

// A switch as the form gives it: JSON numbers, true/false and number texts,
// any number other than zero counting as 1; absent for missing, null and
// blank text. std::invalid_argument "The <what> must be a number." for
// anything else.
std::optional<int> form_switch(const Json* v, std::string_view what);

// The mode an account of `broker` trades in: paper for the paper broker,
// live for every other. Derived, never taken from an input.
AccountMode mode_for_broker(std::string_view broker);

}  // namespace executor
