#include "tests/support/node_peer.h"

#include <stdexcept>

namespace executor::test {

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
  // A free port can be taken by another test before node binds it, and then
  // that test's server would answer on it: only the peer's own "listening on"
  // line shows that it is the one listening. A port lost so is tried again.
  std::string log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv{"node", (source_dir() / "tests" / "peers" / script).string(), std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, dir_.path() / "peer.log");
    if (wait_listening()) return;
    log = output();
    stop();
    if (log.find("EADDRINUSE") == std::string::npos) break;
  }
  throw std::runtime_error("the test peer " + script + " did not start:\n" + log);
}

bool NodePeer::wait_listening() {
  const std::string ready = "listening on " + std::to_string(port_);
  for (int i = 0; i < 1000; ++i) {
    if (output().find(ready) != std::string::npos) return true;
    if (process_->wait_exit(0.01)) return false;
  }
  return false;
}

NodePeer::~NodePeer() { stop(); }

std::string NodePeer::output() const { return read_file(dir_.path() / "peer.log"); }

void NodePeer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

}  // namespace executor::test
