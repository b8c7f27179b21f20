// The settings document: built-in defaults with the user's overrides (kv
// "settings") merged over them. The stored text is read again whenever the
// store's key-value rows may have changed, and parsed again only when it did.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

class Store;

extern const Json GLOBAL_DEFAULTS;
extern const Json STRATEGY_DEFAULTS;

// A settings change or stored document that is not of the document's shape.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A section that is neither a default section nor stored.
class SettingsKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A deep copy of `defaults` with `override` merged over it: maps merge key by
// key, anything else replaces whole; added keys follow the defaults' keys.
// A null or empty override gives the copy; any other non-map is refused.
Json merged(const Json& defaults, const Json& override);

// Reads a settings change sent as text; refuses text that is not a JSON object.
Json parse_patch(std::string_view text);

// Checks a change sent by the user against the shape of `defaults`: unknown
// sections and keys, and values of another type than their default, are
// refused with a sentence naming the setting. Maps whose default is empty
// (pinned keys, a strategy's risk) take any keys.
void check_patch(const Json& patch, const Json& defaults = GLOBAL_DEFAULTS);

// A setting's seconds or minutes (timing.poll_s, the auto_login times): a
// number, or text holding one; nothing when it is not a finite number of at
// least 0.
std::optional<double> poll_seconds(const Json& value);

// The bounds of a whole-number setting: every reader of it holds a value up
// to `most` (a count, minutes of a day, hours of a year) without overflow.
struct WholeRange {
  std::int64_t least;
  std::int64_t most;
};
// `v` as a whole number within `r`: a JSON number without a fraction (1e3
// is 1000); nothing for anything else, a text included. A value out of the
// range is never converted.
std::optional<std::int64_t> whole_in(const Json& v, WholeRange r);
// "Give a whole number from <least> to <most>.": the sentence for a value
// whole_in refuses.
std::string whole_rule(WholeRange r);

// Minutes of a day: the furthest any window or wait setting reaches.
inline constexpr WholeRange MINUTES_OF_DAY{0, 1440};
// Each risk limit (lots, entries, orders, errors) counts to at most this.
inline constexpr WholeRange RISK_LIMIT{0, 1'000'000};
inline constexpr std::string_view RISK_LIMITS[] = {"max_lots_per_order", "max_open_lots", "max_entries_per_min",
                                                   "max_orders_per_day", "max_errors"};
// The first risk limit of a risk map (the settings' section, a strategy's
// or an account's own) that is neither empty nor null nor within RISK_LIMIT,
// as "<key>: " and the sentence; "" when every one holds.
std::string risk_limits_problem(const Json& risk);

// The settings the interface edits as forms (the trading window, the
// default product, risk limits, automatic login and update times), each
// with what it must hold: a value such as a time that cannot be read would
// be stored and then fail every check that reads it. Every problem of those
// settings in `doc` (a change, or a whole document), each as {"loc":
// [section, key], "msg": sentence}, so the interface shows each beside its
// field; [] when there is none.
Json form_value_problems(const Json& doc);
// A trading window whose stop is not after its start: the entries' stop, or
// the exits' stop, at or before the entries' start. The calendar would pass
// over such a stop silently and trade until the close, so it is refused
// beside both of its fields. `doc` holds only values form_value_problems
// takes; the window as it would be saved is `saved`'s with `doc`'s over it,
// and it is looked at only when `doc` names one of its times.
Json window_problems(const Json& doc, const Json& saved);

class Settings {
 public:
  // Clears the two old window defaults still stored by earlier versions.
  explicit Settings(Store& store);

  Store& store;

  Json all() const;
  // Throws SettingsKeyError for a name in neither the defaults nor the overrides.
  Json section(const std::string& name) const;
  // The same section, shared rather than copied, for readers on every
  // account plan; it stays as read however the settings change after.
  std::shared_ptr<const Json> shared_section(const std::string& name) const;
  // The same, with an empty map for a section neither a default nor stored
  // (one a component stores without a default, before its first write).
  std::shared_ptr<const Json> shared_section_or_empty(const std::string& name) const;
  // Merges `patch` (a JSON object) into the stored overrides; returns all().
  Json update(const Json& patch);

  // The stored overrides as they are, for the setup file: its export copies
  // them and its import replaces them whole, where `update` only merges.
  // An empty map when none are stored or they are no map.
  static Json stored(Store& store);
  static void replace(Store& store, const Json& overrides);

 private:
  Json overrides() const;

  // The last stored text read and its parse.
  mutable std::mutex parsed_lock_;
  mutable std::string parsed_text_;
  mutable Json parsed_;
  mutable bool has_parsed_ = false;
  mutable bool parsed_missing_ = false;
  // The store's version of its key-value rows when the text was last read.
  mutable std::uint64_t parsed_version_ = 0;
  // Merged sections of the parsed text, by name: the engine reads a few of
  // them several times for every account it plans.
  mutable std::map<std::string, std::shared_ptr<const Json>> sections_;
  // Brings parsed_ up to the stored text (an empty map without one).
  void refresh() const;
  // A merged section; `must`: a section neither a default nor stored is
  // refused, else it reads as an empty map.
  std::shared_ptr<const Json> section_of(const std::string& name, bool must) const;
};

}  // namespace executor
