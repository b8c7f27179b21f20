// The secret masking that everything storing raw traffic shares (the traffic
// recorder's captured broker and signal-service calls, error texts in the
// diagnostics, the login and profile replies kept per broker account): a
// value is masked by the name it is filed under and by the look of its texts.
//
// The three patterns are hand-written matchers that follow the regular
// expressions below exactly; a backtracking regex engine would recurse per
// character and overflow the stack on long texts.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "executor/core/json.h"
#include "executor/core/json_writer.h"

namespace executor {

// Key names whose values are secret: searched case-blind anywhere in the key.
struct SecretNamePattern {
  static constexpr std::string_view pattern =
      "(token|secret|passw|pwd|^pin$|_pin$|^mpin|totp|otp$|^otp|auth|session|apikey|api_key|appkey|app_key|appid|"
      "userkey|user_key|vendorkey|encry|signature|checksum|jwt|cookie|bank_?acc|account_?num|acc(?:ount)?_?no$|"
      "^ifsc|^key$|^sid$|^rid$|refresh|client_secret|private)";
  // True when any alternative is found in `key`.
  bool search(std::string_view key) const;
};
inline constexpr SecretNamePattern SECRET_NAME{};

// Key names of what a broker login sends that are not secrets anywhere else
// but are in a login request: authorization codes and client ids. Matched
// case-blind with "_", "-" and "." left out, as a whole name or, for the
// last four, as its end ("dhanClientId", "idirect_userid").
struct LoginFieldPattern {
  static constexpr std::string_view WHOLE[] = {
      "code",   "authcode", "authorizationcode", "uid",   "actid",   "accountid", "ucc", "loginid", "username",
      "mobile", "mobileno", "mobilenumber",      "email", "emailid", "dob",       "pan", "2fa"};
  static constexpr std::string_view ENDS[] = {"clientid", "clientcode", "userid", "authcode"};
  bool search(std::string_view key) const;
};
inline constexpr LoginFieldPattern LOGIN_FIELD{};

// The look of a token inside a text (case-sensitive, no word boundaries,
// greedy): a JWT-like run, tried first at each position, else 32 or more
// token characters with up to two dotted tails of 8 or more.
struct LongTokenPattern {
  static constexpr std::string_view pattern =
      "eyJ[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]+(?:\\.[A-Za-z0-9_\\-]+)?|"
      "[A-Za-z0-9_\\-+/=]{32,}(?:\\.[A-Za-z0-9_\\-+/=]{8,}){0,2}";
  // The leftmost match starting at or after `from`, as (begin, end) offsets.
  std::optional<std::pair<std::size_t, std::size_t>> search(std::string_view s, std::size_t from = 0) const;
};
inline constexpr LongTokenPattern LONG_TOKEN{};

// The 8-4-4-4-12 hexadecimal form of a UUID, either case.
struct UuidPattern {
  static constexpr std::string_view pattern =
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";
  // True when the whole of `s` has the form.
  bool fullmatch(std::string_view s) const;
};
inline constexpr UuidPattern UUID{};

// The replacement of a secret, and the mark of a nesting level cut off.
inline constexpr std::string_view MASK = "***";
inline constexpr std::string_view CUT_MARK = "\u2026";
// Deeper values are cut; longer lists keep their first members.
inline constexpr int REDACT_MAX_DEPTH = 12;
inline constexpr std::size_t REDACT_MAX_ITEMS = 200;

// `s` with every LONG_TOKEN match that is not, as a whole, a UUID replaced
// by "***".
std::string _mask_text(std::string_view s);

// A masked copy of `v`: secret-named keys with a value that is not null, "",
// [] or {} become "***", texts go through _mask_text, lists keep their first
// 200 members, and anything nested more than 12 levels below the top
// becomes "…". `depth` is the level of `v`; callers pass `v` alone.
Json redact(const Json& v, int depth = 0);

// redact(v) that also masks LOGIN_FIELD names: for what a request to a
// broker sends (bodies and query values), where a login's code and client id
// travel; replies keep those names readable.
Json redact_request(const Json& v);

// Writes what dumps(redact(v)) writes, without making the masked copy: a
// broker's reply is masked as it is written out.
void redact_into(JsonWriter& out, const Json& v);

}  // namespace executor
