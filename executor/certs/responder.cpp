#include "executor/certs/responder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sstream>
#include <vector>

#include "executor/certs/certs.h"
#include "executor/net/loop.h"

namespace executor::certs {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The CA's request is a request line and a handful of headers; anything
// longer is not a challenge check.
constexpr size_t MAX_REQUEST = 16 * 1024;

// Every byte one character: the line as it came, so decoding never fails.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Exchange {
  tcp::socket& socket;
  std::string buffer;
  bool ended = false;  // the peer closed its side
  size_t consumed = 0;  // bytes of lines already taken


  // One line without its end; at the end of the stream what came so far.
  // Throws on a reset or a request past MAX_REQUEST.
  asio::awaitable<std::string> line() {
    if (ended) co_return std::string();
    size_t n = 0;
    try {
      // The whole request counts against the cap, not each line: headers
      // without end are cut off too.
      auto reading = asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_REQUEST - consumed), "\n",
                                            asio::use_awaitable);
      n = co_await std::move(reading);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::eof) throw;
      ended = true;
      co_return std::exchange(buffer, std::string());
    }
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    consumed += n;
    co_return out;
  }
};

std::string answer(const std::optional<std::string>& body) {
  if (body && !body->empty())
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\nConnection: close\r\n\r\n" + *body;
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
}

// The request within the time limit; the answer after it.
asio::awaitable<std::vector<std::string>> read_request(tcp::socket& socket) {
  Exchange ex{socket, {}, false, 0};
  auto first = ex.line();
  const std::vector<std::string> request = words(co_await std::move(first));
  for (;;) {
    auto next = ex.line();
    const std::string header = co_await std::move(next);
    if (ex.ended || header == "\r\n" || header == "\n") break;
  }
  co_return request;
}

asio::awaitable<void> exchange(tcp::socket& socket, const TokenLookup& lookup, double timeout_s) {
  // One limit for the whole request: a line at a time, each just within a
  // limit of its own, could hold the connection for as long as it liked.
  auto reading = read_request(socket);
  const std::vector<std::string> request = co_await net::with_timeout(std::move(reading), timeout_s);
  const std::string path = request.size() >= 2 ? request[1] : "";
  const std::string prefix = CHALLENGE_PREFIX;
  const std::string token = path.starts_with(prefix) ? path.substr(prefix.size()) : "";
  std::optional<std::string> body = lookup(token);
  if (request.empty() || request[0] != "GET") body.reset();
  co_await asio::async_write(socket, asio::buffer(answer(body)), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> answer_challenge(tcp::socket socket, TokenLookup lookup, double timeout_s) {
  try {
    co_await exchange(socket, lookup, timeout_s);
  } catch (const std::exception&) {
    // A stalled, over-long or reset request gets no answer; cancellation
    // (the responder closing) ends the exchange the same way.
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

struct PortListener::Impl {
  Impl(asio::any_io_executor ex, int port, Serve s, std::size_t max)
      : acceptor(ex), serve(std::move(s)), exchanges(ex), max_open(max) {
    const tcp::endpoint at(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
  }
  tcp::acceptor acceptor;
  Serve serve;
  net::TaskGroup exchanges;
  net::Task loop;
  bool closed = false;
  const std::size_t max_open;
  std::size_t open = 0;

  static asio::awaitable<void> counted(std::shared_ptr<Impl> self, asio::awaitable<void> op) {
    struct Open {
      std::size_t& n;
      ~Open() { --n; }
    } held{++self->open};
    co_await std::move(op);
  }

  static asio::awaitable<void> accept(std::shared_ptr<Impl> self) {
    while (!self->closed) {
      auto [ec, s] = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (self->closed || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of descriptors, for one: the open exchanges end within their
        // time limit and give theirs back.
        co_await net::sleep_for(0.05);
        continue;
      }
      if (self->open >= self->max_open) {
        boost::system::error_code ignored;
        s.close(ignored);
        continue;
      }
      self->exchanges.spawn(counted(self, self->serve(std::move(s))));
    }
  }
};

PortListener::PortListener(asio::any_io_executor ex, int port, Serve serve, std::size_t max_open) {
  try {
    impl_ = std::make_shared<Impl>(ex, port, std::move(serve), max_open);
  } catch (const boost::system::system_error& e) {
    throw std::system_error(std::error_code(e.code().value(), std::system_category()),
                            "cannot listen on 0.0.0.0:" + std::to_string(port));
  }
  impl_->loop = net::spawn(ex, Impl::accept(impl_));
}

PortListener::~PortListener() { close(); }

void PortListener::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->loop.cancel();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->exchanges.cancel_all();
}

asio::awaitable<void> PortListener::join() {
  std::shared_ptr<Impl> keep = impl_;
  co_await keep->loop.wait();
  co_await keep->exchanges.join();
}

std::unique_ptr<PortListener> open_responder(asio::any_io_executor ex, int port, TokenLookup lookup) {
  return std::make_unique<PortListener>(ex, port, [lookup = std::move(lookup)](tcp::socket s) {
    return answer_challenge(std::move(s), lookup);
  });
}

}  // namespace executor::certs
