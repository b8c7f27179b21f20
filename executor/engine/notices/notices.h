// Notices for the user, the engine's event listeners and the sinks that
// carry each alert's acknowledgement back to its source. The notice list is
// kept in the store (newest first, the last 200).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class Store;
class Clock;
namespace test {
struct EnginePeer;
}

class Notices {
 public:
  using Listener = std::function<void(const std::string& event, const Json& data)>;
  // Delivers one acknowledgement to a source; may complete later. The ack
  // is passed by value so that a sink's coroutine owns its copy.
  using AckSink = std::function<boost::asio::awaitable<void>(Json ack)>;

  Notices(Store& store, Clock& clock) : store_(store), clock_(clock) {}
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Stores a notice (named after its strategy when one is given), audits it
  // and tells the listeners ("notice", {level, text, problem, strategy, account},
  // with "report_text" when the detail gives the signal service a wording of
  // its own).
  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "");
  // A problem the trader is told of by another notice (one notice per
  // cause): nothing is stored, and the listeners hear ("problem_report",
  // the fields of a notice), so the signal service still gets its report.
  void report(const std::string& level, const std::string& text, const std::string& problem,
              const std::string& strategy = "", const std::string& account = "");

  // The stored notice list, newest first; an empty list when there is none
  // or the stored value is not a list.
  static Json stored(Store& store);
  // Drops from the stored list each notice whose text `over` finds to tell
  // of a problem that is over; the rest keep their order. Nothing is
  // written when none is.
  static void forget(Store& store, const std::function<bool(const std::string& text)>& over);

  // Listeners hear every event in the order they were added.
  void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Calls every listener in order; an ordinary error of one is skipped.
  void emit(const std::string& event, const Json& data);

  // The source's acknowledgement sink, replacing any earlier one.
  void set_ack_sink(const std::string& source, AckSink sink) { ack_sinks_[source] = std::move(sink); }
  void drop_ack_sink(const std::string& source) { ack_sinks_.erase(source); }
  // Delivers an acknowledgement to its source's sink, if any (a failing sink
  // is logged), then tells the listeners ("alert", ack).
  boost::asio::awaitable<void> ack(std::string source, Json ack);

 private:
  friend struct test::EnginePeer;

  // `text` with its strategy's name in front, unless it names it already.
  std::string named(const std::string& text, const std::string& strategy);
  // Puts one entry at the front of the notice list, keeping the newest 200.
  void store_notice(const Json& entry);

  Store& store_;
  Clock& clock_;
  std::vector<Listener> listeners_;
  std::map<std::string, AckSink> ack_sinks_;
  // The notice list as this part last stored it, with each entry's text,
  // so a notice need not parse and rewrite the whole list.
  struct NoticeCache {
    std::string text;
    std::deque<std::string> items;
    std::string next;  // the text being written; its buffer is reused
  };
  NoticeCache notices_;
};

}  // namespace executor
