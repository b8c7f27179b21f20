// A TCP socket bound to a free port of 127.0.0.1, for the helper programs'
// servers and for the tests that need a port nothing listens on yet.
#pragma once
#include <winsock2.h>

namespace executor::wintest {

// Winsock started; INVALID_SOCKET when no socket could be had. `port` is the
// one it got.
inline SOCKET loopback_socket(int& port) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace executor::wintest
