#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace executor::test {

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("zexec-test-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Ports the kernel hands out for outgoing connections: a port taken from
// there (bind to 0) may be used by any test's client connection before the
// server that was meant to get it listens ("Address already in use").
std::pair<int, int> ephemeral_ports() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  f >> lo >> hi;
  return {lo, hi};
}

bool can_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A port below the ephemeral range, so only another test's listener can
// take it; the pick is random, so test programs running side by side rarely
// try the same one.
int unused_port() {
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const auto [lo, hi] = ephemeral_ports();
  // Below the range where there is room, else above it, else anywhere.
  int bottom = 10000, top = lo - 1;
  if (lo <= 12000) {
    bottom = hi < 64536 ? hi + 1 : 1024;
    top = 65535;
  }
  std::uniform_int_distribution<int> in(bottom, top);
  for (int tries = 0; tries < 500; ++tries) {
    const int port = in(pick);
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("free_port: no port binds below the ephemeral range");
}

}  // namespace

// The system may hand the same free port out twice in a row; a test that
// asks for several (a server and its helper) must get different ones.
int free_port() {
  static std::mutex m;
  static std::set<int> given;
  std::lock_guard<std::mutex> hold(m);
  for (int tries = 0;; ++tries) {
    const int port = unused_port();
    if (given.insert(port).second || tries >= 50) return port;
  }
}

fs::path source_dir() { return fs::path(EXECUTOR_SOURCE_DIR); }
fs::path fixture(const std::string& name) { return source_dir() / "tests" / "fixtures" / name; }

CommandResult sh(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

namespace {
void must(const std::string& cmd) {
  auto r = sh(cmd);
  if (r.status != 0) throw std::runtime_error("command failed: " + cmd + "\n" + r.output);
}
}  // namespace

TestCa make_test_ca(const fs::path& dir) {
  TestCa ca{dir, dir / "ca.crt", dir / "ca.key"};
  fs::create_directories(dir);
  must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ZexecTestCA"
       " -keyout '" + ca.ca_key.string() + "' -out '" + ca.ca_cert.string() + "'");
  return ca;
}

std::pair<fs::path, fs::path> TestCa::issue(const std::string& name, const std::string& cn) const {
  auto crt = dir / (name + ".crt"), key = dir / (name + ".key"), csr = dir / (name + ".csr");
  auto ext = dir / (name + ".ext");
  write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  must("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout '" +
       key.string() + "' -out '" + csr.string() + "'");
  must("openssl x509 -req -in '" + csr.string() + "' -CA '" + ca_cert.string() + "' -CAkey '" +
       ca_key.string() + "' -CAcreateserial -days 2 -extfile '" + ext.string() + "' -out '" + crt.string() + "'");
  return {crt, key};
}

std::pair<fs::path, fs::path> TestCa::self_signed(const std::string& name) const {
  auto crt = dir / (name + ".crt"), key = dir / (name + ".key");
  must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
       " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
       crt.string() + "'");
  return {crt, key};
}

Process::Process(const std::vector<std::string>& argv, const fs::path& log_file) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() { stop(); }

bool Process::signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int st;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::optional<int> Process::wait_exit(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool poll_until(const std::function<bool()>& ready, double seconds, double step) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(step));
  }
  return ready();
}

bool wait_for_port(int port, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace executor::test

namespace {

// Test programs run as shards of GoogleTest's sharding. A case that starts
// its own program again to run one case (a child killed mid-order, a driver
// table under a switch) must get that case whatever shard the parent was:
// the parent's shard was chosen before the environments are set up, so the
// variables can go then.
class ChildrenRunUnsharded : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
  }
};
[[maybe_unused]] ::testing::Environment* const CHILDREN_RUN_UNSHARDED =
    ::testing::AddGlobalTestEnvironment(new ChildrenRunUnsharded);

}  // namespace

namespace executor {

// The tests and benchmarks are an owner of every table: they seed and read
// the database directly. Defined here in the harness, which no production
// program links, so that a production call of it does not link either.
Sql& Store::sql() { return door(TableOwner::every); }

}  // namespace executor
