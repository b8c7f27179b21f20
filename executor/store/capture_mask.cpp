#include "executor/store/capture_mask.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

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
// decoder delimits it, as a character no alternative contains. At most
// key.size() characters go to `out`; their number is returned.
std::size_t fold(std::string_view key, char* out) {
  constexpr char OTHER = '\x01';
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size();) {
    // Keys are nearly always ASCII: those bytes need no decoding.
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      out[n++] = to_lower(key[i++]);
      continue;
    }
    const Utf8Step step = decode_utf8(key.substr(i));
    i += step.size;
    switch (step.code_point) {
      case 0x130:
      case 0x131: out[n++] = 'i'; break;
      case 0x17F: out[n++] = 's'; break;
      case 0x212A: out[n++] = 'k'; break;
      default: out[n++] = OTHER;
    }
  }
  return n;
}

// For each ASCII character, the alternatives of SECRET_ANYWHERE that start
// with it (bit i for entry i), so a key is scanned once rather than once per
// alternative.
constexpr std::array<std::uint32_t, 128> ANYWHERE_BY_FIRST = [] {
  static_assert(SECRET_ANYWHERE.size() <= 32);
  std::array<std::uint32_t, 128> by_first{};
  for (std::size_t i = 0; i < SECRET_ANYWHERE.size(); ++i)
    by_first[static_cast<unsigned char>(SECRET_ANYWHERE[i][0])] |= std::uint32_t{1} << i;
  return by_first;
}();

bool found_anywhere(std::string_view s) {
  for (std::size_t p = 0; p < s.size(); ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    std::uint32_t alts = c < 128 ? ANYWHERE_BY_FIRST[c] : 0;
    for (; alts != 0; alts &= alts - 1) {
      const std::string_view alt = SECRET_ANYWHERE[std::countr_zero(alts)];
      // The second letter settles most candidates without a compare call.
      if (p + alt.size() <= s.size() && s[p + 1] == alt[1] && s.substr(p).starts_with(alt)) return true;
    }
  }
  return false;
}

}  // namespace

bool SecretNamePattern::search(std::string_view key) const {
  // Redacting a reply asks for every key it holds: short keys fold on the stack.
  std::array<char, 64> small;
  std::string large;
  char* buf = small.data();
  if (key.size() > small.size()) {
    large.resize(key.size());
    buf = large.data();
  }
  const std::string_view s(buf, fold(key, buf));
  if (found_anywhere(s)) return true;
  // "$" without multi-line mode stands at the end of the text or just before
  // a final line break; no alternative holds a line break itself.
  const std::string_view body = s.ends_with('\n') ? s.substr(0, s.size() - 1) : s;
  auto any = [&](const auto& alts, auto test) { return std::any_of(alts.begin(), alts.end(), test); };
  if (body.empty()) return false;
  // A first or last letter that differs settles the candidate without a compare call.
  return any(SECRET_WHOLE, [&](std::string_view a) { return body == a; }) ||
         any(SECRET_START, [&](std::string_view a) { return s.front() == a.front() && s.starts_with(a); }) ||
         any(SECRET_END, [&](std::string_view a) { return body.back() == a.back() && body.ends_with(a); });
}

bool LoginFieldPattern::search(std::string_view key) const {
  std::string name;
  name.reserve(key.size());
  for (const char c : key)
    if (c != '_' && c != '-' && c != '.') name += to_lower(c);
  auto in = [&](const auto& alts, auto test) { return std::any_of(std::begin(alts), std::end(alts), test); };
  return in(WHOLE, [&](std::string_view a) { return name == a; }) ||
         in(ENDS, [&](std::string_view a) { return name.ends_with(a); });
}

// ---------------------------------------------------------------- LONG_TOKEN and UUID

namespace {
// Character classes by table: every character of every text is tested.
constexpr std::uint8_t WORD = 1, TOKEN = 2;
constexpr std::array<std::uint8_t, 256> CLASSES = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    const bool token = word || c == '+' || c == '/' || c == '=';
    classes[c] = static_cast<std::uint8_t>((word ? WORD : 0) | (token ? TOKEN : 0));
  }
  return classes;
}();
bool word_char(char c) { return CLASSES[static_cast<unsigned char>(c)] & WORD; }
bool token_char(char c) { return CLASSES[static_cast<unsigned char>(c)] & TOKEN; }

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
  if (s[i] != 'e' || s.substr(i, 3) != "eyJ") return 0;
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
    const std::size_t r = run(s, i, token_char);
    if (r >= 32) return std::pair{i, long_end(s, i)};
    // Every later start inside this run has a shorter run still: only the
    // JWT-like form can begin there.
    for (std::size_t j = i + 1; j < i + r; ++j)
      if (std::size_t e = jwt_end(s, j)) return std::pair{j, e};
    i += r;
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
  // Below the long form's 32 characters only the JWT-like form can match,
  // and it starts with "eyJ": most texts of a reply are short words.
  if (s.size() < 32 && s.find("eyJ") == std::string_view::npos) return std::string(s);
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

// Secret-name answers for the keys met so far in one redact: a reply's rows
// repeat the same few keys, and the answer for a key never changes.
class KeyMemo {
 public:
  explicit KeyMemo(bool login_fields = false) : login_fields_(login_fields) {}
  bool secret(std::string_view key) {
    for (std::size_t i = 0; i < count_; ++i)
      if (seen_[i].first == key) return seen_[i].second;
    const bool hide = SECRET_NAME.search(key) || (login_fields_ && LOGIN_FIELD.search(key));
    if (count_ < seen_.size()) seen_[count_++] = {key, hide};
    return hide;
  }

 private:
  // Beyond this many distinct keys a linear look-up costs more than the
  // search it saves.
  std::array<std::pair<std::string_view, bool>, 32> seen_;
  std::size_t count_ = 0;
  bool login_fields_;
};

Json redact_in(const Json& v, int depth, KeyMemo& memo) {
  if (depth > REDACT_MAX_DEPTH) return std::string(CUT_MARK);
  if (v.is_object()) {
    // The source's keys are unique already: members are appended, not looked up.
    const auto& in = v.get_ref<const Json::object_t&>();
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(in.size());
    for (const auto& [key, value] : in) {
      const bool hide = !nothing_to_hide(value) && memo.secret(key);
      members.emplace_back(key, hide ? Json(std::string(MASK)) : redact_in(value, depth + 1, memo));
    }
    return out;
  }
  if (v.is_array()) {
    const auto& in = v.get_ref<const Json::array_t&>();
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    const std::size_t n = std::min(in.size(), REDACT_MAX_ITEMS);
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(redact_in(in[i], depth + 1, memo));
    return out;
  }
  if (v.is_string()) return _mask_text(v.get_ref<const std::string&>());
  return v;
}


// redact_in's walk, each masked value written rather than kept.
void write_redacted(JsonWriter& out, const Json& v, int depth, KeyMemo& memo) {
  if (depth > REDACT_MAX_DEPTH) return out.text(CUT_MARK);
  if (v.is_object()) {
    out.raw("{");
    bool first = true;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.raw(", ");
      first = false;
      out.text(key);
      out.raw(": ");
      if (!nothing_to_hide(value) && memo.secret(key))
        out.text(MASK);
      else
        write_redacted(out, value, depth + 1, memo);
    }
    return out.raw("}");
  }
  if (v.is_array()) {
    const auto& in = v.get_ref<const Json::array_t&>();
    out.raw("[");
    const std::size_t n = std::min(in.size(), REDACT_MAX_ITEMS);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.raw(", ");
      write_redacted(out, in[i], depth + 1, memo);
    }
    return out.raw("]");
  }
  if (v.is_string()) return out.text(_mask_text(v.get_ref<const std::string&>()));
  out.value(v);
}
}  // namespace

Json redact(const Json& v, int depth) {
  KeyMemo memo;
  return redact_in(v, depth, memo);
}

Json redact_request(const Json& v) {
  KeyMemo memo(true);
  return redact_in(v, 0, memo);
}

void redact_into(JsonWriter& out, const Json& v) {
  KeyMemo memo;
  write_redacted(out, v, 0, memo);
}

}  // namespace executor
