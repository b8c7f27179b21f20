// The real server program started for a test: its own environment, its
// output in a file, its exit status, and curl calls to its local API.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace executor::test {

class ServerRun {
 public:
  // Starts zentrovia-executor-server (or `program`, a name in the build's
  // bin folder or an absolute path) with `args`. The metadata and IP echo
  // lookups are off and the server's own variables unset unless `env` sets
  // them (nullopt unsets).
  explicit ServerRun(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::string& program = "zentrovia-executor-server");
  ~ServerRun();
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  int pid() const { return pid_; }
  // The exit code once it has ended within `seconds` (-signal when killed).
  std::optional<int> wait_exit(double seconds);
  std::string output() const { return read_file(log_); }

 private:
  TempDir dir_;
  fs::path log_;
  int pid_ = -1;
  std::optional<int> status_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::string headers;  // the answer's header block as received
};

// One request with curl to 127.0.0.1:port, with any headers.
struct HttpCall {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as application/json
  fs::path cookie_jar;               // read and written when not empty
  std::string from;                  // the client address
  bool https = false;                // over TLS, trusting only `cacert`
  fs::path cacert;                   // empty: any certificate
  std::string host = "127.0.0.1";    // the server's address
};
HttpReply request(int port, const HttpCall& c);

// A request to 127.0.0.1:port whose head declares a body of `declared`
// bytes that never comes: the answer that arrives within `wait_s` (status 0
// when the server closed the connection or kept waiting).
HttpReply head_only(int port, const std::string& method, const std::string& path, size_t declared,
                    const std::vector<std::string>& headers = {}, double wait_s = 20);

// One request with curl to 127.0.0.1:port; `from` picks the client address.
HttpReply call(int port, const std::string& method, const std::string& path, const std::string& token,
           const std::optional<std::string>& body = std::nullopt, const std::string& from = "");

// The token in <data>/app/ui.json, or empty text.
std::string ui_token(const fs::path& data);

// Waits until the server on `port` answers /local/status with the token in
// <data>/app/ui.json, that token being other than `old_token`.
bool wait_serving(const fs::path& data, int port, const std::string& old_token = "", double seconds = 30);

}  // namespace executor::test
