// A stand-in for the server child: with --child it listens on a free
// loopback port, writes <EXECUTOR_DATA>\app\ui.json, appends one line per
// start to <EXECUTOR_DATA>\starts.txt (the kind and live-trading variables
// it got) and answers GET /api/auth (200), /local/status (the text of
// <EXECUTOR_DATA>\status.json), /local/signin (303), POST /local/quit (then
// ends with 0) and /local/restart (then ends with 75).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/platform/desktop.h"
#include "desktop/platform/process.h"
#include "tests/windows/loopback.h"

using executor::platform::get_env;
using executor::platform::path_of;

namespace {

// A file that can't be opened gives an empty string, so /local/status still answers 200, with an
// empty body, when there is no status.json.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// `extra` holds whole header lines, each with its own \r\n, because the blank line that ends the
// headers follows it directly; "Location: /\r\n" is one such line.
void reply(SOCKET c, const std::string& status, const std::string& body, const std::string& extra = "") {
  const std::string r = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  ::send(c, r.data(), static_cast<int>(r.size()), 0);
}

}  // namespace

int main() {
  const std::string data = get_env("EXECUTOR_DATA").value_or(".");
  {
    // Append mode keeps the lines of earlier starts, so a restart adds a second line. The block
    // closes the file before the port is announced.
    std::ofstream starts(path_of(data) / "starts.txt", std::ios::app | std::ios::binary);
    starts << "kind=" << get_env("EXECUTOR_UPDATE_KIND").value_or("(unset)")
           << " live=" << get_env("EXECUTOR_ALLOW_LIVE").value_or("(unset)") << "\n";
  }
  int port = 0;
  // The socket must be bound and listening before ui.json names its port: whoever reads the file
  // can then connect at once, even before the first accept.
  SOCKET s = executor::wintest::loopback_socket(port);
  ::listen(s, 16);
  std::filesystem::create_directories(path_of(data) / "app");
  {
    std::ofstream ui(path_of(data) / "app" / "ui.json", std::ios::binary | std::ios::trunc);
    ui << "{\"port\": " << port << ", \"scheme\": \"http\", \"token\": \"tok\"}";
  }
  for (;;) {
    SOCKET c = ::accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 1;
    char buf[8192];
    // One read is enough, since only the request line is looked at. A closed or failed connection
    // leaves `req` empty and falls through to the 404.
    const int n = ::recv(c, buf, sizeof buf, 0);
    const std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string line = req.substr(0, req.find("\r\n"));
    // Exit code to end with after this reply; -1 keeps the loop going.
    int end = -1;
    // The space after the path makes the match exact. /local/signin is matched without it, so that
    // a query such as ?t=... may follow.
    if (line.rfind("GET /api/auth ", 0) == 0) {
      reply(c, "200 OK", "{\"setup\": false}");
    } else if (line.rfind("GET /local/status ", 0) == 0) {
      reply(c, "200 OK", read_all(path_of(data) / "status.json"));
    } else if (line.rfind("GET /local/signin", 0) == 0) {
      reply(c, "303 See Other", "", "Location: /\r\n");
    } else if (line.rfind("POST /local/quit ", 0) == 0) {
      reply(c, "200 OK", "{\"ok\": true}");
      end = 0;
    } else if (line.rfind("POST /local/restart ", 0) == 0) {
      reply(c, "200 OK", "{\"ok\": true}");
      end = 75;
    } else {
      reply(c, "404 Not Found", "{}");
    }
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
    // Checked only after the reply is sent and the socket closed, so the client gets its answer
    // before the process ends.
    if (end >= 0) return end;
  }
}
