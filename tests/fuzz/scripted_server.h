// A service the executor calls (a certificate authority, the signal
// service), stood in for on loopback by the project's own HTTP server: it
// answers each request with the next reply of a fuzz input's script, and
// with 404 once the script has run out.
#pragma once
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "executor/net/http_server.h"

namespace executor::fuzz {

// A script is replies apart by lines "--". A reply is its status on its first
// line (200 when that holds no status), header lines "Name: value" up to an
// empty line, then the body. "{base}" anywhere stands for the server's own
// address (http://127.0.0.1:<port>), which an input cannot know.
class ScriptedServer {
 public:
  ScriptedServer() {
    server_.use([this](net::HttpRequest&, net::Next) -> boost::asio::awaitable<net::HttpResponse> {
      co_return next_reply();
    });
    server_.listen();
    thread_ = std::thread([this] { server_.run(io_); });
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // The replies of the calls that follow, in order.
  void play(std::string_view script) {
    std::vector<std::string> replies;
    std::string text(script);
    for (std::size_t at = 0; (at = text.find("{base}", at)) != std::string::npos;) text.replace(at, 6, base());
    std::string_view rest = text;
    for (;;) {
      const std::size_t cut = rest.find("\n--\n");
      replies.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 4);
    }
    std::lock_guard guard(lock_);
    replies_ = std::move(replies);
    next_ = 0;
  }

 private:
  static std::string_view line_of(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  net::HttpResponse next_reply() {
    std::string reply;
    {
      std::lock_guard guard(lock_);
      if (next_ >= replies_.size()) return net::HttpResponse::text("script ended", 404);
      reply = replies_[next_++];
    }
    std::string_view rest = reply;
    net::HttpResponse out;
    const int status = std::atoi(std::string(line_of(rest)).c_str());
    out.status = status >= 100 && status <= 599 ? status : 200;
    while (!rest.empty()) {
      const std::string_view line = line_of(rest);
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      try {
        out.add_header(line.substr(0, colon), value);
      } catch (const std::invalid_argument&) {
        // a header the server cannot write: the reply goes without it
      }
    }
    out.body = std::string(rest);
    return out;
  }

  boost::asio::io_context io_;
  net::HttpServer server_{io_.get_executor(), net::ServerOptions{.read_timeout_s = 2}};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
};

}  // namespace executor::fuzz
