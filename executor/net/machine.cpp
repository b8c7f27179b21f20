#include "executor/net/machine.h"

#include "executor/core/util.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/rand.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "executor/core/text.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor::machine {
namespace {

std::optional<std::string> address_setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (!v) return std::string(fallback);
  if (!*v) return std::nullopt;
  return std::string(v);
}

// ---- address classes -----------------------------------------------------

struct Block {
  std::array<uint8_t, 16> bytes{};
  int bits = 0;
  bool v6 = false;
};

Block block(const char* cidr) {
  const std::string text(cidr);
  const auto slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  Block b;
  b.v6 = addr.find(':') != std::string::npos;
  b.bits = slash == std::string::npos ? (b.v6 ? 128 : 32) : std::stoi(text.substr(slash + 1));
  ::inet_pton(b.v6 ? AF_INET6 : AF_INET, addr.c_str(), b.bytes.data());
  return b;
}

bool contains(const Block& b, const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < b.bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((b.bytes[i / 8] & mask) != (a[i / 8] & mask)) return false;
  }
  return true;
}

std::vector<Block> blocks(std::initializer_list<const char*> list) {
  std::vector<Block> out;
  for (const char* c : list) out.push_back(block(c));
  return out;
}

bool in_any(const std::vector<Block>& list, const std::array<uint8_t, 16>& a) {
  for (const auto& b : list)
    if (contains(b, a)) return true;
  return false;
}

// Private, loopback, link-local and reserved blocks together, less the
// exceptions carved out of the private ones.
const std::vector<Block>& v4_blocked() {
  static const auto list = blocks({"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
                                   "172.16.0.0/12", "192.0.0.0/24", "192.0.0.170/31", "192.0.2.0/24",
                                   "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                                   "240.0.0.0/4", "255.255.255.255/32"});
  return list;
}
const std::vector<Block>& v4_exceptions() {
  static const auto list = blocks({"192.0.0.9/32", "192.0.0.10/32"});
  return list;
}
const std::vector<Block>& v6_private() {
  static const auto list = blocks({"::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64",
                                   "2001::/23", "2001:db8::/32", "2002::/16", "3fff::/20", "fc00::/7",
                                   "fe80::/10"});
  return list;
}
const std::vector<Block>& v6_exceptions() {
  static const auto list = blocks({"2001:1::1/128", "2001:1::2/128", "2001:3::/32", "2001:4:112::/48",
                                   "2001:20::/28", "2001:30::/28"});
  return list;
}
const std::vector<Block>& v6_reserved() {
  static const auto list = blocks({"::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3",
                                   "6000::/3", "8000::/3", "a000::/3", "c000::/3", "e000::/4", "f000::/5",
                                   "f800::/6", "fe00::/9"});
  return list;
}

// ---- network cards -------------------------------------------------------

struct Card {
  std::string name;
  uint64_t mac = 0;
};

#ifdef _WIN32
// The adapters with their first unicast addresses, as the system lists them.
template <typename Visit>
void each_adapter(Visit visit) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) visit(*a);
}

std::vector<Card> cards() {
  std::vector<Card> out;
  each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (a.IfType == IF_TYPE_SOFTWARE_LOOPBACK || a.PhysicalAddressLength != 6) return;
    uint64_t mac = 0;
    for (int k = 0; k < 6; ++k) mac = (mac << 8) | a.PhysicalAddress[k];
    if (mac != 0) out.push_back({a.AdapterName ? a.AdapterName : "", mac});
  });
  return out;
}

std::string card_of_local_ip() {
  const std::string ip = local_ip();
  std::string name;
  if (ip.empty()) return name;
  each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
    for (auto* u = a.FirstUnicastAddress; u && name.empty(); u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, buf, sizeof buf);
      if (ip == buf && a.AdapterName) name = a.AdapterName;
    }
  });
  return name;
}
#else
std::vector<Card> cards() {
  std::vector<Card> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) continue;
    uint64_t mac = 0;
    for (int k = 0; k < 6; ++k) mac = (mac << 8) | ll->sll_addr[k];
    if (mac != 0) out.push_back({i->ifa_name, mac});
  }
  ::freeifaddrs(list);
  return out;
}

// The card that holds the local IPv4 address, so the MAC matches the
// interface the system actually uses.
std::string card_of_local_ip() {
  const std::string ip = local_ip();
  std::string name;
  ifaddrs* list = nullptr;
  if (ip.empty() || ::getifaddrs(&list) != 0) return name;
  for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (ip == buf) name = i->ifa_name;
  }
  ::freeifaddrs(list);
  return name;
}
#endif

// ---- services ------------------------------------------------------------

std::string host_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->encoded_host()) : std::string();
}

Request make_request(std::string method, std::string url, Headers headers, double timeout) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  return req;
}

boost::asio::awaitable<std::optional<std::string>> echo_public_ip() {
  const auto url = echo_url();
  if (!url) co_return std::nullopt;
  try {
    // Executor first: see cloud_public_ip.
    const auto ex = co_await boost::asio::this_coro::executor;
    net::HttpClient client(ex);
    Request req = make_request("GET", *url, {}, ECHO_TIMEOUT_S);
    const auto reply = co_await client.request(std::move(req));
    const std::string ip = trim(reply.body);
    if (_is_public(ip)) co_return ip;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;  // a task's cancellation reaches the caller
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> metadata_url() { return address_setting("EXECUTOR_METADATA_URL", METADATA_URL); }
std::optional<std::string> echo_url() { return address_setting("EXECUTOR_IP_ECHO_URL", ECHO_URL); }

std::string _fmt_mac(uint64_t n) {
  std::string out;
  for (int shift = 40; shift >= 0; shift -= 8) {
    if (!out.empty()) out += ':';
    out += to_hex(std::string(1, static_cast<char>((n >> shift) & 0xFF)), HexCase::upper);
  }
  return out;
}

uint64_t node_id() {
  const auto found = cards();
  const std::string preferred = card_of_local_ip();
  for (const auto& c : found)
    if (c.name == preferred) return c.mac;
  if (!found.empty()) return found.front().mac;
  uint64_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  return (random & 0xFFFFFFFFFFFFull) | (1ull << 40);
}

std::string mac_of_node(uint64_t node) { return (node >> 40) & 1 ? std::string() : _fmt_mac(node); }

std::string detect_mac() {
  std::string installer = trim(env_or_empty("EXECUTOR_MAC"));
  if (!installer.empty()) {
    for (auto& c : installer) c = c == '-' ? ':' : to_upper(c);
    return installer;
  }
  return mac_of_node(node_id());
}

#ifdef _WIN32
using udp_socket = SOCKET;
constexpr udp_socket NO_SOCKET = INVALID_SOCKET;
udp_socket open_udp() {
  // Asio has started Winsock by the time anything asks; this only counts up.
  static const bool ready = [] {
    WSADATA d{};
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ready ? ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT) : NO_SOCKET;
}
void close_udp(udp_socket s) { ::closesocket(s); }
using addr_len = int;
#else
using udp_socket = int;
constexpr udp_socket NO_SOCKET = -1;
udp_socket open_udp() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
void close_udp(udp_socket s) { ::close(s); }
using addr_len = socklen_t;
#endif

std::string local_ip() {
  const udp_socket fd = open_udp();
  if (fd == NO_SOCKET) return {};
  std::string out;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &dest.sin_addr);
  sockaddr_in self{};
  addr_len len = sizeof self;
  // Connecting a UDP socket only picks a route; nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &self.sin_addr, buf, sizeof buf)) out = buf;
  }
  close_udp(fd);
  return out;
}

bool _is_public(std::string_view ip) {
  const std::string text(ip);
  std::array<uint8_t, 16> a{};
  if (::inet_pton(AF_INET, text.c_str(), a.data()) == 1)
    return !in_any(v4_blocked(), a) || in_any(v4_exceptions(), a);
  if (::inet_pton(AF_INET6, text.c_str(), a.data()) == 1) {
    const bool is_private = in_any(v6_private(), a) && !in_any(v6_exceptions(), a);
    return !is_private && !in_any(v6_reserved(), a);
  }
  return false;
}

boost::asio::awaitable<std::optional<std::string>> cloud_public_ip() {
  const auto base = metadata_url();
  if (!base) co_return std::nullopt;
  try {
    // Not in one expression with co_await: GCC 12 relocates the temporaries
    // of such an expression bytewise, corrupting the options' strings.
    const auto ex = co_await boost::asio::this_coro::executor;
    net::HttpClient client(ex);
    net::CallOptions phases;
    phases.phase_timeout = METADATA_TIMEOUT_S;
    const double whole = 3 * METADATA_TIMEOUT_S;
    // Requests are built before co_await, for the same reason.
    Headers ttl{{std::string("X-aws-ec2-metadata-token-ttl-seconds"), std::string("60")}};
    Request put = make_request("PUT", *base + "/latest/api/token", std::move(ttl), whole);
    const std::string token = (co_await client.request(std::move(put), phases)).body;
    Headers auth{{std::string("X-aws-ec2-metadata-token"), token}};
    Request get = make_request("GET", *base + "/latest/meta-data/public-ipv4", std::move(auth), whole);
    const auto reply = co_await client.request(std::move(get), phases);
    const std::string ip = reply.status == 200 ? trim(reply.body) : std::string();
    if (_is_public(ip)) co_return ip;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;  // a task's cancellation reaches the caller
  }
  co_return std::nullopt;
}

std::string echo_source() {
  const std::optional<std::string> url = echo_url();
  return url ? host_of(*url) : std::string();
}

boost::asio::awaitable<Json> detect(bool allow_lookup) {
  Json out = Json::object();
  out["mac"] = detect_mac();
  out["mac_source"] = env_or_empty("EXECUTOR_MAC").empty() ? "network card" : "installer";
  out["local_ip"] = local_ip();
  out["public_ip"] = "";
  out["public_ip_source"] = "";

  std::string installer = env_or_empty("EXECUTOR_PUBLIC_IP");
  if (installer.empty()) installer = env_or_empty("EXECUTOR_PUBLIC_HOST");
  installer = trim(installer);
  if (_is_public(installer)) {
    out["public_ip"] = installer;
    out["public_ip_source"] = "installer";
  } else if (auto cloud = co_await cloud_public_ip()) {
    out["public_ip"] = *cloud;
    out["public_ip_source"] = "cloud metadata";
  } else if (allow_lookup) {
    if (auto echoed = co_await echo_public_ip()) {
      out["public_ip"] = *echoed;
      out["public_ip_source"] = echo_source();
    }
  }
  if (out["mac"] == "") out["mac_source"] = "";
  co_return out;
}

}  // namespace executor::machine
