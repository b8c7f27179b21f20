// A CA whose answers a test scripts, served on loopback by the project's
// HTTP server: the directory at /dir, nonces from HEAD /nonce, and for every
// other path a queue of answers (the last one repeats). It records each
// request with the JWS parts of a signed one decoded.
#pragma once
#include <boost/asio/io_context.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/net/http_server.h"
#include "tests/support/app_serving.h"

namespace executor::test {

class ScriptedCa {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    Headers headers;
  };
  struct Seen {
    std::string method, path;
    Json header;   // the decoded protected header of a POST
    std::string payload;  // the decoded payload text ("" for POST-as-GET)
    std::string payload_b64;
    std::string user_agent, content_type;
  };

  explicit ScriptedCa(boost::asio::io_context& io) : server_(io.get_executor(), net::ServerOptions{}) {
    server_.route({"GET", "HEAD", "POST"}, "/{rest:path}",
                  [this](net::HttpRequest& req) -> boost::asio::awaitable<net::HttpResponse> {
                    co_return answer(req);
                  });
    serving_ = std::make_unique<AppServing>(io, server_);
    directory = Json{{"newNonce", url("/nonce")}, {"newAccount", url("/acct")}, {"newOrder", url("/order")}};
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

  // Answers for `path`, in turn; the last repeats.
  void script(const std::string& path, std::vector<Answer> answers) {
    replies_[path] = std::deque<Answer>(answers.begin(), answers.end());
  }
  static Answer json(int status, const Json& body, Headers headers = {}) {
    headers.emplace_back("Content-Type", status >= 400 ? "application/problem+json" : "application/json");
    return {status, dumps(body), std::move(headers)};
  }

  // The requests seen, optionally only those of one method.
  std::vector<Seen> requests(const std::string& method = "") const {
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (method.empty() || s.method == method) out.push_back(s);
    return out;
  }

  Json directory;
  bool nonce_header = true;  // HEAD /nonce carries Replay-Nonce
  bool answer_nonces = true;  // answers to POSTs carry one
  std::vector<Seen> seen;
  std::vector<std::string> nonces_given;

 private:
  std::string next_nonce() {
    nonces_given.push_back("nonce-" + std::to_string(nonces_given.size() + 1));
    return nonces_given.back();
  }

  net::HttpResponse answer(net::HttpRequest& req) {
    Seen s{req.method, req.path, Json(), "", "", req.header("User-Agent").value_or(""),
           req.header("Content-Type").value_or("")};
    if (req.method == "POST") {
      const Json jws = Json::parse(req.body);
      s.header = Json::parse(b64u_dec(jws["protected"].get<std::string>()));
      s.payload_b64 = jws["payload"].get<std::string>();
      s.payload = b64u_dec(s.payload_b64);
    }
    seen.push_back(s);
    net::HttpResponse r;
    if (req.path == "/dir") return net::HttpResponse::json(directory);
    if (req.path == "/nonce") {
      if (nonce_header) r.set_header("Replay-Nonce", next_nonce());
      return r;
    }
    auto it = replies_.find(req.path);
    if (it == replies_.end() || it->second.empty()) {
      r.status = 404;
      return r;
    }
    const Answer a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    r.status = a.status;
    r.body = a.body;
    for (const auto& [k, v] : a.headers) r.add_header(k, v);
    if (answer_nonces) r.set_header("Replay-Nonce", next_nonce());
    return r;
  }

  net::HttpServer server_;
  std::map<std::string, std::deque<Answer>> replies_;
  std::unique_ptr<AppServing> serving_;
};

}  // namespace executor::test
