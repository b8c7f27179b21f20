// Named loggers writing "%(asctime)s %(levelname)s %(name)s: %(message)s".
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <exception>
#include <memory>
#include <string>

namespace executor::log {

// The logger for a component ("executor", "executor.engine", ...), made on
// first use with the shared sinks.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink that every logger, present and future, writes to.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Sends the output to a file instead of standard error.
void to_file(const std::string& path);

// Sets the lowest level written (INFO by default).
void set_level(spdlog::level::level_enum level);

// The line layout, exposed so that other sinks can format the same way.
std::unique_ptr<spdlog::formatter> make_formatter();

// The caught exception a log call on this thread is reporting, for the
// sinks that keep its report; null outside such a call.
const std::exception* reported_exception();

// Marks `e` as the exception this thread's next log calls report, until the
// scope ends.
class Reporting {
 public:
  explicit Reporting(const std::exception& e);
  ~Reporting();
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

 private:
  const std::exception* outer_;
};

}  // namespace executor::log

// Warnings and worse carry the place they were logged from (file, function,
// line): the diagnostics tell their entries apart by it.
#define EXECUTOR_LOG_AT(logger, level, ...) \
  (logger)->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, __VA_ARGS__)
#define LOG_WARN(logger, ...) EXECUTOR_LOG_AT(logger, ::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(logger, ...) EXECUTOR_LOG_AT(logger, ::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(logger, ...) EXECUTOR_LOG_AT(logger, ::spdlog::level::critical, __VA_ARGS__)
// An error line about a caught exception `e`, whose report goes with it.
#define LOG_ERROR_EXC(logger, e, ...)              \
  do {                                             \
    const ::executor::log::Reporting reporting_(e); \
    LOG_ERROR(logger, __VA_ARGS__);                \
  } while (0)
#define LOG_WARN_EXC(logger, e, ...)               \
  do {                                             \
    const ::executor::log::Reporting reporting_(e); \
    LOG_WARN(logger, __VA_ARGS__);                 \
  } while (0)
