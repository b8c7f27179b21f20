/*
 * Works out folders and addresses from environment variables and ui.json, and wraps the readiness
 * probe and the message box. The folder functions build on one another, and an environment
 * variable that is set but empty counts as unset. ui_url gives the base address with a trailing
 * slash, to which signin_url and answers append their paths.
 */
#include "desktop/winapp/paths.h"

#include <fstream>
#include <sstream>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "executor/core/json.h"
#include "executor/core/link_token.h"
#include "executor/core/util.h"

namespace executor::winapp {

namespace {

using platform::path_of;
using platform::text_of;

// Set and not empty.
std::optional<std::string> nonempty_env(const char* name) {
  std::optional<std::string> v = platform::get_env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<Json> read_ui(const std::string& data) {
  return read_object(text_of(path_of(app_dir(data)) / "ui.json"));
}

// A whole number, or a text of decimal digits.
std::optional<long long> port_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // At most nine digits, so the sum below cannot overflow a long long.
  if (s.empty() || s.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "8770", n goes 8, 87, 877, 8770.
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string local_appdata() {
  if (auto v = nonempty_env("LOCALAPPDATA")) return *v;
  return text_of(path_of(platform::home_folder()) / "AppData" / "Local");
}

// This and data_dir both start from local_appdata, so LOCALAPPDATA moves both unless their own
// variables are set.
std::string install_dir() {
  if (auto v = nonempty_env("EXECUTOR_INSTALL_DIR")) return *v;
  return text_of(path_of(local_appdata()) / "Programs" / DISPLAY);
}

std::string installed_exe() { return text_of(path_of(install_dir()) / (std::string(EXE) + ".exe")); }

std::string data_dir() {
  if (auto v = nonempty_env("EXECUTOR_DATA")) return *v;
  return text_of(path_of(local_appdata()) / APP / "data");
}

std::optional<Json> read_object(const std::string& file) {
  std::ifstream in(path_of(file), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // turns into nullopt.
  Json j = Json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string app_dir(const std::string& data) { return text_of(path_of(data) / "app"); }

std::string ui_url(const std::string& data) {
  if (std::optional<Json> ui = read_ui(data)) {
    const auto port = ui->contains("port") ? port_of((*ui)["port"]) : std::nullopt;
    if (port) {
      const Json& scheme = ui->value("scheme", Json("http"));
      return (scheme.is_string() ? scheme.get<std::string>() : std::string("http")) + "://127.0.0.1:" +
             std::to_string(*port) + "/";
    }
  }
  return "http://127.0.0.1:" + nonempty_env("EXECUTOR_PORT").value_or("8770") + "/";
}

// The app window's address travels on the browser's command line and into
// its history: it carries a token that works once and for two minutes, not
// the key itself, which would admit an administrator for the server's whole
// run.
std::string signin_url(const std::string& data) {
  const std::string base = ui_url(data);
  std::optional<Json> ui = read_ui(data);
  // The type is tested before get, which would throw on anything but a string.
  if (!ui || !ui->contains("token") || !(*ui)["token"].is_string()) return base;
  const std::string token = (*ui)["token"].get<std::string>();
  if (token.empty()) return base;
  return base + "local/signin?t=" + link_token(window_key(token));
}

bool answers(const std::string& url, double timeout_s) {
  platform::HttpAsk ask;
  // Needs a url that ends in a slash, as ui_url returns it.
  ask.url = url + "api/auth";
  ask.timeout_s = timeout_s;
  return platform::http_status(ask) == 200;
}

bool message(const std::string& text, const std::string& title, bool yesno, bool default_no) {
  // default_no counts only together with yesno: both set give 0x50024 | 0x100 = 0x50124, while
  // yesno false gives 0x50040 either way.
  const unsigned flags = yesno ? (MB_QUESTION | (default_no ? MB_DEFBUTTON2 : 0)) : MB_INFO;
  return platform::message_box(text, title, flags);
}

}  // namespace executor::winapp
