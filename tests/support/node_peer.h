// A test peer written in JavaScript (tests/peers/*.js) run by node on a
// free loopback port; stopped when this goes away.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace executor::test {

class NodePeer {
 public:
  // Runs `node tests/peers/<script> <port> <args...>` and waits until the
  // peer says it listens on that port; throws with its output when it does not.
  explicit NodePeer(const std::string& script, const std::vector<std::string>& args = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // Signals the node process, for tests that pause it (SIGSTOP) or resume
  // it; false once it is gone.
  bool signal(int sig) const { return process_ && process_->signal(sig); }
  // What the peer printed so far (for failure messages).
  std::string output() const;
  void stop();

 private:
  // Whether the peer printed its "listening on <port>" line before exiting
  // or 20 s passing.
  bool wait_listening();
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace executor::test
