#include "executor/server/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/net/http_client.h"

namespace executor::instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void pause_half_second() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string folder_for(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  return (folder / name).string();
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& folder, const std::string& name) : path(folder_for(folder, name)) {}

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : path(other.path), fd_(other.fd_) { other.fd_ = -1; }

void InstanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InstanceLock::_try() {
  if (held()) return true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw fs::filesystem_error("cannot open the lock file", path, std::error_code(errno, std::generic_category()));
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &region) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // Who holds it, for a person looking; nothing reads it back, so a failed
  // write leaves the lock held.
  std::string content = dumps(Json{{"pid", static_cast<long long>(::getpid())}, {"at", local_time_text()}});
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::write(fd_, content.data(), content.size());
  }
  return true;
}

bool InstanceLock::acquire(double wait_s) {
  const auto deadline = deadline_after(wait_s);
  for (;;) {
    if (_try()) return true;
    if (Clock::now() >= deadline) return false;
    pause_half_second();
  }
}

bool port_busy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

namespace {

// The quit request of `ask_to_quit`, or nothing when the file does not name
// a port and a token.
std::optional<Request> quit_request(const fs::path& ui_json) {
  std::ifstream f(ui_json, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  Json ui = loads(text.str());
  const Json* port = reader::member(ui, "port");
  const Json* token = reader::member(ui, "token");
  if (reader::blank(port) || reader::blank(token)) return std::nullopt;
  const Json* scheme = reader::member(ui, "scheme");
  Request req;
  req.method = "POST";
  req.url = (reader::blank(scheme) ? std::string("http") : reader::text(*scheme)) + "://127.0.0.1:" +
            reader::text(*port) + "/local/quit";
  req.headers = {{"X-Local-Token", reader::text(*token)}, {"Content-Type", "application/json"}};
  req.content = dumps(Json{{"reason", QUIT_FOR_ANOTHER_COPY}});
  req.timeout = 5.0;
  return req;
}

}  // namespace

bool ask_to_quit(const fs::path& ui_json) {
  try {
    auto req = quit_request(ui_json);
    if (!req) return false;
    // Its own short-lived loop: the server's loop does not run yet.
    boost::asio::io_context io;
    net::HttpClientOptions options;
    options.tls.insecure = true;  // the other copy serves the built-in certificate
    options.reuse_connections = false;
    net::HttpClient client(io.get_executor(), options);
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          try {
            net::HttpReply reply = co_await client.request(*req);
            ok = reply.status >= 200 && reply.status < 300;
          } catch (const std::exception&) {
            ok = false;
          }
        },
        boost::asio::detached);
    io.run();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<InstanceLock> single(const fs::path& app_folder, int port, double wait_s) {
  auto log = log::get("executor.instance");
  InstanceLock lock(app_folder);
  const fs::path ui_json = app_folder / "ui.json";
  if (!lock.acquire(2)) {
    log->warn("another executor is running on this data folder; asking it to stop");
    ask_to_quit(ui_json);
    if (!lock.acquire(wait_s)) return std::nullopt;
  }
  if (port_busy(port)) {
    log->warn("something already answers on port {}; asking the executor there to stop", port);
    ask_to_quit(ui_json);
    const auto deadline = deadline_after(wait_s);
    while (port_busy(port)) {
      if (Clock::now() >= deadline) return std::nullopt;  // the lock goes with `lock`
      pause_half_second();
    }
  }
  return lock;
}

}  // namespace executor::instance
