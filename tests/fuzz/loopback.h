// Blocking loopback sockets for the entries that talk to a server of ours:
// each read and write gives up after a while, so a server that stops
// answering ends the call instead of the run.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace executor::fuzz {

// Connects `fd`, blocking; 0 or the errno it failed with. A signal that
// interrupts the wait (libFuzzer's timers) leaves the connect going on in
// the kernel, so its end is waited for rather than the call made again.
inline int connect_to(int fd, const sockaddr_in& at) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return 0;
  // The socket's send time-out ended the wait.
  if (errno == EINPROGRESS) return ETIMEDOUT;
  if (errno != EINTR) return errno;
  pollfd done{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  while ((ready = ::poll(&done, 1, 3000)) < 0 && errno == EINTR) {
  }
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int failed = 0;
  socklen_t len = sizeof failed;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failed, &len) != 0) return errno;
  return failed;
}

// Whether a socket listens on TCP `port` of this computer (the kernel's
// table, /proc/net/tcp and tcp6): what tells a server that has stopped
// from a connect lost on the way.
inline bool listening(int port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream rows(table);
    std::string row, slot, local, remote, state;
    std::getline(rows, row);  // the column names
    while (std::getline(rows, row)) {
      std::istringstream cells(row);
      // "0A" is TCP_LISTEN.
      if (cells >> slot >> local >> remote >> state && local.ends_with(wanted) && state == "0A") return true;
    }
  }
  return false;
}

// A connection to 127.0.0.1:`port`, from 127.0.0.`from`: a server sees
// every other address of 127/8 as another computer's.
inline int loopback(int port, std::uint8_t from = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (from != 1) {
    sockaddr_in mine{};
    mine.sin_family = AF_INET;
    mine.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xffffff00u) | from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0) {
      ::close(fd);
      throw std::runtime_error("no loopback address 127.0.0." + std::to_string(from) + " to send from");
    }
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (const int failed = connect_to(fd, at)) {
    ::close(fd);
    throw std::runtime_error("the fuzz server on loopback port " + std::to_string(port) + " does not answer: " +
                             std::strerror(failed) + " (errno " + std::to_string(failed) + "); " +
                             (listening(port) ? "a socket still listens on that port"
                                              : "nothing listens on that port any more"));
  }
  return fd;
}

inline void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the peer sends until it closes (or stays silent past the wait), or
// up to the first `stop` when one is given.
inline std::string read_until_closed(int fd, std::string_view stop = {}) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (!stop.empty() && got.find(stop) != std::string::npos) return got;
  }
}

// Sends `request` whole on a new connection and gives all the answer.
inline std::string exchange(int port, std::string_view request, std::uint8_t from = 1) {
  const int fd = loopback(port, from);
  write_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// The same, sent in pieces cut at `cuts` (rising offsets), each written on
// its own after a pause, so that the server reads them apart.
inline std::string exchange_in_pieces(int port, std::string_view request, const std::vector<std::size_t>& cuts,
                                      std::uint8_t from = 1) {
  const int fd = loopback(port, from);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    if (cut <= at || cut >= request.size()) continue;
    write_all(fd, request.substr(at, cut - at));
    at = cut;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  write_all(fd, request.substr(at));
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

}  // namespace executor::fuzz
