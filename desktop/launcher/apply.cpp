#include "desktop/launcher/apply.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "desktop/platform/process.h"
#include "executor/core/release.h"

namespace executor::launcher {

namespace {

std::optional<Json> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    Json j = loads(buf.str());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool digest_matches(const fs::path& file, const Json& record) {
  auto it = record.find("sha256");
  if (it == record.end() || !it->is_string() || !fs::is_regular_file(file)) return false;
  return sha256_file(platform::text_of(file)) == it->get<std::string>();
}

bool has_entry(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / BUNDLE_PACKAGE / BUNDLE_ENTRY, ec);
}

void move_on(State& st, const std::string& version, const Json& record) {
  if (st.current && !st.current->empty())
    st.previous = st.current;
  else if (auto it = record.find("from"); it != record.end() && it->is_string())
    st.previous = it->get<std::string>();
  else
    st.previous = std::nullopt;
  st.current = version;
  st.unverified = version;
}

// The new program file goes beside the running one first and is checked
// there, so a failed copy leaves the running program where it was; the old
// one comes back when the last rename fails.
bool exchange_program(const fs::path& staged, const fs::path& exe_path, const Json& record) {
  const fs::path fresh = beside(exe_path, ".new.exe");
  fs::copy_file(staged, fresh, fs::copy_options::overwrite_existing);
  fs::last_write_time(fresh, fs::last_write_time(staged));
  if (!digest_matches(fresh, record)) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return false;
  }
  replace_keeping(exe_path, fresh, beside(exe_path, ".old.exe"));
  return true;
}

}  // namespace

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::windows_setup:
      return "windows-setup";
    case Kind::windows_x64:
      return "windows-x64";
    case Kind::bundle:
      return "bundle";
  }
  return "";
}

fs::path beside(const fs::path& exe_path, std::string_view ending) {
  std::string p = platform::text_of(exe_path);
  if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".exe") == 0) p.resize(p.size() - 4);
  return platform::path_of(p + std::string(ending));
}

void replace_keeping(const fs::path& target, const fs::path& incoming, const fs::path& keep) {
  if (fs::exists(keep)) fs::remove(keep);
  fs::rename(target, keep);
  try {
    fs::rename(incoming, target);
  } catch (const fs::filesystem_error&) {
    fs::rename(keep, target);
    throw;
  }
}

bool apply_next(const fs::path& data, State& st, Kind kind, const std::optional<fs::path>& exe_path) {
  const fs::path file = _app(data) / "next.json";
  std::optional<Json> record = read_record(file);
  if (!record) return false;
  std::error_code ignored;
  fs::remove(file, ignored);

  const std::string version = text_member(*record, "version");
  // A version names folders and files in the app folder: one that could
  // reach outside it is refused like any unusable record.
  if (!plain_version(version) || text_member(*record, "kind") != kind_name(kind) || st.is_bad(version)) {
    _log(data, "staged release ignored: " + dumps(*record));
    return false;
  }
  const fs::path path = text_member(*record, "path");
  switch (kind) {
    case Kind::bundle:
      if (path.empty() || !has_entry(path)) {
        _log(data, "staged bundle " + version + " is missing");
        return false;
      }
      break;
    case Kind::windows_setup:
      if (path.empty() || !digest_matches(path, *record)) {
        _log(data, "staged setup " + version + " is missing or changed");
        return false;
      }
      move_on(st, version, *record);
      st.setup_sha256[version] = text_member(*record, "sha256");
      save_state(data, st);
      run_setup(data, path, "update to " + version);
      return true;
    case Kind::windows_x64:
      if (!exe_path || exe_path->empty() || path.empty() || !digest_matches(path, *record) ||
          !exchange_program(path, *exe_path, *record)) {
        _log(data, "staged exe " + version + " is missing or changed");
        return false;
      }
      break;
  }
  move_on(st, version, *record);
  save_state(data, st);
  _log(data, "installed " + version + " (was " + st.previous.value_or("the built-in version") + ")");
  return true;
}

std::optional<fs::path> bundle_dir(const fs::path& data, const State& st) {
  if (!st.current || !plain_version(*st.current)) return std::nullopt;
  fs::path d = _app(data) / *st.current;
  if (!has_entry(d)) return std::nullopt;
  return d;
}

fs::path setups_dir(const fs::path& data) { return _app(data) / "setups"; }

std::optional<fs::path> setup_for(const fs::path& data, const std::optional<std::string>& version) {
  if (!version || !plain_version(*version)) return std::nullopt;
  fs::path p = setups_dir(data) / (std::string(SETUP_PREFIX) + *version + ".exe");
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

void run_setup(const fs::path& data, const fs::path& path, const std::string& why) {
  const std::string name = platform::text_of(path.filename());
  _log(data, "running " + name + " (" + why + ")");
  std::vector<std::string> argv{platform::text_of(path)};
  for (const char* a : SETUP_ARGS) argv.emplace_back(a);
  platform::start_detached(argv, platform::text_of(path.parent_path()));
  write_record(_app(data) / "setup_started.json", object_of("setup", name, "why", why, "at", file_time()));
}

void prune_setups(const fs::path& data, const State& st) {
  std::vector<std::string> keep;
  for (const auto& v : {st.current, st.previous})
    if (v && !v->empty()) keep.push_back(std::string(SETUP_PREFIX) + *v + ".exe");
  std::error_code ec;
  fs::directory_iterator it(setups_dir(data), ec);
  if (ec || keep.empty()) return;
  for (const auto& entry : it) {
    const std::string name = platform::text_of(entry.path().filename());
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace executor::launcher
