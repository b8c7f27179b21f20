// The NATS branch of the order stream: the opening (INFO, CONNECT with the
// user JWT and the signed nonce, SUB, PING), cutting frames into protocol
// operations, and what a frame means for the account.
#include "executor/core/natskey.h"
#include "executor/sync/nats.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/websocket.h"
#include "executor/sync/sync.h"

namespace executor {

namespace nats {

namespace {

bool is_space(char c) { return SPACES.find(c) != std::string_view::npos; }

// The words of a line, split at runs of white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A message size: plain decimal digits, else 0. A size beyond `cap` is
// `cap`, so a huge number neither overflows nor moves the scan past the end.
std::size_t size_of(std::string_view word, std::size_t cap) {
  std::size_t n = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > cap) n = cap;
  }
  return n;
}

}  // namespace

std::optional<Op> Ops::next() {
  const std::size_t n = data_.size();
  while (i_ < n) {
    const std::size_t j = data_.find("\r\n", i_);
    std::string_view line = data_.substr(i_, j == std::string_view::npos ? n - i_ : j - i_);
    i_ = j == std::string_view::npos ? n : j + 2;
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    Op op{to_upper(w[0]), {}, {}};
    if ((op.op == "MSG" || op.op == "HMSG") && w.size() >= 4) {
      const std::size_t size = size_of(w.back(), n - i_);
      op.arg = w[1];
      op.payload = data_.substr(i_, size);
      // The payload and its CR LF; never past the end.
      i_ = n - i_ < size + 2 ? n : i_ + size + 2;
      return op;
    }
    line = trim_start_view(line);
    op.arg = trim_view(line.substr(w[0].size()));
    return op;
  }
  return std::nullopt;
}

}  // namespace nats

namespace {

constexpr std::string_view AUTH_ERRORS[] = {"authoriz", "authentic", "expired"};

// The server's INFO data from the opening's first messages; an empty map
// when none is INFO or its text is not JSON.
Json info_of(std::string text) {
  Json info = Json::object();
  std::string_view rest = trim_view(std::string_view(text).substr(4));
  rest = rest.substr(0, rest.find("\r\n"));
  try {
    info = loads(rest);
  } catch (const std::exception&) {
    // not JSON: go on without a nonce
  }
  return info;
}

std::string connect_line(const Json& settings, const std::string& sig) {
  Json o = Json::object();
  o["verbose"] = false;
  o["pedantic"] = false;
  o["lang"] = nats::LANG;
  o["version"] = "1";
  o["protocol"] = 1;
  o["headers"] = true;
  o["no_responders"] = true;
  o["jwt"] = reader::text_or_empty(reader::member(settings, "jwt"));
  if (!sig.empty()) o["sig"] = sig;
  return "CONNECT " + dumps(o) + "\r\n";
}

}  // namespace

boost::asio::awaitable<void> BookSync::_nats_open(net::WebSocket& ws, StreamSpec& spec) {
  const Json settings = spec.nats && spec.nats->is_object() ? *spec.nats : Json::object();
  Json info = Json::object();
  for (int i = 0; i < nats::INFO_MESSAGES; ++i) {
    net::WsMessage m = co_await ws.receive(nats::INFO_WAIT_S);
    if (m.binary) replace_invalid_utf8(m.data);
    if (m.data.starts_with("INFO")) {
      info = info_of(std::move(m.data));
      break;
    }
  }
  if (!info.is_object()) throw net::ConnectionError("the NATS server's INFO is not a JSON object");
  const Json* nonce_v = reader::member(info, "nonce");
  const std::string nonce = reader::blank(nonce_v) ? "" : reader::text(*nonce_v);
  std::string sig;
  if (!nonce.empty()) {
    if (spec.nats_seed.empty()) throw net::ConnectionError("the NATS server asks for a signed nonce, but this login has no user key");
    sig = nats::nats_sign(spec.nats_seed, nonce);
  }
  std::string frame = connect_line(settings, sig);
  int sid = 0;
  for (const Json& subject : reader::list_at(settings, "subjects"))
    frame += "SUB " + reader::text(subject) + " " + std::to_string(++sid) + "\r\n";
  frame += nats::PING;
  co_await ws.send_text(std::move(frame));
  spec.ping_text = std::string(nats::PING);
}

boost::asio::awaitable<std::string> BookSync::_nats_kind(std::string ref, const brokers::BrokerDriver& d,
                                                        net::WebSocket& ws, std::string raw) {
  std::string kind = "heartbeat";
  nats::Ops ops(raw);
  while (const auto op = ops.next()) {
    if (op->op == "PING") {
      auto answer = ws.send_text(std::string(nats::PONG));
      co_await std::move(answer);
    } else if (op->op == "-ERR") {
      std::string why(op->arg);
      replace_invalid_utf8(why);
      why = to_lower(why);
      for (const auto word : AUTH_ERRORS)
        if (why.find(word) != std::string::npos) co_return "auth_failed";
    } else if (op->op == "MSG" || op->op == "HMSG") {
      std::string subject(op->arg);
      replace_invalid_utf8(subject);
      kind = _count(ref, d.stream_event(std::vector<std::uint8_t>(op->payload.begin(), op->payload.end()), subject));
    }
  }
  co_return kind;
}

}  // namespace executor
