// Real web servers as test peers: nginx or caddy, configured in a temporary
// folder, listening on a free port of 127.0.0.1, stopped when the object goes
// away. Static files go under www().
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace executor::test {

// A certificate and its key (PEM files), e.g. from TestCa::issue.
using CertPair = std::pair<fs::path, fs::path>;

struct NginxConfig {
  // Directives inside the server block: locations, returns, headers.
  std::string server;
  // Directives inside the http block, before the server.
  std::string http;
  // Serve HTTPS with this certificate instead of plain HTTP.
  std::optional<CertPair> tls;
  // Load the echo module (echo, echo_sleep) when it is installed.
  bool echo_module = false;
};

// One line of nginx's access log, as written by the helper's log format.
struct AccessEntry {
  long connection = 0;           // nginx's connection serial number
  long connection_requests = 0;  // the request's number on that connection
  std::string method;
  std::string uri;  // path and query as received
  int status = 0;
};

class Nginx {
 public:
  // Writes <dir>/nginx.conf and starts nginx; throws when it does not come up.
  Nginx(const fs::path& dir, const NginxConfig& config);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "/") const;
  fs::path www() const { return dir_ / "www"; }
  // The requests logged so far; waits (a little) until at least `min` are in.
  std::vector<AccessEntry> requests(size_t min = 0) const;

 private:
  fs::path dir_;
  int port_;
  bool tls_;
  std::unique_ptr<Process> proc_;
};

struct CaddyConfig {
  // Directives inside the site block (e.g. "encode zstd gzip\nfile_server").
  std::string site;
  std::optional<CertPair> tls;
};

class Caddy {
 public:
  Caddy(const fs::path& dir, const CaddyConfig& config);
  ~Caddy();
  Caddy(const Caddy&) = delete;
  Caddy& operator=(const Caddy&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  fs::path www() const { return dir_ / "www"; }

 private:
  fs::path dir_;
  int port_;
  bool tls_;
  std::unique_ptr<Process> proc_;
};

}  // namespace executor::test
