// zentrovia-executor: the launcher of a server updated by bundles. Without
// an option it supervises the compiled server (main_compiled), with
// --container the server of a container image (main_docker), with --child
// it is that server, in this process (its output in <data>/app/executor.log),
// --selfcheck writes the self-check report and --quit asks a running copy
// to quit and waits for its launcher to end.
#include <iostream>
#include <optional>
#include <vector>

#include "desktop/launcher/entries.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "desktop/winapp/entry.h"
#include "executor/api/app.h"
#include "executor/server/entry.h"
#include "executor/server/instance.h"
#include "executor/diagnostics/selfcheck.h"

namespace {

using namespace executor;

int launch(const std::string& exe, const std::vector<std::string>& args) {
  const bool container = !args.empty() && args[0] == "--container";
  if (args.size() > (container ? 1u : 0u)) {
    std::cerr << "usage: zentrovia-executor [--container | --child [server options] | --selfcheck | --quit]\n";
    return 2;
  }
  std::optional<instance::InstanceLock> lock;
  launcher::EntryOptions o;
  o.program = exe;
  o.hold = [&lock](const std::filesystem::path& app) {
    lock.emplace(app, "launcher.lock");
    return lock->acquire(0);
  };
  return container ? launcher::main_docker(o) : launcher::main_compiled(o);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::arguments(argc, argv);
  winapp::Program p;
  p.exe = platform::program_path();
  p.data_dir = [] { return std::filesystem::absolute(launcher::data_folder()).string(); };
  p.server = [argv0 = std::string(argv[0])](const std::vector<std::string>& rest) {
    return server_main(argv0, rest, create_app);
  };
  p.selfcheck = [exe = p.exe] {
    return selfcheck::run({.web_folder = (std::filesystem::path(exe).parent_path() / "web").string()});
  };
  p.launcher = [&args](const std::string& exe, const std::string&, bool) { return launch(exe, args); };
  return winapp::desktop_main(args, p);
}
