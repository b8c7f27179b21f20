// The pair code, its secret kept sealed, and the set-up that switches roles.
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

constexpr std::size_t ID_BYTES = 16;
constexpr std::size_t SECRET_BYTES = 32;
constexpr const char* NOT_A_CODE = "That isn't a pair code: copy it from the primary executor (it starts with EXP1.)";
constexpr const char* DAMAGED = "The pair code is damaged: copy it again";

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without any white space; invalid UTF-8 is kept as it is, for the
// decoder to refuse.
std::string without_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Step step = decode_utf8(s);
    if (!(step.valid && unicode_space(step.code_point))) out.append(s.substr(0, step.size));
    s.remove_prefix(step.size);
  }
  return out;
}

}  // namespace

std::string b64u_code(std::string_view bytes) { return b64u(bytes); }

std::string unb64u_code(std::string_view text) { return b64u_dec(text); }

PairCode make_code() {
  const std::string id = random_bytes(ID_BYTES);
  const std::string secret = random_bytes(SECRET_BYTES);
  return {CODE_PREFIX + b64u_code(id + secret), to_hex(id), b64u_code(secret)};
}

PairCode parse_code(std::string_view pasted) {
  const std::string code = without_spaces(pasted);
  if (!code.starts_with(CODE_PREFIX)) throw PairError(NOT_A_CODE);
  std::string raw;
  try {
    raw = unb64u_code(std::string_view(code).substr(std::string_view(CODE_PREFIX).size()));
  } catch (const InvalidValueError&) {
    throw PairError(DAMAGED);
  }
  if (raw.size() != ID_BYTES + SECRET_BYTES) throw PairError(DAMAGED);
  return {CODE_PREFIX + b64u_code(raw), to_hex(std::string_view(raw).substr(0, ID_BYTES)),
          b64u_code(std::string_view(raw).substr(ID_BYTES))};
}

std::string Pair::secret() { return PairKept(store).secret(vault); }

Json Pair::setup(const std::string& role_in, const std::string& code_in) {
  if (role_in != "single" && role_in != "primary" && role_in != "backup")
    throw PairError("role must be single, primary or backup");
  Json result = Json::object();
  if (role_in == "single") {
    settings.update(Json{{"pair", {{"role", "single"}, {"id", ""}}}});
    PairKept(store).forget_secret();
  } else {
    PairCode c;
    if (role_in == "primary" && code_in.empty()) {
      c = make_code();
      result["code"] = c.code;
    } else {
      c = parse_code(code_in);
    }
    settings.update(Json{{"pair", {{"role", role_in}, {"id", c.id_hex}}}});
    PairKept(store).set_secret(vault, c.secret);
  }
  PairKept(store).forget_state_in();
  active = false;
  active_since.reset();
  phase.clear();
  peer = Json::object();
  store.audit("ui", "pair_setup", Json{{"role", role_in}});
  return result;
}

std::string Pair::code() {
  if (!paired()) return "";
  const std::string id_hex = reader::text_at(cfg(), "id");
  std::string id;
  for (std::size_t i = 0; i + 1 < id_hex.size(); i += 2) {
    const int hi = hex_value(id_hex[i]), lo = hex_value(id_hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    id += static_cast<char>(hi * 16 + lo);
  }
  try {
    return CODE_PREFIX + b64u_code(id + unb64u_code(secret()));
  } catch (const InvalidValueError&) {
    return "";
  }
}

}  // namespace executor
