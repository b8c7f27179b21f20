// zentrovia-executor: the launcher of a server updated by bundles. Without
// an option it supervises the compiled server (main_compiled), with
// --container the server of a container image (main_docker), and with
// --child it is that server, in this process.
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "desktop/launcher/entries.h"
#include "desktop/platform/process.h"
#include "executor/api/app.h"
#include "executor/server/entry.h"
#include "executor/server/instance.h"

int main(int argc, char** argv) {
  using namespace executor;
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
    std::vector<char*> rest{argv[0]};
    for (int i = 2; i < argc; ++i) rest.push_back(argv[i]);
    rest.push_back(nullptr);
    return server_main(static_cast<int>(rest.size()) - 1, rest.data(), create_app);
  }
  const bool container = argc > 1 && std::strcmp(argv[1], "--container") == 0;
  if (argc > (container ? 2 : 1)) {
    std::cerr << "usage: zentrovia-executor [--container | --child [server options]]\n";
    return 2;
  }
  std::optional<instance::InstanceLock> lock;
  launcher::EntryOptions o;
  o.program = platform::program_path();
  o.hold = [&lock](const std::filesystem::path& app) {
    lock.emplace(app, "launcher.lock");
    return lock->acquire(0);
  };
  try {
    return container ? launcher::main_docker(o) : launcher::main_compiled(o);
  } catch (const std::exception& e) {
    launcher::_log(launcher::data_folder(), std::string("stopped: ") + e.what());
    std::cerr << "zentrovia-executor: " << e.what() << "\n";
    return 1;
  }
}
