#include "tests/support/server_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "executor/core/json.h"

namespace executor::test {

namespace {
const std::map<std::string, std::optional<std::string>> BASE_ENV = {
    {"EXECUTOR_METADATA_URL", ""}, {"EXECUTOR_IP_ECHO_URL", ""}, {"EXECUTOR_PORT", std::nullopt},
    {"EXECUTOR_BIND", std::nullopt}, {"EXECUTOR_DATA", std::nullopt}, {"EXECUTOR_TLS", std::nullopt}};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

ServerRun::ServerRun(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env, const std::string& program)
    : log_(dir_.path() / "server.log") {
  auto vars = BASE_ENV;
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> argv{program.starts_with('/') ? program : std::string(EXECUTOR_TEST_BIN_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    for (const auto& [k, v] : vars) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
}

ServerRun::~ServerRun() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  int st;
  ::waitpid(pid_, &st, 0);
}

std::optional<int> ServerRun::wait_exit(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

HttpReply request(int port, const HttpCall& c) {
  TempDir dir;
  // A HEAD answer announces a length it does not send: curl waits for that
  // body unless told the request is a HEAD.
  std::string cmd = "curl -s -m 20 -D " + (dir.path() / "head").string() + " -o - -w '\\n%{http_code}'" +
                    (c.method == "HEAD" ? std::string(" --head") : " -X " + c.method);
  for (const auto& h : c.headers) cmd += " -H " + quoted(h);
  if (c.body) {
    write_file(dir.path() / "body", *c.body);
    cmd += " -H 'Content-Type: application/json' --data-binary @" + (dir.path() / "body").string();
  }
  if (!c.cookie_jar.empty()) cmd += " -b " + quoted(c.cookie_jar.string()) + " -c " + quoted(c.cookie_jar.string());
  if (!c.from.empty()) cmd += " --interface " + c.from;
  if (c.https) cmd += c.cacert.empty() ? std::string(" -k") : " --cacert " + quoted(c.cacert.string());
  cmd += " " + quoted((c.https ? "https://" : "http://") + c.host + ":" + std::to_string(port) + c.path);
  CommandResult r = sh(cmd);
  HttpReply out;
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.output.substr(0, nl);
  out.status = std::atoi(r.output.c_str() + nl + 1);
  if (fs::exists(dir.path() / "head")) out.headers = read_file(dir.path() / "head");
  return out;
}

HttpReply head_only(int port, const std::string& method, const std::string& path, size_t declared,
                    const std::vector<std::string>& headers, double wait_s) {
  HttpReply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{static_cast<time_t>(wait_s), static_cast<suseconds_t>((wait_s - static_cast<long>(wait_s)) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head = method + " " + path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(declared) + "\r\n";
  bool host = false;
  for (const auto& h : headers) {
    head += h + "\r\n";
    host = host || h.starts_with("Host:");
  }
  if (!host) head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "\r\n";
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    char buf[4096];
    // Up to the end of the answer's head and the body its length names.
    for (size_t end = std::string::npos; std::chrono::steady_clock::now() < until;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        out.headers = got.substr(0, end + 2);
        out.status = std::atoi(got.c_str() + got.find(' ') + 1);
      }
      const size_t length = got.find("Content-Length: ");
      if (end != std::string::npos && length < end &&
          got.size() >= end + 4 + std::strtoul(got.c_str() + length + 16, nullptr, 10))
        break;
    }
    if (out.status) out.body = got.substr(out.headers.size() + 2);
  }
  ::close(fd);
  return out;
}

HttpReply call(int port, const std::string& method, const std::string& path, const std::string& token,
           const std::optional<std::string>& body, const std::string& from) {
  HttpCall c{method, path, {}, body, {}, from};
  if (!token.empty()) c.headers.push_back("X-Local-Token: " + token);
  return request(port, c);
}

std::string ui_token(const fs::path& data) {
  try {
    Json ui = loads(read_file(data / "app" / "ui.json"));
    return ui.value("token", "");
  } catch (const std::exception&) {
    return "";
  }
}

bool wait_serving(const fs::path& data, int port, const std::string& old_token, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::string token = ui_token(data);
    if (!token.empty() && token != old_token && call(port, "GET", "/local/status", token).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace executor::test
