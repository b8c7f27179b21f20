// The quantity multipliers of the records: a strategy's own, each of its
// account mappings', and an account's. Every door that stores one (the
// strategy and account routes, the setup file) and the decision that reads
// one hold it to this one rule, so a value a door takes is a value the
// decision trades on.
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

// The largest multiplier. The decision multiplies the signal's units by the
// strategy's multiplier and the account's (or the mapping's), so two at this
// bound scale a signal a million times and still count in whole units; a
// larger one (1e300 was saved) overflows the quantity and every alert is
// refused without a word of why.
inline constexpr int MULTIPLIER_MAX = 1000;

// What is wrong with a stored or given multiplier.
enum class MultiplierFault { none, not_a_number, negative, too_large };

struct MultiplierReading {
  // Absent for missing, null, blank text and zero, which all mean 1.
  std::optional<double> value;
  MultiplierFault fault = MultiplierFault::none;
};

// A multiplier as a number or number text. A flag, a map or a list is no
// number (the decision reads none of them as one); below zero would turn
// every order around.
MultiplierReading read_multiplier(const Json* v);

// The form's sentence for a fault, of `subject` ("The multiplier", "The
// strategy's multiplier"): "<subject> must be a number." and so on; empty for
// none.
std::string multiplier_sentence(MultiplierFault fault, std::string_view subject = "The multiplier");

// A multiplier that breaks the rule, with the form's sentence: a door tells
// it apart from its other refusals to put the sentence beside the field.
class MultiplierError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The value `v` stands for, 1 for none; MultiplierError with the form's
// sentence of `subject` when it breaks the rule.
double multiplier_or_one(const Json* v, std::string_view subject = "The multiplier");

// The subject of an account's multiplier in a sentence: "The multiplier for
// <label>", or "The multiplier" when the account has no label yet.
std::string account_multiplier_subject(std::string_view label);

// The first multiplier of a strategy's settings that breaks the rule.
struct MultiplierProblem {
  std::string sentence;     // empty when every one keeps it
  std::string account_ref;  // the mapping's account; empty for the strategy's own
};

// The label a sentence names an account by; empty for none (the ref is named).
using AccountLabelOf = std::function<std::string(const std::string& ref)>;

// The first multiplier of a strategy's settings (or of a patch of them)
// that breaks the rule: its own `multiplier`, then each mapping's in
// `accounts`, in the list's order. A mapping's account is named by its
// label where `label_of` knows one, else by its ref.
MultiplierProblem strategy_multipliers_problem(const Json& settings, const AccountLabelOf& label_of = {});

}  // namespace executor
