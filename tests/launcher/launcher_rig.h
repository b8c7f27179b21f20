// A data folder for the launcher and a stub server child: a shell script that
// takes its exit code and run time from a plan (one "<code> <seconds>" line
// per start, the last line repeated) and records each start's arguments,
// environment and folder.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/launcher/supervise.h"
#include "tests/support/support.h"

namespace executor::test {

// write_file with the missing folders made first.
inline void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  write_file(p, text);
}

struct LauncherRig {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path stub = dir.path() / "stub.sh";

  LauncherRig() {
    fs::create_directories(data / "app");
    write_stub(stub);
  }

  fs::path app() const { return data / "app"; }

  // A script that records its start and follows the plan.
  void write_stub(const fs::path& at) const {
    const std::string d = dir.str();
    put_file(at,
               "#!/bin/sh\n"
               "n=$(cat '" + d + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + d + "/count'\n"
               "echo \"run=$n args=$* pwd=$(pwd) kind=$EXECUTOR_UPDATE_KIND data=$EXECUTOR_DATA "
               "code=$EXECUTOR_CODE_DIR compiled=$EXECUTOR_COMPILED req=$EXECUTOR_REQ_SHA\" >> '" + d + "/runs'\n"
               "line=$(sed -n \"${n}p\" '" + d + "/plan'); [ -n \"$line\" ] || line=$(tail -n 1 '" + d + "/plan')\n"
               "set -- $line\n"
               "sleep $2\n"
               "exit $1\n");
    fs::permissions(at, fs::perms::owner_all);
  }

  void plan(const std::vector<std::pair<int, double>>& runs) const {
    std::ostringstream out;
    for (const auto& [code, s] : runs) out << code << " " << s << "\n";
    put_file(dir.path() / "plan", out.str());
  }

  std::vector<std::string> runs() const { return lines(dir.path() / "runs"); }
  std::vector<std::string> log() const { return log_texts(); }

  static std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The log's texts without their time stamps.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const std::string& l : lines(app() / "launcher.log")) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

  launcher::ChildFn child() const {
    return [this](const launcher::State&) { return platform::Command{{stub.string()}, std::nullopt, std::nullopt}; };
  }

  static launcher::Timings quick() { return {0.6, 0.2, {0.1, 0.2, 0.3}}; }
};

}  // namespace executor::test
