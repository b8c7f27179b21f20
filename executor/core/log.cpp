#include "executor/core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <mutex>

namespace executor::log {
namespace {

// Level names in upper case, WARNING and CRITICAL in full.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr const char* names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET"};
    std::string_view n = names[msg.level];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> output;
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() {
    output = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    output->set_formatter(make_formatter());
    dist->add_sink(output);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*');
  // The local time with its offset from UTC: a line read on another
  // machine, or beside the broker's UTC stamps, still tells its moment.
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e%z %* %n: %v");
  return f;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.dist);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().dist->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().dist->remove_sink(sink); }

void to_file(const std::string& path) {
  auto& r = registry();
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
  file->set_formatter(make_formatter());
  r.dist->remove_sink(r.output);
  r.output = file;
  r.dist->add_sink(file);
}

namespace {
thread_local const std::exception* reporting_now = nullptr;
}  // namespace

const std::exception* reported_exception() { return reporting_now; }

Reporting::Reporting(const std::exception& e) : outer_(reporting_now) { reporting_now = &e; }
Reporting::~Reporting() { reporting_now = outer_; }

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.level = level;
  }
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

}  // namespace executor::log
