// The tests' one view inside BookSync: the per-account state the scheduler
// and the streams keep (stream records, reads in flight, parked logins,
// cooldowns, resyncs under way), the stream task a test puts in place of the
// real one, and the stream-state and message steps a test drives one at a
// time.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "executor/sync/sync.h"

namespace executor::test {

struct BookSyncTestPeer {
  explicit BookSyncTestPeer(BookSync& s) : sync(s) {}
  BookSync& sync;

  // ---- state by account
  std::map<std::string, Json>& streams() { return sync.streams_; }
  std::map<std::string, net::Task>& tasks() { return sync._tasks; }
  std::set<std::string>& reading() { return sync._reading; }
  std::map<std::string, double>& last_read() { return sync._last_read; }
  std::set<std::string>& nudged() { return sync._nudged; }
  std::map<std::string, Json>& parked() { return sync._parked; }
  std::map<std::string, double>& rx() { return sync._rx; }
  std::map<std::string, std::string>& stale_why() { return sync._stale_why; }
  std::set<std::string>& doubt() { return sync._doubt; }
  std::map<std::string, double>& funds_at() { return sync._funds_at; }
  std::set<std::string>& funds_reading() { return sync._funds_reading; }
  std::map<std::string, Json>& postbacks() { return sync.postbacks_; }

  // ---- resyncs and funds refreshes
  std::vector<std::pair<std::string, std::vector<std::string>>>& running() { return sync._running; }
  std::map<std::string, double>& resync_until() { return sync._resync_until; }
  std::map<std::string, double>& funds_until() { return sync._funds_until; }
  ResyncBooks& books() { return sync._books; }

  // ---- the stream task: the real one unless a test puts its own
  using StreamTask = std::function<boost::asio::awaitable<void>(std::string ref)>;
  void set_stream_task(StreamTask task) { sync.stream_task_ = std::move(task); }
  boost::asio::awaitable<void> stream(std::string ref) { return sync._stream(std::move(ref)); }

  // ---- stream-state steps
  void set(const std::string& ref, const std::string& status, const Json& fields = Json::object()) {
    sync._set(ref, status, fields);
  }
  void connected(const std::string& ref) { sync._connected(ref); }
  std::string count(const std::string& ref, const std::string& kind) { return sync._count(ref, kind); }
  void park(const std::string& ref, const std::string& status, const std::string& reason,
            const Json& detail = nullptr) {
    sync._park(ref, status, reason, detail);
  }
  void refused(const std::string& ref) { sync._refused(ref); }

  // ---- one received stream message
  using SendText = BookSync::SendText;
  boost::asio::awaitable<std::string> message_kind(const std::string& ref, const brokers::BrokerDriver& d,
                                                   const SendText& send, StreamSpec& spec, int eio,
                                                   const brokers::StreamMessage& raw) {
    return sync._message_kind(ref, d, send, spec, eio, raw);
  }
  boost::asio::awaitable<std::string> message(const std::string& ref, const brokers::BrokerDriver& d,
                                              const SendText& send, StreamSpec& spec, int eio,
                                              const brokers::StreamMessage& raw) {
    return sync._message(ref, d, send, spec, eio, raw);
  }
};

}  // namespace executor::test
