// The HTTP-01 challenge responder: a listener of its own on all IPv4
// interfaces that answers the CA's GETs of published tokens and nothing
// else, one request per connection.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace executor::certs {

// The key authorization published for a token, or nothing.
using TokenLookup = std::function<std::optional<std::string>(const std::string& token)>;

// The CA checks a challenge from a handful of places at once; a few dozen
// open exchanges leave room for that and keep a flood of slow connections
// from taking the descriptors the web server needs.
inline constexpr std::size_t MAX_EXCHANGES = 32;
// A whole challenge request, from the connection to its last header: the
// CA sends it in one piece.
inline constexpr double REQUEST_TIMEOUT_S = 5.0;

// A TCP listener on 0.0.0.0:`port` (address reuse on, as a restarted
// listener needs); `serve` runs for every accepted connection until close().
// Connections past `max_open` exchanges at once are closed unanswered; a
// failed accept (no descriptor left) waits a moment and goes on.
class PortListener {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  // Throws std::system_error when the port cannot be opened.
  PortListener(boost::asio::any_io_executor ex, int port, Serve serve, std::size_t max_open = MAX_EXCHANGES);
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

// One exchange of the responder: the request line and headers, all within
// `timeout_s`, then the 200 with the key authorization for a GET of a
// published token, else the 404; a stalled, over-long or reset request is
// closed without an answer.
boost::asio::awaitable<void> answer_challenge(boost::asio::ip::tcp::socket socket, TokenLookup lookup,
                                              double timeout_s = REQUEST_TIMEOUT_S);

// A listener on the port that answers challenges.
std::unique_ptr<PortListener> open_responder(boost::asio::any_io_executor ex, int port, TokenLookup lookup);

}  // namespace executor::certs
