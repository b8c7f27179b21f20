// Shared test helpers: running coroutines, temporary folders, free ports,
// a test certificate authority and child processes (test peers).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

// The tests seed and read the key-value map directly, as its homes do.
#include "executor/store/kv/kv.h"

namespace executor::test {

namespace fs = std::filesystem;

// Runs one coroutine on `io` until it finishes and returns its result;
// errors are rethrown. Other work on `io` runs meanwhile. T need not be
// default-constructible.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> out;
  auto body = [](boost::asio::awaitable<T> op, std::optional<Slot>& out) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      out.emplace(co_await std::move(op));
    }
  };
  auto fut = boost::asio::co_spawn(io, body(std::move(op), out), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  fut.get();
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A TCP port on 127.0.0.1 free at the time of the call.
int free_port();

// The source tree and the folder with the built programs.
fs::path source_dir();
fs::path fixture(const std::string& name);

// A certificate authority made with openssl for this test run, and server
// certificates signed by it (for 127.0.0.1 and localhost).
struct TestCa {
  fs::path dir;
  fs::path ca_cert;
  fs::path ca_key;
  // Makes <name>.crt/<name>.key signed by the CA.
  std::pair<fs::path, fs::path> issue(const std::string& name, const std::string& cn = "localhost") const;
  // A self-signed certificate, not signed by the CA.
  std::pair<fs::path, fs::path> self_signed(const std::string& name) const;
};
TestCa make_test_ca(const fs::path& dir);

// Runs a shell command to its end; returns its exit status and output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult sh(const std::string& command);

// A child process (a test peer) stopped with SIGTERM when this goes away.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& log_file = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  // Sends `sig` while the process is ours; never once it is gone, when pid()
  // is -1 and kill(-1, sig) would signal every process on the machine.
  bool signal(int sig) const;
  void stop();
  // The exit code once it has ended within `seconds` (-signal when killed);
  // a process so reaped is not stopped again.
  std::optional<int> wait_exit(double seconds);

 private:
  int pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, double seconds = 20);

// Asks `ready` every `step` seconds on this thread until it holds; false when
// `seconds` passed first (for programs running beside the test).
bool poll_until(const std::function<bool()>& ready, double seconds, double step = 0.2);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

}  // namespace executor::test
