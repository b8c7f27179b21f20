#include "executor/store/recorder.h"

#include <algorithm>
#include <array>

#include "executor/core/text.h"

namespace executor {

// ---------------------------------------------------------------- SECRET_NAME

namespace {
// The alternatives of SECRET_NAME by where they must stand in the key.
constexpr std::array<std::string_view, 27> SECRET_ANYWHERE = {
    "token",     "secret",    "passw",     "pwd",      "totp",      "auth",     "session",
    "apikey",    "api_key",   "appkey",    "app_key",  "appid",     "userkey",  "user_key",
    "vendorkey", "encry",     "signature", "checksum", "jwt",       "cookie",   "refresh",
    "client_secret", "private", "bankacc", "bank_acc", "accountnum", "account_num"};
constexpr std::array<std::string_view, 4> SECRET_WHOLE = {"pin", "key", "sid", "rid"};
constexpr std::array<std::string_view, 3> SECRET_START = {"mpin", "otp", "ifsc"};
constexpr std::array<std::string_view, 6> SECRET_END = {"_pin", "otp", "accno", "acc_no", "accountno", "account_no"};

// One character per code point of a UTF-8 key, folded the way a case-blind
// Unicode match compares it with the pattern's letters: ASCII lower-cased;
// dotted and dotless capital/small i as "i", the long s as "s", the Kelvin
// sign as "k"; every other code point, and every invalid run as the strict
// decoder delimits it, as a character no alternative contains.
std::string fold(std::string_view key) {
  constexpr char OTHER = '\x01';
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const Utf8Step step = decode_utf8(key.substr(i));
    i += step.size;
    switch (step.code_point) {
      case 0x130:
      case 0x131: out += 'i'; break;
      case 0x17F: out += 's'; break;
      case 0x212A: out += 'k'; break;
      default: out += step.code_point < 0x80 ? to_lower(static_cast<char>(step.code_point)) : OTHER;
    }
  }
  return out;
}

// "$" without multi-line mode: the end of the text, or just before a final
// line break.
bool ends_pattern(std::string_view s, std::string_view alt) {
  if (s.ends_with(alt)) return true;
  return s.ends_with('\n') && s.substr(0, s.size() - 1).ends_with(alt);
}

// "^alt$": the whole text, or the whole text but a final line break.
bool whole_pattern(std::string_view s, std::string_view alt) {
  return s == alt || (s.size() == alt.size() + 1 && s.starts_with(alt) && s.back() == '\n');
}
}  // namespace

bool SecretNamePattern::search(std::string_view key) const {
  std::string k = fold(key);
  std::string_view s = k;
  auto any = [&](const auto& alts, auto test) { return std::any_of(alts.begin(), alts.end(), test); };
  return any(SECRET_ANYWHERE, [&](std::string_view a) { return s.find(a) != std::string_view::npos; }) ||
         any(SECRET_WHOLE, [&](std::string_view a) { return whole_pattern(s, a); }) ||
         any(SECRET_START, [&](std::string_view a) { return s.starts_with(a); }) ||
         any(SECRET_END, [&](std::string_view a) { return ends_pattern(s, a); });
}

// ---------------------------------------------------------------- LONG_TOKEN and UUID

namespace {
bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool token_char(char c) { return word_char(c) || c == '+' || c == '/' || c == '='; }

// The length of the run of `is` characters starting at `i`.
template <typename Pred>
std::size_t run(std::string_view s, std::size_t i, Pred is) {
  std::size_t j = i;
  while (j < s.size() && is(s[j])) ++j;
  return j - i;
}

// A dot and a run of at least `least` characters of `is` at `i`: its length
// with the dot, else 0. The run is taken whole, as a greedy repeat does.
template <typename Pred>
std::size_t dotted(std::string_view s, std::size_t i, std::size_t least, Pred is) {
  if (i >= s.size() || s[i] != '.') return 0;
  std::size_t r = run(s, i + 1, is);
  return r >= least ? r + 1 : 0;
}

// The end of the JWT-like form starting at `i`, or 0. Runs end where a
// character outside their class stands, so a greedy run never has to give
// characters back for the dot that follows it.
std::size_t jwt_end(std::string_view s, std::size_t i) {
  if (s.substr(i, 3) != "eyJ") return 0;
  std::size_t j = i + 3;
  std::size_t head = run(s, j, word_char);
  if (head == 0) return 0;
  j += head;
  std::size_t body = dotted(s, j, 1, word_char);
  if (body == 0) return 0;
  j += body;
  return j + dotted(s, j, 1, word_char);
}

// The end of the long-run form starting at `i`, or 0.
std::size_t long_end(std::string_view s, std::size_t i) {
  std::size_t r = run(s, i, token_char);
  if (r < 32) return 0;
  std::size_t j = i + r;
  for (int tail = 0; tail < 2; ++tail) {
    std::size_t t = dotted(s, j, 8, token_char);
    if (t == 0) break;
    j += t;
  }
  return j;
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Each failed attempt looks at fewer than 32 characters (a longer run would
// have matched), so the scan is linear in the text.
std::optional<std::pair<std::size_t, std::size_t>> LongTokenPattern::search(std::string_view s,
                                                                             std::size_t from) const {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (!token_char(s[i])) continue;
    if (std::size_t e = jwt_end(s, i)) return std::pair{i, e};
    if (std::size_t e = long_end(s, i)) return std::pair{i, e};
  }
  return std::nullopt;
}

bool UuidPattern::fullmatch(std::string_view s) const {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_char(s[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------- masking

std::string _mask_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (auto m = LONG_TOKEN.search(s, pos)) {
    out.append(s.substr(pos, m->first - pos));
    std::string_view piece = s.substr(m->first, m->second - m->first);
    out.append(UUID.fullmatch(piece) ? piece : MASK);
    pos = m->second;
  }
  out.append(s.substr(pos));
  return out;
}

namespace {
// Null, "", [] and {} stay visible even under a secret name.
bool nothing_to_hide(const Json& x) {
  return x.is_null() || (x.is_string() && x.get_ref<const std::string&>().empty()) ||
         ((x.is_array() || x.is_object()) && x.empty());
}
}  // namespace

Json redact(const Json& v, int depth) {
  if (depth > REDACT_MAX_DEPTH) return std::string(CUT_MARK);
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool hide = SECRET_NAME.search(it.key()) && !nothing_to_hide(it.value());
      out[it.key()] = hide ? Json(std::string(MASK)) : redact(it.value(), depth + 1);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    std::size_t n = std::min(v.size(), REDACT_MAX_ITEMS);
    for (std::size_t i = 0; i < n; ++i) out.push_back(redact(v[i], depth + 1));
    return out;
  }
  if (v.is_string()) return _mask_text(v.get_ref<const std::string&>());
  return v;
}

}  // namespace executor
