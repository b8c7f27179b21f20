// The two entries that supervise a server updated by bundles: main_docker
// for a container image (the image's code folder holds executor/__init__,
// zexec/zexec, zexec/web/ and requirements.txt) and main_compiled for the
// program on its own. A bundle unpacked into <data>/app/<version> holds the
// same folders; an applied one runs from its folder.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "desktop/launcher/supervise.h"

namespace executor::launcher {

// EXECUTOR_DATA when set and not empty, else "/data".
fs::path data_folder();

// The version of a code folder: the first `VERSION = "..."` line of
// <code_dir>/executor/__init__, or empty text.
std::string code_version(const fs::path& code_dir);
// <d>/zexec/zexec when that file exists.
std::optional<fs::path> bundle_binary(const std::optional<fs::path>& d);

// Before supervising: an installed bundle not newer than the image's or the
// program's own version is dropped from the state (`bad` stays).
void prefer_image(const fs::path& data, const fs::path& here);
void prefer_program(const fs::path& data, const std::string& own_version);

struct EntryOptions {
  // The running program file (zexec/zexec inside the code folder for the
  // container).
  fs::path program;
  // Takes <data>/app/launcher.lock for this launcher's life; false when
  // another launcher holds it, and the entry then returns 0 at once.
  std::function<bool(const fs::path& app)> hold;
  Timings timings;
};

// The children of both entries, for the state at a start.
platform::Command docker_child(const fs::path& data, const fs::path& here, const std::string& req_sha,
                               const fs::path& program, const State& st);
platform::Command compiled_child(const fs::path& data, const fs::path& program, const State& st);

int main_docker(const EntryOptions& o);
int main_compiled(const EntryOptions& o);

}  // namespace executor::launcher
