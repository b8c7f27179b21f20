#include "desktop/winapp/entry.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/winapp/launcher.h"
#include "desktop/winapp/names.h"
#include "desktop/winapp/paths.h"
#include "executor/core/json.h"

namespace executor::winapp {

namespace {

namespace fs = std::filesystem;
using platform::path_of;
using platform::text_of;

bool has(const std::vector<std::string>& args, const char* word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The arguments as they stand: a child's lose "--child" when the server
// gets them, and an error after that is the server's own.
std::vector<std::string> current_args;

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

std::string type_name(const std::exception& e) {
  const char* raw = typeid(e).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* nice = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (nice) {
    std::string out = nice;
    std::free(nice);
    return out;
  }
#endif
  return raw;
}

// An access refusal, and the file it names (empty when none).
std::optional<std::string> refused_path(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    if (fe->code() != std::errc::permission_denied) return std::nullopt;
    return text_of(fe->path1());
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e))
    if (se->code() == std::errc::permission_denied) return std::string();
  return std::nullopt;
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + platform::LINE_END;
  if (lines.empty()) out = platform::LINE_END;
  return out;
}

int selfcheck_mode(const std::string& data, const Program& p) {
  if (!p.selfcheck) throw std::logic_error("this program has no self-check");
  const auto [ok, lines] = p.selfcheck();
  std::ofstream out(path_of(report_path(data)), std::ios::binary | std::ios::trunc);
  out << lines_text(lines);
  out.close();
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + report_path(data));
  return ok ? 0 : 1;
}

int run_mode(const std::vector<std::string>& args, const Program& p, const std::string& data) {
  switch (mode_of(args)) {
    case Mode::child:
      return run_child(data, args, p.server);
    case Mode::selfcheck:
      return selfcheck_mode(data, p);
    case Mode::quit:
      return quit_running(data) ? 0 : 1;
    case Mode::uninstall:
      message(std::string("To remove ") + DISPLAY + ", run its Setup again, or uninstall it from Settings > Apps.");
      return 0;
    case Mode::launcher:
      if (!p.launcher) throw std::logic_error("this program has no launcher");
      return p.launcher(p.exe, data, has(args, "--background"));
  }
  return 1;
}

// One entry in launcher.log, without making any folder; a failure is
// dropped.
void crash_entry(const std::string& data, const std::exception& e) {
  std::string text = platform::local_time("%Y-%m-%d %H:%M:%S ") + "stopped: " + trace_of(e) + "\n";
  replace_all(text, "\n", platform::LINE_END);
  platform::append_once(text_of(path_of(app_dir(data)) / "launcher.log"), text);
}

}  // namespace

Mode mode_of(const std::vector<std::string>& args) {
  if (has(args, "--child")) return Mode::child;
  if (has(args, "--selfcheck")) return Mode::selfcheck;
  if (has(args, "--quit")) return Mode::quit;
  if (has(args, "--uninstall")) return Mode::uninstall;
  return Mode::launcher;
}

std::map<std::string, std::string> child_env(const std::string& data, bool installed) {
  std::map<std::string, std::string> env = platform::environment();
  env["EXECUTOR_UPDATE_KIND"] = installed ? "windows-setup" : "";
  env["EXECUTOR_DATA"] = data;
  if (installed) env.emplace("EXECUTOR_ALLOW_LIVE", "1");
  return env;
}

int run_child(const std::string& data, const std::vector<std::string>& args, const ServerEntry& server) {
  platform::set_env("EXECUTOR_DATA", data);
  const fs::path app = path_of(app_dir(data));
  fs::create_directories(app);
  const fs::path log = app / "executor.log";
  {
    // A log in use or not there yet stays as it is.
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (!ec && size > static_cast<std::uintmax_t>(LOG_LIMIT)) fs::rename(log, app / "executor.log.1", ec);
  }
  platform::send_output_to(text_of(log));
  std::vector<std::string> rest;
  for (const auto& a : args)
    if (a != "--child") rest.push_back(a);
  current_args = rest;
  if (!server) {
    std::cerr << "This build has no server." << std::endl;
    return 1;
  }
  return server(rest);
}

bool quit_running(const std::string& data, double wait_s) {
  try {
    std::ifstream in(path_of(app_dir(data)) / "ui.json", std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const Json ui = Json::parse(buf.str(), nullptr, false);
    if (ui.is_object() && ui.contains("token") && ui["token"].is_string() && ui.contains("port")) {
      platform::HttpAsk ask;
      ask.method = "POST";
      ask.url = ui_url(data) + "local/quit";
      ask.headers = {{"X-Local-Token", ui["token"].get<std::string>()}, {"Content-Type", "application/json"}};
      ask.body = "{}";
      ask.timeout_s = 5;
      platform::http_status(ask);
    }
  } catch (...) {
    // The wait below tells whether the launcher ended.
  }
  const auto end = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wait_s));
  Lock lock(data);
  while (std::chrono::system_clock::now() < end) {
    if (lock.acquire(0)) {
      lock.release();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

std::string trace_of(const std::exception& error) { return type_name(error) + ": " + error.what(); }

std::string friendly(const std::exception& error) {
  if (std::optional<std::string> path = refused_path(error)) {
    std::string text = BLOCKED;
    replace_all(text, "{path}", path->empty() ? std::string("a file of ") + DISPLAY : *path);
    replace_all(text, "{app}", DISPLAY);
    return text;
  }
  std::string what = error.what();
  // Cut on a character boundary: the box shows UTF-8 text.
  size_t cut = 0;
  for (size_t chars = 0; cut < what.size() && chars < 300; ++chars) {
    ++cut;
    while (cut < what.size() && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) ++cut;
  }
  return std::string(DISPLAY) + " could not start: " + type_name(error) + ": " + what.substr(0, cut);
}

std::string program_file(const std::string& first_word, const std::string& reported) {
  if (first_word.empty()) return reported;
  std::string candidate = first_word;
  std::string lower = candidate;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!lower.ends_with(".exe")) candidate += ".exe";
  std::error_code ec;
  const fs::path p = fs::absolute(path_of(candidate), ec);
  if (ec || !fs::is_regular_file(p, ec)) return reported;
  return text_of(p);
}

std::string report_path(const std::string& data) {
  std::optional<std::string> temp = platform::get_env("TEMP");
  const std::string folder = temp && !temp->empty() ? *temp : data;
  return text_of(path_of(folder) / "zexec-selfcheck.txt");
}

int desktop_main(const std::vector<std::string>& args, const Program& program) {
  current_args = args;
  std::string data;
  try {
    data = program.data_dir ? program.data_dir() : winapp::data_dir();
    fs::create_directories(path_of(data));
    return run_mode(args, program, data);
  } catch (const std::exception& e) {
    // Standard error is the log in a child and the terminal of a program
    // started by hand; a Windows program without a console drops it.
    std::cerr << trace_of(e) << std::endl;
    if (has(current_args, "--child")) return 1;
    if (data.empty()) data = winapp::data_dir();
    crash_entry(data, e);
    message(friendly(e));
    return 1;
  }
}

}  // namespace executor::winapp
