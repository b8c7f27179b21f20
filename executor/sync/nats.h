// The NATS client protocol as the order streams need it: cutting received
// data into protocol operations. The opening and the answers to the server
// are BookSync's (the NATS branch of the stream).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace executor::nats {

// One protocol operation; the views point into the data being cut.
struct Op {
  std::string op;         // the line's first word in upper case: "MSG", "PING", "-ERR" ...
  std::string_view arg;   // MSG/HMSG: the subject; else the rest of the line, trimmed
  std::string_view payload;  // MSG/HMSG: the message bytes (HMSG: headers and body); else empty
};

// The operations of one received frame, in order, one per next(). Nothing
// carries over between frames: a payload cut short by the end of the data
// is produced as far as it goes and ends the scan.
class Ops {
 public:
  explicit Ops(std::string_view data) : data_(data) {}
  std::optional<Op> next();

 private:
  std::string_view data_;
  std::size_t i_ = 0;
};

inline Ops _nats_ops(std::string_view data) { return Ops(data); }

inline constexpr std::string_view PING = "PING\r\n";
inline constexpr std::string_view PONG = "PONG\r\n";
// The client-language tag sent in CONNECT.
inline constexpr std::string_view LANG = "cpp";
// How long the opening waits for each of the server's first messages.
inline constexpr double INFO_WAIT_S = 10.0;
inline constexpr int INFO_MESSAGES = 3;

}  // namespace executor::nats
