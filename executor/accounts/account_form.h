// The account form's rules: for the values of a row that are no keys (its
// switches and the mode its broker gives it), and for the keys a change
// brings. The account route, the setup file's import and the peer link hold
// a row to them alike, so no door writes a value another refuses (a kill
// switch stored as "yes", a paper account stored live, a login callback
// "evil", a key the broker has no field for).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

namespace brokers {
class BrokerDriver;
}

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

// The form's checks of the keys a change brings (`given`: the callback, the
// login method, the broker's fields), in the order the user sees them
// answered; the first fault is a brokers::BrokerError with its sentence.
// A key's value is text (null or "" keeps what is stored); a map or a
// number is refused with its field's sentence. Only the given keys are
// judged: stored ones the change does not bring stand, though an older
// driver may have declared them. A typed address
// field (an https address every key of the account is sent to) only an
// admin (`by_admin`) sets or changes; `stored` is the account's keys it is
// compared with. The names of the typed addresses the change sets or
// changes, for the audit.
std::vector<std::string> check_given_keys(const brokers::BrokerDriver& d, const Json& given, const Json& stored,
                                          bool by_admin);

// Why a key a stored or received record brings (a setup file's, a paired
// executor's) is left out while the rest of the record is taken: a name the
// broker has no field for, a null (which, laid over the stored keys, would
// clear one), or a value that is no text. Empty when the key is
// judged by check_given_keys alone, as a broker address's name is, which no
// record may bring. The sentence is the one the account route refuses with,
// or for a null that the key has no value.
std::string key_left_out(const brokers::BrokerDriver& d, const std::string& name, const Json& value);

// Whether `name` is a typed address field of the broker's form.
bool typed_address_key(const brokers::BrokerDriver& d, std::string_view name);

}  // namespace executor
