// Captures what the named loggers write while the object lives, in the
// program's own line layout.
#pragma once
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "executor/core/log.h"

namespace executor::test {

struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  LogCapture() {
    sink->set_formatter(log::make_formatter());
    log::add_sink(sink);
  }
  ~LogCapture() { log::remove_sink(sink); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  // The messages one logger wrote at one level ("INFO", "WARNING"), without
  // time stamp, level and logger name.
  std::vector<std::string> messages(const std::string& level, const std::string& logger = "executor.accounts") const {
    std::vector<std::string> v;
    std::string prefix = " " + level + " " + logger + ": ";
    for (const std::string& l : lines())
      if (auto at = l.find(prefix); at != std::string::npos) v.push_back(l.substr(at + prefix.size()));
    return v;
  }
};

}  // namespace executor::test
