// A broker on loopback that answers the client's first packet with
// scripted bytes, then notes the first two bytes the client sends next.
#pragma once
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "executor/core/text.h"

namespace executor::test {

// Bytes from hexadecimal pairs separated by one space: "30 0A 00".
inline std::string bytes(std::string_view hex) {
  std::string out;
  // The step of three covers two digits and the separator: "30 0A 00" reads pairs at 0, 3 and 6
  // and gives bytes 48, 10 and 0. A lone last digit is dropped, and empty text gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) out += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
  return out;
}

class ScriptedBroker {
 public:
  // Port 0 lets the system pick a free port, so a test must ask port() for the address to dial.
  explicit ScriptedBroker(boost::asio::io_context& io) : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }
  boost::asio::awaitable<void> serve(std::string reply) {
    auto sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    std::string head(2, '\0');
    co_await boost::asio::async_read(sock, boost::asio::buffer(head), boost::asio::use_awaitable);
    // The second byte is the count of bytes that follow. The cast keeps a count of 128 or more
    // from turning negative before it becomes a size.
    std::string rest(static_cast<unsigned char>(head[1]), '\0');
    co_await boost::asio::async_read(sock, boost::asio::buffer(rest), boost::asio::use_awaitable);
    received = head + rest;
    co_await boost::asio::async_write(sock, boost::asio::buffer(reply), boost::asio::use_awaitable);
    boost::system::error_code ec;
    std::string after(2, '\0');
    // A client that closes instead of answering sets `ec`, so serve() still ends normally and
    // `received_after` stays empty.
    co_await boost::asio::async_read(sock, boost::asio::buffer(after), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) received_after = after;
  }
  std::string received;
  std::string received_after;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace executor::test
