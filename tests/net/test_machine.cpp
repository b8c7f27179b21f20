#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "executor/net/machine.h"
#include "tests/support/support.h"
#include "tests/support/scoped_env.h"

using namespace executor;
using namespace executor::test;
namespace machine = executor::machine;

namespace test_machine {

// A plain HTTP/1.1 server on 127.0.0.1 that answers each "METHOD /path"
// from a table (404 otherwise) and records the requests it got.
class TinyHttp {
 public:
  struct Seen {
    std::string line;  // "PUT /latest/api/token"
    std::map<std::string, std::string> headers;  // names in lower case
  };
  using Reply = std::pair<int, std::string>;

  explicit TinyHttp(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("test server could not listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    s.line = first.substr(0, first.rfind(' '));
    while (true) {
      const size_t next = head.find("\r\n", pos + 2);
      if (next == std::string::npos || next == pos + 2) break;
      const std::string h = head.substr(pos + 2, next - pos - 2);
      std::string name = h.substr(0, h.find(':'));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.headers[name] = h.substr(h.find(':') + 2);
      pos = next;
    }
    {
      std::lock_guard g(mu_);
      seen_.push_back(s);
    }
    const auto route = routes_.find(s.line);
    const Reply reply = route == routes_.end() ? Reply{404, "<html>not found</html>"} : route->second;
    const std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                            std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

std::map<std::string, TinyHttp::Reply> metadata_answering(int status, const std::string& ip) {
  return {{"PUT /latest/api/token", {200, "tok-123"}}, {"GET /latest/meta-data/public-ipv4", {status, ip}}};
}

Json detect(bool allow_lookup) {
  boost::asio::io_context io;
  return run(io, machine::detect(allow_lookup));
}

// Every lookup address is pointed at this machine; no installer values.
struct MachineEnv : ScopedEnv {
  MachineEnv(const std::string& metadata, const std::string& echo) {
    set("EXECUTOR_METADATA_URL", metadata).set("EXECUTOR_IP_ECHO_URL", echo);
    set("EXECUTOR_MAC", std::nullopt).set("EXECUTOR_PUBLIC_IP", std::nullopt).set("EXECUTOR_PUBLIC_HOST", std::nullopt);
  }
};

TEST(Machine, InstallerValuesWinAndNoServiceIsAsked) {
  TinyHttp meta(metadata_answering(200, "54.1.2.3")), echo({{"GET /", {200, "8.8.8.8"}}});
  MachineEnv env(meta.url(), echo.url() + "/");
  env.set("EXECUTOR_MAC", " aa-bb-cc-dd-ee-ff ").set("EXECUTOR_PUBLIC_IP", "  52.66.1.2 ");
  const Json id = detect(true);
  EXPECT_EQ(id["mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(id["mac_source"], "installer");
  EXPECT_EQ(id["public_ip"], "52.66.1.2");
  EXPECT_EQ(id["public_ip_source"], "installer");
  EXPECT_TRUE(meta.seen().empty());
  EXPECT_TRUE(echo.seen().empty());

  std::vector<std::string> keys;
  for (auto it = id.begin(); it != id.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mac", "mac_source", "local_ip", "public_ip", "public_ip_source"}));
}

TEST(Machine, NonPublicInstallerValuesFallBackToTheMetadataService) {
  TinyHttp meta(metadata_answering(200, " 54.1.2.3\n"));
  for (const auto& [ip, host] : std::vector<std::pair<std::string, std::string>>{
           {"203.0.113.9", ""}, {"10.0.0.1", ""}, {"", "exec.example.com"}}) {
    MachineEnv env(meta.url(), "");
    env.set("EXECUTOR_PUBLIC_IP", ip).set("EXECUTOR_PUBLIC_HOST", host);
    const Json id = detect(false);
    EXPECT_EQ(id["public_ip"], "54.1.2.3") << ip << host;
    EXPECT_EQ(id["public_ip_source"], "cloud metadata");
  }
  const auto seen = meta.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].line, "PUT /latest/api/token");
  EXPECT_EQ(seen[0].headers.at("x-aws-ec2-metadata-token-ttl-seconds"), "60");
  EXPECT_EQ(seen[1].line, "GET /latest/meta-data/public-ipv4");
  EXPECT_EQ(seen[1].headers.at("x-aws-ec2-metadata-token"), "tok-123");
}

TEST(Machine, MetadataWithoutAPublicAddressGivesNothing) {
  boost::asio::io_context io;
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {404, "54.1.2.3"}, {200, "10.1.2.3"}, {200, "not an address"}}) {
    TinyHttp meta(metadata_answering(status, body));
    MachineEnv env(meta.url(), "");
    EXPECT_EQ(run(io, machine::cloud_public_ip()), std::nullopt) << status << body;
  }
  // Nothing listening, and the lookup switched off.
  MachineEnv closed("http://127.0.0.1:" + std::to_string(free_port()), "");
  EXPECT_EQ(run(io, machine::cloud_public_ip()), std::nullopt);
  MachineEnv off("", "");
  EXPECT_EQ(run(io, machine::cloud_public_ip()), std::nullopt);
}

TEST(Machine, EchoServiceOnlyOnRequest) {
  TinyHttp meta(metadata_answering(404, "")), echo({{"GET /ip", {500, " 8.8.4.4\n"}}, {"GET /bad", {500, "<h1>error</h1>"}}});
  MachineEnv env(meta.url(), echo.url() + "/ip");
  Json id = detect(false);
  EXPECT_EQ(id["public_ip"], "");
  EXPECT_EQ(id["public_ip_source"], "");
  EXPECT_TRUE(echo.seen().empty());

  id = detect(true);
  EXPECT_EQ(id["public_ip"], "8.8.4.4");
  EXPECT_EQ(id["public_ip_source"], "127.0.0.1");

  env.set("EXECUTOR_IP_ECHO_URL", echo.url() + "/bad");
  id = detect(true);
  EXPECT_EQ(id["public_ip"], "");
  EXPECT_EQ(id["public_ip_source"], "");
  EXPECT_EQ(echo.seen().size(), 2u);
}

TEST(Machine, MacComesFromANetworkCard) {
  EXPECT_EQ(machine::_fmt_mac(0), "00:00:00:00:00:00");
  EXPECT_EQ(machine::_fmt_mac((1ull << 48) - 1), "FF:FF:FF:FF:FF:FF");
  EXPECT_EQ(machine::_fmt_mac(0x0242AC11000Aull), "02:42:AC:11:00:0A");
  EXPECT_EQ(machine::mac_of_node(0x0242AC11000Aull), "02:42:AC:11:00:0A");
  EXPECT_EQ(machine::mac_of_node(0x0142AC11000Aull), "");  // random node mark

  ScopedEnv env("EXECUTOR_MAC", std::nullopt);
  const std::string mac = machine::detect_mac();
  if (mac.empty()) GTEST_SKIP() << "this machine shows no card address";
  // The same address as the system's own listing of its cards.
  bool listed = false;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    std::string text = read_file(entry.path() / "address");
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.rfind(mac, 0) == 0) listed = true;
  }
  EXPECT_TRUE(listed) << mac;
}

TEST(Machine, NoIpv4RouteMeansNoLocalAddress) {
  const std::string here = machine::local_ip();
  if (!here.empty()) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, here.c_str(), &a), 1) << here;
  }
  // In a network namespace of its own a child has only a loopback that is down.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::unshare(CLONE_NEWNET) == 0 ? "[" + machine::local_ip() + "]" : "unshare failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (got == "unshare failed") GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(got, "[]");
}

TEST(Machine, PublicAddresses) {
  for (const char* ip : {"", " 8.8.8.8", "10.1.2.3", "127.0.0.1", "169.254.1.1", "192.0.2.1", "203.0.113.7",
                         "172.16.5.4", "192.168.1.1", "198.18.0.1", "240.0.0.1", "255.255.255.255", "0.1.2.3",
                         "192.0.0.1", "192.0.0.170", "fe80::1", "::1", "::", "::ffff:8.8.8.8", "2001:db8::1",
                         "fc00::1", "2002::1", "exec.example.com", "8.8.8", "01.2.3.4"})
    EXPECT_FALSE(machine::_is_public(ip)) << ip;
  for (const char* ip : {"8.8.8.8", "100.64.1.1", "192.0.0.9", "192.0.0.10", "224.0.0.1", "2600:1f18::1",
                         "2001:4860:4860::8888", "2001:1::1", "2001:3::5"})
    EXPECT_TRUE(machine::_is_public(ip)) << ip;
}

}  // namespace test_machine
