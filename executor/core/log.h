// Named loggers writing "%(asctime)s %(levelname)s %(name)s: %(message)s".
#pragma once
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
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

}  // namespace executor::log
