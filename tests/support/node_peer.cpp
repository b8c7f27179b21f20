#include "tests/support/node_peer.h"

#include <stdexcept>

namespace executor::test {

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) : port_(free_port()) {
  std::vector<std::string> argv{"node", (source_dir() / "tests" / "peers" / script).string(), std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>(argv, dir_.path() / "peer.log");
  if (!wait_for_port(port_)) {
    auto log = output();
    stop();
    throw std::runtime_error("the test peer " + script + " did not start:\n" + log);
  }
}

NodePeer::~NodePeer() { stop(); }

std::string NodePeer::output() const { return read_file(dir_.path() / "peer.log"); }

void NodePeer::stop() {
  if (process_) process_->stop();
  process_.reset();
}

}  // namespace executor::test
