// The launcher's files in the app folder: its record of versions
// (state.json), the records it writes for the server and for people
// (rolled_back.json, setup_started.json) and its log (launcher.log).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"

namespace executor::launcher {

namespace fs = std::filesystem;

// state.json. A null version is the one that came with the program.
struct State {
  std::optional<std::string> current, previous, unverified;
  std::vector<std::string> bad;
  // The digest each Setup program had when it was checked and started,
  // by version: a rollback runs the previous Setup only when it still has it.
  std::map<std::string, std::string> setup_sha256;
  // Members of other names, written back unchanged in their order.
  Json extra = Json::object();

  bool is_bad(std::string_view version) const;
};

// <data>/app, created with its parents when missing.
fs::path _app(const fs::path& data);

// The state; the defaults when the file is missing, unreadable, not UTF-8,
// not JSON or not an object. A member of the wrong type reads as its
// default.
State load_state(const fs::path& data);
// Through state.json.tmp, flushed to the disk and renamed over state.json,
// so a reader finds the old or the new state whole. A failed write (a full
// disk) leaves the old file and throws.
void save_state(const fs::path& data, const State& st);

// One line "<local time> <text>" appended to launcher.log with one write;
// any file error drops the line.
void _log(const fs::path& data, std::string_view text);

// A launcher file written directly (one object on one line); errors throw.
void write_record(const fs::path& file, const Json& record);

// The local time as the launcher's files write it.
std::string file_time();

// A version text that is safe as a folder or file name: not empty, no path
// separators, no "..", no control characters.
bool plain_version(std::string_view v);

}  // namespace executor::launcher
