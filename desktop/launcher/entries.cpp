#include "desktop/launcher/entries.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "executor/core/release.h"
#include "executor/core/version.h"
#include "executor/core/versions.h"

namespace executor::launcher {

namespace {

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// The launcher's environment with the entries set, replacing inherited
// values.
std::map<std::string, std::string> child_env(std::initializer_list<std::pair<const char*, std::string>> set) {
  auto env = platform::environment();
  for (const auto& [k, v] : set) env[k] = v;
  return env;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// `VERSION = "x.y.z"` at the start of a line: the text between the quotes.
std::optional<std::string> version_line(std::string_view l) {
  constexpr std::string_view key = "VERSION";
  if (!l.starts_with(key)) return std::nullopt;
  size_t i = key.size();
  while (i < l.size() && blank(l[i])) ++i;
  if (i >= l.size() || l[i] != '=') return std::nullopt;
  ++i;
  while (i < l.size() && blank(l[i])) ++i;
  if (i >= l.size() || l[i] != '"') return std::nullopt;
  const size_t end = l.find('"', i + 1);
  if (end == std::string_view::npos || end == i + 1) return std::nullopt;
  return std::string(l.substr(i + 1, end - i - 1));
}

void clear_installed(const fs::path& data, State& st, const std::string& line) {
  _log(data, line);
  st.current = st.previous = st.unverified = std::nullopt;
  save_state(data, st);
}

// One launcher per data folder: a second one ends before it touches the
// state.
bool held(const EntryOptions& o, const fs::path& data) { return !o.hold || o.hold(_app(data)); }

int run_entry(const EntryOptions& o, const fs::path& data, const ChildFn& child) {
  SuperviseOptions so;
  so.timings = o.timings;
  return supervise(data, Kind::bundle, child, so);
}

}  // namespace

fs::path data_folder() {
  const char* v = std::getenv("EXECUTOR_DATA");
  return v && *v ? fs::path(v) : fs::path("/data");
}

std::string code_version(const fs::path& code_dir) {
  std::optional<std::string> text = read_text(code_dir / BUNDLE_PACKAGE / BUNDLE_ENTRY);
  if (!text) return "";
  std::istringstream lines(*text);
  for (std::string l; std::getline(lines, l);)
    if (std::optional<std::string> v = version_line(l)) return *v;
  return "";
}

std::optional<fs::path> bundle_binary(const std::optional<fs::path>& d) {
  if (!d || d->empty()) return std::nullopt;
  fs::path exe = *d / "zexec" / "zexec";
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

void prefer_image(const fs::path& data, const fs::path& here) {
  State st = load_state(data);
  const std::string image = code_version(here);
  if (!st.current || st.current->empty() || image.empty() || newer(*st.current, image)) return;
  clear_installed(data, st, "image " + image + " is not older than installed bundle " + *st.current + ": running the image");
}

void prefer_program(const fs::path& data, const std::string& own_version) {
  State st = load_state(data);
  if (!st.current || st.current->empty() || newer(*st.current, own_version)) return;
  clear_installed(data, st,
                  "program " + own_version + " is not older than installed bundle " + *st.current + ": running the program");
}

platform::Command docker_child(const fs::path& data, const fs::path& here, const std::string& req_sha,
                               const fs::path& program, const State& st) {
  const fs::path code = bundle_dir(data, st).value_or(here);
  const fs::path exe = bundle_binary(code).value_or(program);
  // The server keeps its database and staged releases in the launcher's
  // data folder whichever code folder it runs from.
  return {{exe.string(), "--child"},
          child_env({{"EXECUTOR_UPDATE_KIND", "bundle"},
                     {"EXECUTOR_REQ_SHA", req_sha},
                     {"EXECUTOR_CODE_DIR", code.string()},
                     {"EXECUTOR_DATA", data.string()}}),
          code.string()};
}

platform::Command compiled_child(const fs::path& data, const fs::path& program, const State& st) {
  const std::optional<fs::path> d = bundle_dir(data, st);
  const std::optional<fs::path> exe = bundle_binary(d);
  if (d && !exe) _log(data, "bundle " + st.current.value_or("") + " is not a compiled release; running the program's own code");
  const fs::path code = exe ? *d : program.parent_path();
  return {{exe.value_or(program).string(), "--child"},
          child_env({{"EXECUTOR_UPDATE_KIND", "bundle"},
                     {"EXECUTOR_COMPILED", "1"},
                     {"EXECUTOR_DATA", data.string()},
                     {"EXECUTOR_CODE_DIR", code.string()}}),
          code.string()};
}

int main_docker(const EntryOptions& o) {
  // The program lies in <code folder>/zexec/.
  const fs::path here = fs::absolute(o.program).parent_path().parent_path();
  // Absolute: the children run in other folders.
  const fs::path data = fs::absolute(data_folder());
  if (!held(o, data)) return 0;
  prefer_image(data, here);
  const std::string req = [&] {
    std::optional<std::string> text = read_text(here / "requirements.txt");
    return text ? requirements_sha(*text) : std::string();
  }();
  return run_entry(o, data, [&](const State& st) { return docker_child(data, here, req, o.program, st); });
}

int main_compiled(const EntryOptions& o) {
  const fs::path program = fs::absolute(o.program);
  // Absolute: the children run in other folders.
  const fs::path data = fs::absolute(data_folder());
  if (!held(o, data)) return 0;
  prefer_program(data, VERSION);
  return run_entry(o, data, [&](const State& st) { return compiled_child(data, program, st); });
}

}  // namespace executor::launcher
