#include "tests/support/nginx.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace executor::test {
namespace {

const char* ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

std::string base_url(bool tls, int port, const std::string& path) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

void wait_up(int port, const fs::path& log, const char* what) {
  if (!wait_for_port(port, 20))
    throw std::runtime_error(std::string(what) + " did not start on port " + std::to_string(port) + ":\n" +
                             read_file(log));
}

std::string nginx_conf(const fs::path& dir, int port, const NginxConfig& c) {
  const std::string d = dir.string();
  std::ostringstream o;
  o << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n";
  if (c.echo_module && fs::exists(ECHO_MODULE)) o << "load_module " << ECHO_MODULE << ";\n";
  o << "events { worker_connections 256; }\nhttp {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    o << "  " << t << "_temp_path " << d << "/tmp/" << t << ";\n";
  o << "  log_format zexec '$connection $connection_requests $request_method $request_uri $status';\n"
    << "  access_log " << d << "/access.log zexec;\n"
    << "  types { application/json json; text/plain txt; text/html html; }\n"
    << "  default_type application/octet-stream;\n"
    << c.http << "\n  server {\n    listen 127.0.0.1:" << port << (c.tls ? " ssl" : "") << ";\n";
  if (c.tls)
    o << "    ssl_certificate " << c.tls->first.string() << ";\n    ssl_certificate_key " << c.tls->second.string()
      << ";\n";
  o << "    root " << d << "/www;\n" << c.server << "\n  }\n}\n";
  return o.str();
}

std::string caddyfile(const fs::path& dir, int port, const CaddyConfig& c) {
  const std::string d = dir.string();
  std::ostringstream o;
  o << "{\n  admin off\n  auto_https off\n  storage file_system " << d << "/data\n}\n"
    << base_url(c.tls.has_value(), port, "") << " {\n  bind 127.0.0.1\n  root * " << d << "/www\n";
  if (c.tls) o << "  tls " << c.tls->first.string() << " " << c.tls->second.string() << "\n";
  o << c.site << "\n}\n";
  return o.str();
}

}  // namespace

Nginx::Nginx(const fs::path& dir, const NginxConfig& config)
    : dir_(dir), port_(free_port()), tls_(config.tls.has_value()) {
  fs::create_directories(dir_ / "www");
  fs::create_directories(dir_ / "tmp");
  write_file(dir_ / "nginx.conf", nginx_conf(dir_, port_, config));
  auto log = dir_ / "nginx.out";
  proc_ = std::make_unique<Process>(std::vector<std::string>{"nginx", "-p", dir_.string(), "-c",
                                                             (dir_ / "nginx.conf").string(), "-e",
                                                             (dir_ / "error.log").string()},
                                    log);
  try {
    wait_up(port_, dir_ / "error.log", "nginx");
  } catch (...) {
    proc_.reset();
    throw;
  }
}

Nginx::~Nginx() = default;

std::string Nginx::url(const std::string& path) const { return base_url(tls_, port_, path); }

std::vector<AccessEntry> Nginx::requests(size_t min) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<AccessEntry> out;
    std::istringstream in(read_file(dir_ / "access.log"));
    AccessEntry e;
    while (in >> e.connection >> e.connection_requests >> e.method >> e.uri >> e.status) out.push_back(e);
    if (out.size() >= min || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Caddy::Caddy(const fs::path& dir, const CaddyConfig& config)
    : dir_(dir), port_(free_port()), tls_(config.tls.has_value()) {
  fs::create_directories(dir_ / "www");
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "config");
  write_file(dir_ / "Caddyfile", caddyfile(dir_, port_, config));
  auto log = dir_ / "caddy.out";
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"env", "HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                               "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "caddy", "run", "--config",
                               (dir_ / "Caddyfile").string(), "--adapter", "caddyfile"},
      log);
  try {
    wait_up(port_, log, "caddy");
  } catch (...) {
    proc_.reset();
    throw;
  }
}

Caddy::~Caddy() = default;

std::string Caddy::url(const std::string& path) const { return base_url(tls_, port_, path); }

}  // namespace executor::test
