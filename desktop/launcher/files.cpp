#include "desktop/launcher/files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"

namespace executor::launcher {

namespace {

std::optional<std::string> version_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json version_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr const char* KNOWN[] = {"current", "previous", "unverified", "bad", "setup_sha256"};

bool known(const std::string& key) {
  for (const char* k : KNOWN)
    if (key == k) return true;
  return false;
}

}  // namespace

bool State::is_bad(std::string_view version) const {
  for (const auto& b : bad)
    if (b == version) return true;
  return false;
}

fs::path _app(const fs::path& data) {
  fs::path app = data / "app";
  fs::create_directories(app);
  return app;
}

State load_state(const fs::path& data) {
  State st;
  Json j;
  try {
    std::ifstream in(_app(data) / "state.json", std::ios::binary);
    if (!in) return st;
    std::stringstream buf;
    buf << in.rdbuf();
    j = loads(buf.str());
  } catch (const std::exception&) {
    return st;
  }
  if (!j.is_object()) return st;
  st.current = version_member(j, "current");
  st.previous = version_member(j, "previous");
  st.unverified = version_member(j, "unverified");
  if (auto it = j.find("bad"); it != j.end() && it->is_array())
    for (const Json& v : *it)
      if (v.is_string()) st.bad.push_back(v.get<std::string>());
  if (auto it = j.find("setup_sha256"); it != j.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) st.setup_sha256[k] = v.get<std::string>();
  for (const auto& [k, v] : j.items())
    if (!known(k)) st.extra[k] = v;
  return st;
}

void save_state(const fs::path& data, const State& st) {
  Json j = object_of("current", version_json(st.current), "previous", version_json(st.previous), "unverified",
                     version_json(st.unverified), "bad", st.bad);
  if (!st.setup_sha256.empty()) j["setup_sha256"] = st.setup_sha256;
  for (const auto& [k, v] : st.extra.items()) j[k] = v;
  const fs::path app = _app(data);
  const fs::path tmp = app / "state.json.tmp";
  platform::write_synced(platform::text_of(tmp), dumps(j));
  fs::rename(tmp, app / "state.json");
}

void _log(const fs::path& data, std::string_view text) {
  try {
    std::string line = platform::local_time("%Y-%m-%d %H:%M:%S ");
    line.append(text);
    // The desktop program's text files end their lines as Windows does there.
    line += platform::LINE_END;
    platform::append_once(platform::text_of(_app(data) / "launcher.log"), line);
  } catch (const std::exception&) {
    // The log never stops the launcher.
  }
}

void write_record(const fs::path& file, const Json& record) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << dumps(record);
  out.close();
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + platform::text_of(file));
}

std::string file_time() { return platform::local_time("%Y-%m-%dT%H:%M:%S"); }

bool plain_version(std::string_view v) {
  if (v.empty() || v == "." || v.find("..") != std::string_view::npos) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace executor::launcher
