// An in-memory MQTT link: the broker's bytes come from a string, in chunks
// of a chosen size; what the client writes is kept.
#pragma once
#include <algorithm>
#include <string>

#include "executor/sync/mqtt.h"

namespace executor::test {

class BytesLink : public mqtt::Link {
 public:
  BytesLink(std::string incoming, std::size_t chunk = 65536) : in_(std::move(incoming)), chunk_(chunk) {}
  std::string* written = nullptr;  // where writes go, when set

  boost::asio::awaitable<std::string> read_some() override {
    const std::size_t n = closed_ ? 0 : std::min(chunk_, in_.size() - at_);
    std::string out = in_.substr(at_, n);
    at_ += n;
    co_return out;
  }
  boost::asio::awaitable<void> write(std::string data) override {
    if (written) *written += data;
    co_return;
  }
  void close(std::string last) override {
    if (written && !closed_) *written += last;
    closed_ = true;
  }
  // Starts the incoming bytes again (benchmarks reuse one link).
  void rewind() { at_ = 0; }

 private:
  std::string in_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace executor::test
