#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/platform/process.h"
#include "desktop/trayapp/tray.h"
#include "executor/core/text.h"

namespace executor::trayapp {

namespace fs = std::filesystem;

bool is_set(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string() || v->is_array() || v->is_object()) return !v->empty();
  return true;
}

namespace {

const Json* member(const Json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

const Json& map_or_empty(const Json& st, const char* key) {
  static const Json empty = Json::object();
  const Json* v = member(st, key);
  return is_set(v) && v->is_object() ? *v : empty;
}

std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string decimal(const Json* v) {
  if (!v || !v->is_number()) return "0";
  return std::to_string(static_cast<long long>(std::trunc(v->get<double>())));
}

struct Stamp {
  int y, mo, d, h = 0, mi = 0;
  std::optional<int> offset_min;
};

bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in(int y, int mo) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return mo == 2 && leap ? 29 : days[mo - 1];
}

// YYYY-MM-DD, then optionally T or a blank, HH:MM[:SS[.fraction]], and Z or
// an offset +HH:MM / +HHMM.
std::optional<Stamp> parse_stamp(const std::string& s) {
  Stamp t{};
  if (!digits(s, 0, 4, t.y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.mo) || s[7] != '-' ||
      !digits(s, 8, 2, t.d))
    return std::nullopt;
  if (t.mo < 1 || t.mo > 12 || t.d < 1 || t.d > days_in(t.y, t.mo)) return std::nullopt;
  std::size_t i = 10;
  if (i == s.size()) return t;
  if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
  int sec = 0;
  if (!digits(s, i + 1, 2, t.h) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, t.mi))
    return std::nullopt;
  i += 6;
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2, sec)) return std::nullopt;
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      const std::size_t start = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == start) return std::nullopt;
    }
  }
  if (t.h > 23 || t.mi > 59 || sec > 59) return std::nullopt;
  if (i == s.size()) return t;
  if (s[i] == 'Z' && i + 1 == s.size()) {
    t.offset_min = 0;
    return t;
  }
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  int oh = 0, om = 0;
  const std::size_t rest = s.size() - i - 1;
  if (!digits(s, i + 1, 2, oh)) return std::nullopt;
  if (rest == 5 && s[i + 3] == ':' && digits(s, i + 4, 2, om)) {
  } else if (rest == 4 && digits(s, i + 3, 2, om)) {
  } else if (rest != 2) {
    return std::nullopt;
  }
  if (oh > 23 || om > 59) return std::nullopt;
  t.offset_min = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

// The calendar date of Unix time `wall` at `offset_min`, or in the local
// zone when none is given.
void today(double wall, std::optional<int> offset_min, int& y, int& mo, int& d) {
  std::time_t t = static_cast<std::time_t>(std::floor(wall));
  std::tm tm{};
  if (offset_min) {
    t += static_cast<std::time_t>(*offset_min) * 60;
#ifdef _WIN32
    gmtime_s(&tm, &t);
  } else {
    localtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
#endif
  }
  y = tm.tm_year + 1900;
  mo = tm.tm_mon + 1;
  d = tm.tm_mday;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

std::optional<std::string> last_signal_text(const std::string& iso, double wall) {
  const auto t = parse_stamp(iso);
  if (!t) return std::nullopt;
  int y = 0, mo = 0, d = 0;
  today(wall, t->offset_min, y, mo, d);
  const std::string hm = two(t->h) + ":" + two(t->mi);
  if (y == t->y && mo == t->mo && d == t->d) return hm;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return two(t->d) + " " + months[t->mo - 1] + " " + hm;
}

std::string asset(const std::string& name) {
  return platform::text_of(platform::path_of(platform::program_path()).parent_path() / "assets" / name);
}

Json read_ui(const std::string& data) {
  // The folder's name is UTF-8 (a user name with "ā" in it), which a plain
  // path would read in the ANSI code page on Windows.
  std::ifstream in(platform::path_of(data) / "app" / "ui.json", std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  if (!valid_utf8(text)) return Json::object();
  Json v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? Json::object() : v;
}

std::optional<Json> call(const std::string& data, const std::string& path, const std::string& method, double timeout,
                         const Http& http) {
  const Json ui = read_ui(data);
  const Json* port = member(ui, "port");
  const Json* token = member(ui, "token");
  if (!is_set(port) || !is_set(token) || !token->is_string()) return std::nullopt;
  std::string port_text;
  if (port->is_number_unsigned() || port->is_number_integer()) {
    port_text = std::to_string(port->get<long long>());
  } else if (port->is_string() && !port->get<std::string>().empty() &&
             port->get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
    port_text = std::to_string(std::stoll(port->get<std::string>().substr(0, 9)));
  } else {
    return std::nullopt;
  }
  const Json* scheme = member(ui, "scheme");
  platform::HttpAsk ask;
  ask.method = method;
  ask.url = (scheme && scheme->is_string() ? scheme->get<std::string>() : "http") + "://127.0.0.1:" + port_text + path;
  ask.headers = {{"X-Local-Token", token->get<std::string>()}};
  if (method == "POST") ask.body = "";
  ask.timeout_s = timeout;
  const platform::HttpReply r = http(ask);
  if (r.status < 200 || r.status >= 400) return std::nullopt;
  Json v = Json::parse(r.body.empty() ? std::string("{}") : r.body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Summary summarise(const std::optional<Json>& st, double started_at, double now, std::optional<double> wall) {
  if (!st || !is_set(&*st) || !st->is_object())
    return {"off", now - started_at < 90 ? "Starting\u2026" : "Not answering (restarting)", {}};
  const Json& sig = map_or_empty(*st, "signal");
  const Json& pair = map_or_empty(*st, "pair");
  const Json& acc = map_or_empty(*st, "accounts");
  Summary s;
  const Json* state = member(sig, "state");
  const std::string word = state && state->is_string() ? state->get<std::string>() : "";
  if (is_set(member(pair, "paired")) && !is_set(member(pair, "active"))) {
    s = {"ok", "Standby: the other executor is active", {}};
  } else if (!is_set(member(sig, "enabled"))) {
    s = {"warn", "Running \u00b7 no signal source", {}};
  } else if (word == "live") {
    s = {"ok", "Running \u00b7 signal source connected", {}};
    if (is_set(member(pair, "paired"))) {
      const Json* role = member(pair, "role");
      s.head += " (active " + (role ? as_text(*role) : std::string()) + ")";
    }
  } else if (word == "webhook") {
    s = {"ok", "Running \u00b7 waiting for webhook signals", {}};
  } else if (word == "error" || word == "replaced") {
    s = {"bad", "Signal source not connected", {}};
    if (const Json* e = member(sig, "error"); is_set(e)) s.lines.push_back(cut_utf8(as_text(*e), 70));
  } else {
    s = {"warn", "Connecting to the signal source\u2026", {}};
  }
  s.lines.push_back("Accounts ready: " + decimal(member(acc, "ready")) + " of " + decimal(member(acc, "total")));
  if (const Json* need = member(acc, "need_login"); is_set(need) && need->is_array()) {
    std::string line = "Broker login needed: ";
    for (std::size_t i = 0; i < need->size() && i < 3; ++i) line += (i ? ", " : "") + as_text((*need)[i]);
    if (need->size() > 3) line += "\u2026";
    s.lines.push_back(line);
    if (s.state == "ok") s.state = "warn";
  }
  s.lines.push_back("Strategies on: " + decimal(member(*st, "strategies_on")));
  if (const Json* last = member(*st, "last_alert"); is_set(last) && last->is_string()) {
    const double w = wall ? *wall : static_cast<double>(std::time(nullptr));
    if (auto when = last_signal_text(last->get<std::string>(), w)) s.lines.push_back("Last signal: " + *when);
  }
  if (is_set(member(*st, "kill_all"))) s.lines.push_back("New entries are stopped");
  return s;
}

bool same_program(const std::string& a, const std::string& b) {
  auto norm = [](std::string p) {
    for (char& c : p) c = c == '\\' ? '/' : c;
    std::string out = platform::text_of(fs::absolute(platform::path_of(p)).lexically_normal());
    for (char& c : out) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return norm(a) == norm(b);
}

#ifndef _WIN32
std::string promote_icon(const std::string&, const std::string&) { return "not found"; }
#endif

}  // namespace executor::trayapp
