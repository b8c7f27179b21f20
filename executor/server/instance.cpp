#include "executor/server/instance.h"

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
#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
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
  std::tm tm = platform::local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string folder_for(const fs::path& folder, const std::string& name) {
  platform::create_owner_only_folders(folder);
  return platform::path_utf8(folder / platform::utf8_path(name));
}

}  // namespace

InstanceLock::InstanceLock(const fs::path& folder, const std::string& name) : path(folder_for(folder, name)) {}

InstanceLock::~InstanceLock() { release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : path(other.path), fd_(other.fd_) { other.fd_ = -1; }

void InstanceLock::release() {
  if (fd_ >= 0) lockfile::close_lock(fd_);
  fd_ = -1;
}

bool InstanceLock::_try() {
  if (held()) return true;
  const int fd = lockfile::open_and_lock(path);
  if (fd < 0) return false;
  fd_ = fd;
  // A file an earlier build made readable by others is narrowed, as the
  // database's files are.
  platform::owner_only(platform::utf8_path(path));
  // Who holds it, for a person looking; nothing reads it back, so a failed
  // write leaves the lock held.
  lockfile::write_holder(fd_, dumps(Json{{"pid", platform::process_id()}, {"at", local_time_text()}}));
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

std::optional<InstanceLock> single(const fs::path& app_folder, int port, double wait_s, Busy* why) {
  auto log = log::get("executor.instance");
  InstanceLock lock(app_folder);
  const fs::path ui_json = app_folder / "ui.json";
  bool asked = false;
  if (!lock.acquire(2)) {
    LOG_WARN(log, "another executor is running on this data folder; asking it to stop");
    ask_to_quit(ui_json);
    asked = true;
    if (!lock.acquire(wait_s)) {
      if (why) *why = Busy::folder;
      return std::nullopt;
    }
  }
  // With this folder's lock held, no copy of this folder serves: whatever
  // answers on the port is another program or an executor on another data
  // folder, which this folder's ui.json cannot ask to stop. Only the copy
  // just asked to stop may still be letting go of the port for a moment.
  if (port_busy(port)) {
    LOG_WARN(log, "port {} is held by a program that is not this data folder's executor", port);
    const auto deadline = deadline_after(asked ? PORT_GRACE_S : 0);
    while (port_busy(port)) {
      if (Clock::now() >= deadline) {
        if (why) *why = Busy::port;
        return std::nullopt;  // the lock goes with `lock`
      }
      pause_half_second();
    }
  }
  return lock;
}

}  // namespace executor::instance
