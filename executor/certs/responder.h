// The HTTP-01 challenge responder: a listener of its own on all IPv4
// interfaces that answers the CA's GETs of published tokens and nothing
// else, one request per connection.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace executor::certs {

// The key authorization published for a token, or nothing.
using TokenLookup = std::function<std::optional<std::string>(const std::string& token)>;

// A TCP listener on 0.0.0.0:`port` (address reuse on, as a restarted
// listener needs); `serve` runs for every accepted connection until close().
class PortListener {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  // Throws std::system_error when the port cannot be opened.
  PortListener(boost::asio::any_io_executor ex, int port, Serve serve);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  // Stops accepting and cancels the open exchanges; never waits.
  void close();
  // Waits until the accept loop and every exchange have ended.
  boost::asio::awaitable<void> join();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One exchange of the responder: the request line and headers, each line
// within `line_timeout_s`, then the 200 with the key authorization for a GET
// of a published token, else the 404; a stalled, over-long or reset request
// is closed without an answer.
boost::asio::awaitable<void> answer_challenge(boost::asio::ip::tcp::socket socket, TokenLookup lookup,
                                              double line_timeout_s = 5.0);

// A listener on the port that answers challenges.
std::unique_ptr<PortListener> open_responder(boost::asio::any_io_executor ex, int port, TokenLookup lookup);

}  // namespace executor::certs
