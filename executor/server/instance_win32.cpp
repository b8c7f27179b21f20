#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "executor/core/platform.h"
#include "executor/server/instance.h"

namespace executor::instance {

namespace lockfile {

int open_and_lock(const std::string& path) {
  int fd = -1;
  // Shared opening: the other copy must be able to open the file to try its
  // own lock; not inherited, so a child never keeps the data folder's lock.
  const std::wstring wide = platform::utf8_path(path).wstring();
  const errno_t err = ::_wsopen_s(&fd, wide.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                  _S_IREAD | _S_IWRITE);
  if (err != 0 || fd < 0)
    throw std::filesystem::filesystem_error("cannot open the lock file", platform::utf8_path(path),
                                            std::error_code(err, std::generic_category()));
  // _locking locks from the current position: byte 0, one attempt.
  if (::_lseek(fd, 0, SEEK_SET) != 0 || ::_locking(fd, _LK_NBLCK, 1) != 0) {
    ::_close(fd);
    return -1;
  }
  return fd;
}

void write_holder(int fd, const std::string& text) {
  // The locked byte refuses others' writes, not its holder's.
  if (::_chsize_s(fd, 0) == 0 && ::_lseek(fd, 0, SEEK_SET) == 0)
    [[maybe_unused]] int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
}

void close_lock(int fd) { ::_close(fd); }

}  // namespace lockfile

namespace {

// Winsock is started once for the process; the server's own sockets
// (Asio's) start it again, which only counts up.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool port_busy(int port) {
  if (!winsock_ready()) return false;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLWRNORM;
    // A refused connection shows as an error, not as writable.
    if (::WSAPoll(&p, 1, 1000) == 1 && (p.revents & POLLWRNORM) && !(p.revents & (POLLERR | POLLHUP))) {
      int err = 0;
      int len = sizeof err;
      connected = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
    }
  }
  ::closesocket(s);
  return connected;
}

}  // namespace executor::instance
