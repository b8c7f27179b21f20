// The tests' one view inside SignalSource: the steps of a connection that a
// test drives one at a time (a frame, the hello, a notice from the engine)
// without a service on the other end.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "executor/core/json.h"
#include "executor/sources/signal_source.h"

namespace executor::test {

struct SignalSourceTestPeer {
  explicit SignalSourceTestPeer(SignalSource& s) : link(s) {}
  SignalSource& link;

  // One parsed inbound frame, handled to its end.
  boost::asio::awaitable<void> frame(Json f) { return link._frame(std::move(f)); }
  Json hello(const Json& c) { return link._hello(c); }
  // A notice as the engine's listener receives it.
  void on_notice(const std::string& kind, const Json& d) { link._on_notice(kind, d); }
  void update_required(const Json& f) { link._update_required(f); }
  void set_labels(const Json& labels) { link._set_labels(labels); }
  void log_alert(const std::string& channel, const Json& msg, const Json& seq, const Json& ack, bool replay = false,
                 const std::string& ip = "") {
    link._log_alert(channel, msg, seq, ack, replay, ip);
  }
  static bool newer(const std::string& v) { return SignalSource::_newer(v); }
};

}  // namespace executor::test
