/*
 * Runs a scripted HTTP and websocket server on one background thread and compares requests with
 * golden ones. Each accepted connection gets its own coroutine, which logs every request before
 * answering it, and turns into a websocket session when an upgrade names a registered path.
 * Scripts and logs are shared with the test's thread under `mu`; the lists of open websockets
 * belong to the server thread, so pushes and drops are posted to it. The wait calls sleep on `cv`,
 * which is notified after each logged request or frame.
 */
#include "tests/support/fake_broker.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <list>
#include <sstream>

#include "executor/core/wire.h"
#include "tests/support/support.h"

namespace executor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

Reply Reply::json(const Json& body, int status) {
  return Reply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

Reply Reply::text(std::string body, int status) { return Reply{status, {{"Content-Type", "text/plain"}}, std::move(body)}; }

struct FakeBroker::Impl {
  // Declared first and so destroyed last: the acceptor, and the sockets kept alive through
  // `ws_out` and `ws_drops`, need their io_context while they are torn down.
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  bool tls = true;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Received> log;
  std::map<std::string, Handler> standing;            // "METHOD path"
  std::map<std::string, std::deque<Reply>> one_off;   // "METHOD path"
  std::map<std::string, std::vector<std::string>> ws_routes;
  std::vector<std::string> ws_in;
  // Senders of the open websockets (used on the server thread only).
  // A frame and whether it goes as a binary frame.
  using Frame = std::pair<std::string, bool>;
  std::list<std::function<void(Frame)>> ws_out;
  // Closers of the open websockets' sockets (server thread only).
  std::list<std::function<void()>> ws_drops;

  // Picks the reply: queued one-offs first, then the standing handler, then a 404 naming the
  // missing route. With two one-offs and a standing reply, the third request is the first to get
  // the standing one.
  Reply answer(const Received& r) {
    std::string key = r.method + " " + r.path();
    std::lock_guard lock(mu);
    if (auto it = one_off.find(key); it != one_off.end() && !it->second.empty()) {
      Reply rep = std::move(it->second.front());
      it->second.pop_front();
      return rep;
    }
    // The handler runs with `mu` held, so it must not call FakeBroker methods that lock it, such
    // as on(), then() or requests().
    if (auto it = standing.find(key); it != standing.end()) return it->second(r);
    return Reply::json({{"detail", "no route " + key}}, 404);
  }

  template <class Body>
  Received record(const http::request<Body>& req) {
    Received r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // Logged before the reply is chosen, so wait_requests() can return while the client is still
      // waiting for its answer.
      std::lock_guard lock(mu);
      log.push_back(r);
    }
    cv.notify_all();
    return r;
  }

  asio::awaitable<void> session(tcp::socket sock) {
    try {
      // Both kinds of stream go through the same serve(). An exception, a failed handshake
      // included, ends this connection and leaves the others running.
      if (tls) {
        beast::ssl_stream<tcp::socket> s(std::move(sock), ssl);
        co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(std::move(s));
      } else {
        co_await serve(std::move(sock));
      }
    } catch (const std::exception&) {
      // A client that goes away mid-request is not the fake's problem.
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream s) {
    // Kept across the loop because a read may already take in bytes of the next request on the
    // same connection.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message only, so each request gets a new one. The raised limit lets
      // through bodies larger than Beast's default for requests.
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(s, buf, parser, asio::use_awaitable);
      auto req = parser.release();
      Received got = record(req);
      // An upgrade to a path without a websocket route falls through to answer() like an ordinary
      // request.
      if (websocket::is_upgrade(req) && has_ws(got.path())) {
        co_await websocket_session(std::move(s), std::move(buf), std::move(req), got.path());
        co_return;
      }
      Reply rep = answer(got);
      http::response<http::string_body> res{static_cast<http::status>(rep.status), req.version()};
      // set() replaces a header of the same name, so of two equal names in a reply the last one is
      // sent.
      for (const auto& [k, v] : rep.headers) res.set(k, v);
      res.body() = rep.body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it must come after the body is set.
      res.prepare_payload();
      co_await http::async_write(s, res, asio::use_awaitable);
      if (!req.keep_alive()) co_return;
    }
  }

  bool has_ws(const std::string& path) {
    std::lock_guard lock(mu);
    return ws_routes.count(path) != 0;
  }

  template <class Stream>
  asio::awaitable<void> websocket_session(Stream s, beast::flat_buffer buf, http::request<http::string_body> req,
                                          std::string path) {
    // Shared because the sender, the closer and a running drain() hold the stream as well as this
    // coroutine.
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(s));
    co_await ws->async_accept(req, asio::use_awaitable);
    ws->text(true);
    std::vector<std::string> greeting;
    {
      // Copied so that the lock is not held across a co_await. A later on_ws() changes the
      // greeting of later connections only.
      std::lock_guard lock(mu);
      greeting = ws_routes[path];
    }
    for (const auto& g : greeting) co_await ws->async_write(asio::buffer(g), asio::use_awaitable);
    // Frames pushed by the test are written one after the other.
    auto queue = std::make_shared<std::deque<Frame>>();
    // A websocket stream allows one write at a time. The first push starts drain() and sets this
    // flag; pushes that come while it is set only join the queue.
    auto writing = std::make_shared<bool>(false);
    // Registered after the greeting is written, so pushed frames cannot mix with it; a push that
    // runs earlier does not reach this connection.
    auto sender = ws_out.insert(ws_out.end(), [this, ws, queue, writing](Frame frame) {
      queue->push_back(std::move(frame));
      if (*writing) return;
      *writing = true;
      asio::co_spawn(io, drain(ws, queue, writing), asio::detached);
    });
    auto drop = ws_drops.insert(ws_drops.end(), [ws] {
      beast::error_code ec;
      // Closes the TCP socket beneath any TLS layer. The pending read then fails, which ends the
      // loop below and removes both list entries.
      beast::get_lowest_layer(*ws).close(ec);
    });
    try {
      for (;;) {
        beast::flat_buffer in;
        co_await ws->async_read(in, asio::use_awaitable);
        // Taken after the read and released at the end of each round, so the lock is never held
        // while the coroutine is suspended.
        std::lock_guard lock(mu);
        ws_in.push_back(beast::buffers_to_string(in.data()));
        cv.notify_all();
      }
    } catch (const std::exception&) {
    }
    // List iterators stay valid while other connections add or remove their entries, so each
    // session can erase exactly its own.
    ws_out.erase(sender);
    ws_drops.erase(drop);
  }

  template <class Ws>
  asio::awaitable<void> drain(std::shared_ptr<Ws> ws, std::shared_ptr<std::deque<Frame>> queue,
                              std::shared_ptr<bool> writing) {
    try {
      while (!queue->empty()) {
        // Moved into a local so the bytes live until the write completes, while new pushes may
        // grow the queue.
        Frame frame = std::move(queue->front());
        queue->pop_front();
        // The frame type stays set on the stream, so it is chosen anew for each frame; otherwise
        // text after a binary frame would go out as binary.
        ws->binary(frame.second);
        co_await ws->async_write(asio::buffer(frame.first), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    *writing = false;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }
};

FakeBroker::FakeBroker(const std::filesystem::path& dir, bool tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
  impl_->tls = tls;
  if (tls) {
    // The certificate is loaded before the port opens. Without TLS this is skipped and `ca_file_`
    // stays empty.
    TestCa ca = make_test_ca(dir);
    auto [crt, key] = ca.issue("fake-broker", "127.0.0.1");
    impl_->ssl.use_certificate_chain_file(crt.string());
    impl_->ssl.use_private_key_file(key.string(), asio::ssl::context::pem);
    ca_file_ = ca.ca_cert;
  }
  // Port 0 lets the system pick a free port, which can be read back only after bind(). Listening
  // starts before the constructor returns, so a client may connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns immediately when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeBroker::~FakeBroker() {
  // The thread must be joined before `impl_` goes, since it runs on the state inside. Unfinished
  // sessions are abandoned, not completed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBroker::origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
std::string FakeBroker::ws_origin() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_); }

void FakeBroker::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply](const Received&) { return reply; });
}

void FakeBroker::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // A second call for the same route replaces the first, whereas then() adds to the route's queue.
  impl_->standing[method + " " + path] = std::move(handler);
}

void FakeBroker::then(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->one_off[method + " " + path].push_back(std::move(reply));
}

void FakeBroker::on_ws(const std::string& path, std::vector<std::string> greeting) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes[path] = std::move(greeting);
}

void FakeBroker::ws_push(const std::string& frame) {
  // Returns before anything is sent. With no websocket open when the task runs, the frame is
  // dropped, not kept for later.
  asio::post(impl_->io, [impl = impl_.get(), frame] {
    for (auto& send : impl->ws_out) send({frame, false});
  });
}

void FakeBroker::ws_push_binary(const std::string& bytes) {
  asio::post(impl_->io, [impl = impl_.get(), bytes] {
    for (auto& send : impl->ws_out) send({bytes, true});
  });
}

void FakeBroker::ws_drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    // Closing does not run the sessions' cleanup inline; the failed reads complete later on this
    // thread, so the list does not change during the loop.
    for (auto& drop : impl->ws_drops) drop();
  });
}

std::vector<std::string> FakeBroker::ws_received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_in;
}

bool FakeBroker::wait_ws_received(std::size_t n, double seconds) const {
  std::unique_lock lock(impl_->mu);
  // `n` counts frames since the server started, not since this call: after two frames, waiting for
  // one more means passing 3. The result is false on timeout.
  return impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return impl_->ws_in.size() >= n; });
}

bool FakeBroker::wait_requests(std::size_t n, double seconds) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return impl_->log.size() >= n; });
}

std::vector<Received> FakeBroker::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// ---------------------------------------------------------------- golden requests

namespace {
std::string show(const Headers& h) {
  std::ostringstream os;
  for (const auto& [k, v] : h) os << "\n    " << k << ": " << v;
  return os.str();
}

::testing::AssertionResult compare(const std::string& method, const std::string& url, const Headers& headers,
                                   const std::string& body, const GoldenRequest& want, bool extra_headers_ok) {
  // Collects every difference, so one failure shows them all; an empty text means the requests
  // match.
  std::ostringstream why;
  if (method != want.method) why << "\n  method: got " << method << ", want " << want.method;
  if (url != want.url) why << "\n  url: got " << url << "\n       want " << want.url;
  bool headers_ok;
  if (extra_headers_ok) {
    // Walks the received headers once, moving on in the wanted list at each match. Wanted A, B
    // against Host, A, Accept, B reaches 2 and passes; against B, A it stops at 1 and fails.
    std::size_t i = 0;
    for (const auto& h : headers)
      if (i < want.headers.size() && h == want.headers[i]) ++i;
    headers_ok = i == want.headers.size();
  } else {
    headers_ok = headers == want.headers;
  }
  if (!headers_ok) why << "\n  headers: got" << show(headers) << "\n  want" << show(want.headers);
  if (body != want.body) why << "\n  body: got  " << body << "\n        want " << want.body;
  if (why.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "request differs:" << why.str();
}
}  // namespace

::testing::AssertionResult matches_golden(const Request& got, const GoldenRequest& want) {
  // A driver's request has not been through an HTTP client yet, so its headers must equal the
  // golden list exactly, with no extras.
  auto w = wire(got);
  return compare(w.method, w.url, w.headers, w.body, want, false);
}

::testing::AssertionResult matches_golden(const Received& got, const GoldenRequest& want) {
  // The golden address names the real broker; the fake saw only its target.
  GoldenRequest local = want;
  auto scheme = want.url.find("://");
  // The search starts past the "://", so its slashes are not taken for the path: with "https" the
  // mark is at 5 and the search begins at 8. An address without a path is compared as "/".
  auto slash = scheme == std::string::npos ? std::string::npos : want.url.find('/', scheme + 3);
  local.url = slash == std::string::npos ? "/" : want.url.substr(slash);
  return compare(got.method, got.target, got.headers, got.body, local, true);
}

}  // namespace executor::test
