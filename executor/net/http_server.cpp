#include "executor/net/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>

#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/admission.h"
#include "executor/net/loop.h"

namespace executor::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// HTTP's optional white space around header values and cookie parts.
constexpr std::string_view HTTP_BLANKS = " \t";

// Lenient like the usual URL libraries: a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}


// What RFC 6265 allows inside a cookie value (no quotes, commas, semicolons,
// backslashes, spaces or control characters).
bool is_cookie_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

void check_header(std::string_view name, std::string_view value) {
  if (!is_http_token(name)) throw std::invalid_argument("A header name is empty or has characters a header cannot carry.");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument("The value of the header " + std::string(name) + " has a line break in it.");
}

std::string client_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Malformed requests, as opposed to the connection ending or timing out.
bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown reason";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- RequestContext, HttpRequest -------------------------------------------

std::string RequestContext::get(std::string_view key, std::string_view fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string(fallback) : it->second;
}

void RequestContext::set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Calls `take(name, value)` for each cookie of the Cookie headers in the
// order sent, until it gives true.
template <typename Take>
void each_cookie(const Headers& headers, Take&& take) {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view chunk = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = chunk.find('=');
      const bool has_eq = eq != std::string_view::npos;
      std::string_view key = has_eq ? trim_view(chunk.substr(0, eq), HTTP_BLANKS) : std::string_view();
      std::string_view val = trim_view(has_eq ? chunk.substr(eq + 1) : chunk, HTTP_BLANKS);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if ((!key.empty() || !val.empty()) && take(key, val)) return;
    }
  }
}

}  // namespace

std::map<std::string, std::string, std::less<>> HttpRequest::cookies() const {
  std::map<std::string, std::string, std::less<>> out;
  each_cookie(headers, [&](std::string_view key, std::string_view val) {
    out.emplace(std::string(key), std::string(val));
    return false;
  });
  return out;
}

// The first of that name wins, as in cookies(); asked on every request (the
// session), so without building the whole map.
std::optional<std::string> HttpRequest::cookie(std::string_view name) const {
  std::optional<std::string> found;
  each_cookie(headers, [&](std::string_view key, std::string_view val) {
    if (key != name) return false;
    found.emplace(val);
    return true;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(percent_decode(key, true), percent_decode(val, true));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HttpRequest::query_params() const { return form_pairs(query); }

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  for (auto& [k, v] : query_params()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string HttpRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

Json HttpRequest::json() const { return loads(body); }

// ---- Cookie, HttpResponse ---------------------------------------------------

std::string Cookie::header_value() const {
  if (!is_http_token(name)) throw std::invalid_argument("A cookie name is empty or has characters a cookie cannot carry.");
  if (!is_cookie_value(value) || !is_cookie_value(path) || !is_cookie_value(domain) || !is_http_token(same_site.empty() ? "x" : same_site))
    throw std::invalid_argument("The cookie " + name + " has characters a cookie cannot carry.");
  std::string out = name + "=" + value;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (http_only) out += "; HttpOnly";
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  if (!path.empty()) out += "; Path=" + path;
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  if (secure) out += "; Secure";
  return out;
}

HttpResponse HttpResponse::bytes(std::string body, std::string_view media_type, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  std::string type(media_type);
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  r.set_header("Content-Type", type);
  return r;
}

HttpResponse HttpResponse::json(const Json& value, int status) {
  return bytes(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json", status);
}

HttpResponse HttpResponse::text(std::string body, int status, std::string_view media_type) {
  return bytes(std::move(body), media_type, status);
}

HttpResponse HttpResponse::html(std::string body, int status) { return bytes(std::move(body), "text/html", status); }

HttpResponse HttpResponse::redirect(std::string_view location, int status) {
  HttpResponse r;
  r.status = status;
  r.set_header("Location", location);
  return r;
}

namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || !std::filesystem::is_regular_file(path, ec))
    throw std::runtime_error("The file " + platform::path_utf8(path.filename()) + " cannot be read.");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("The file " + platform::path_utf8(path.filename()) + " cannot be read.");
  return std::move(ss).str();
}

// The one copy of each file answered with shared_file: an answer that is
// slow to go out holds a reference, not bytes of its own, so a thousand
// readers of the page's script cost one copy. A copy is read again when the
// file's time or size differs from the one it was read at; answers still
// going out keep the copy they began with.
class FileCopies {
 public:
  static FileCopies& shared() {
    static FileCopies copies;
    return copies;
  }

  std::shared_ptr<const std::string> get(const std::filesystem::path& path) {
    std::error_code ec;
    const auto at = std::filesystem::last_write_time(path, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(path, ec);
    std::lock_guard lock(mutex_);
    auto it = copies_.find(path);
    if (!ec && it != copies_.end() && it->second.at == at && it->second.size == size) return it->second.bytes;
    if (it != copies_.end()) copies_.erase(it);
    auto bytes = std::make_shared<const std::string>(read_whole(path));
    if (!ec) copies_.emplace(path, Copy{at, size, bytes});
    return bytes;
  }

 private:
  struct Copy {
    std::filesystem::file_time_type at;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> bytes;
  };
  // Answers may be made on more than one loop's thread.
  std::mutex mutex_;
  std::map<std::filesystem::path, Copy> copies_;
};

HttpResponse file_answer(const std::filesystem::path& path, std::string_view media_type, const Headers& extra) {
  auto r = HttpResponse::bytes("", media_type.empty() ? guess_media_type(path) : std::string(media_type));
  for (const auto& [k, v] : extra) r.set_header(k, v);
  return r;
}

}  // namespace

HttpResponse HttpResponse::file(const std::filesystem::path& path, std::string_view media_type, const Headers& extra) {
  std::string bytes = read_whole(path);
  auto r = file_answer(path, media_type, extra);
  r.body = std::move(bytes);
  return r;
}

HttpResponse HttpResponse::shared_file(const std::filesystem::path& path, std::string_view media_type,
                                       const Headers& extra) {
  auto bytes = FileCopies::shared().get(path);
  auto r = file_answer(path, media_type, extra);
  r.shared_body = std::move(bytes);
  return r;
}

void HttpResponse::replace_body(std::string text) {
  body = std::move(text);
  shared_body.reset();
}

HttpResponse HttpResponse::error(const HttpError& e) {
  Json body{{"detail", e.detail()}};
  if (e.members.is_object())
    for (const auto& [k, v] : e.members.items())
      if (!body.contains(k)) body[k] = v;
  auto r = json(body, e.status());
  for (const auto& [k, v] : e.headers) r.set_header(k, v);
  return r;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

void HttpResponse::set_header(std::string_view name, std::string_view value) {
  check_header(name, value);
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(name, value);
}

void HttpResponse::add_header(std::string_view name, std::string_view value) {
  check_header(name, value);
  headers.emplace_back(name, value);
}

void HttpResponse::set_cookie(const Cookie& cookie) { add_header("Set-Cookie", cookie.header_value()); }

void HttpResponse::delete_cookie(std::string_view name, std::string_view path) {
  Cookie c;
  c.name = std::string(name);
  c.max_age = 0;
  c.path = std::string(path);
  add_header("Set-Cookie", c.header_value() + "; expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

std::string guess_media_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},     {".htm", "text/html"},          {".js", "application/javascript"},
      {".mjs", "application/javascript"}, {".css", "text/css"},   {".json", "application/json"},
      {".png", "image/png"},      {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},      {".svg", "image/svg+xml"},      {".ico", "image/x-icon"},
      {".txt", "text/plain"},     {".csv", "text/csv"},           {".woff2", "font/woff2"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"},   {".gz", "application/gzip"}};
  auto it = types.find(to_lower(platform::path_utf8(path.extension())));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// ---- ServerTls --------------------------------------------------------------

struct ServerTls::Context {
  ssl::context ssl{ssl::context::tls_server};
};

namespace {

constexpr const char* TLS12_SUITES = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

std::shared_ptr<ServerTls::Context> load_context(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto ctx = std::make_shared<ServerTls::Context>();
  SSL_CTX* native = ctx->ssl.native_handle();
  ERR_clear_error();
  ctx->ssl.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  auto fail = [&](const std::string& what) {
    throw std::runtime_error("The TLS " + what + " could not be loaded (" + openssl_reason() + ").");
  };
  // TLS 1.2 with forward secrecy and authenticated encryption only; every
  // TLS 1.3 suite is of that kind already. The CBC suites' padding has been
  // the door of attack after attack.
  if (SSL_CTX_set_cipher_list(native, TLS12_SUITES) != 1) fail("cipher list");
  // Read here and handed over from memory: OpenSSL's own file calls take
  // the system's narrow names on Windows, which cannot hold every folder's.
  auto load = [](const std::filesystem::path& p, const std::string& what, auto&& use) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream pem;
    if (in) pem << in.rdbuf();
    if (!in || in.bad())
      throw std::runtime_error("The TLS " + what + " could not be loaded (the file cannot be read).");
    boost::system::error_code ec;
    use(pem.str(), ec);
    if (ec) throw std::runtime_error("The TLS " + what + " could not be loaded (" + ec.message() + ").");
  };
  load(cert, "certificate " + platform::path_utf8(cert.filename()),
       [&](const std::string& pem, auto& ec) { ctx->ssl.use_certificate_chain(boost::asio::buffer(pem), ec); });
  load(key, "key " + platform::path_utf8(key.filename()), [&](const std::string& pem, auto& ec) {
    ctx->ssl.use_private_key(boost::asio::buffer(pem), ssl::context::pem, ec);
  });
  if (SSL_CTX_check_private_key(native) != 1) fail("key, which does not match the certificate,");
  return ctx;
}

}  // namespace

ServerTls::ServerTls(const std::filesystem::path& cert_chain_file, const std::filesystem::path& key_file)
    : current_(load_context(cert_chain_file, key_file)) {}

ServerTls::~ServerTls() = default;

void ServerTls::load(const std::filesystem::path& cert_chain_file, const std::filesystem::path& key_file) {
  current_ = load_context(cert_chain_file, key_file);
}

// ---- HttpServer -------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("executor.http"); }

struct Peer {
  std::string address;
  uint16_t port = 0;
};

// A connection as the server keeps it: the slots' record, and the signal
// that cancels its task (what Conn::cancel emits).
struct ServedConn : Conn {
  asio::cancellation_signal signal;
};

// Whether no byte of a next request waits in the connection, below what
// the session has read: none in the socket, nor held by the TLS layer.
bool nothing_waiting(beast::tcp_stream& stream) {
  error_code ec;
  return stream.socket().available(ec) == 0 && !ec;
}

bool nothing_waiting(beast::ssl_stream<beast::tcp_stream>& stream) {
  SSL* ssl = stream.native_handle();
  return nothing_waiting(beast::get_lowest_layer(stream)) && SSL_has_pending(ssl) == 0 &&
         BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
}

using Parser = http::request_parser<http::string_body>;

HttpRequest request_head(const Parser& parser, const Peer& peer, bool secure) {
  const auto& msg = parser.get();
  HttpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.client = peer.address;
  req.client_port = peer.port;
  req.secure = secure;
  if (!parser.chunked()) req.declared_length = static_cast<size_t>(parser.content_length().value_or(0));
  return req;
}

bool wants_close(const HttpResponse& res) {
  auto c = res.header("Connection");
  return c && iequals(trim_view(*c, HTTP_BLANKS), "close");
}

// The head of an answer as it goes on the wire, written into `out` (a
// connection's own buffer, kept from answer to answer): the status line, the
// answer's headers in their order, then the connection's and the length's.
// Written here rather than through a message object and its serializer,
// which copy every header once more and walk the result in many pieces.
void write_head(std::string& out, const HttpResponse& res, unsigned version, bool keep) {
  const auto status = static_cast<http::status>(res.status);
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  const auto reason = http::obsolete_reason(status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (iequals(k, "Connection") || iequals(k, "Content-Length")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  out += std::to_string(res.content().size());
  out += "\r\n\r\n";
}

// The most a TLS record carries.
constexpr size_t TLS_RECORD = 16 * 1024;

// Writes the buffers whole, each piece with the deadline the pace gives
// what has gone so far: a client that stops reading is given up (the stream
// closes the socket) once the pace has passed, not at the read time-out.
// The TLS stream writes only the first buffer of a sequence each time,
// which the consumed sequence drops once it has gone.
template <typename Stream, typename Buffers>
awaitable<bool> paced_write(Stream& stream, const Buffers& buffers, const Pace& pace) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::buffers_suffix<Buffers> rest(buffers);
  size_t sent = 0;
  while (beast::buffer_bytes(rest) > 0) {
    lowest.expires_at(pace.deadline(sent));
    auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
    if (ec || n == 0) co_return false;
    rest.consume(n);
    sent += n;
  }
  co_return true;
}

// `head_text` is the connection's buffer for the answer's head.
template <typename Stream>
awaitable<bool> write_response(Stream& stream, HttpResponse& res, unsigned version, bool keep, bool head,
                               std::string& head_text, const Pace& pace) {
  write_head(head_text, res, version, keep);
  const std::string_view body = head ? std::string_view() : res.content();
  // A small answer over TLS goes as one record, not a head's and a body's.
  if (!std::is_same_v<Stream, beast::tcp_stream> && !body.empty() && head_text.size() + body.size() <= TLS_RECORD) {
    head_text += body;
    co_return co_await paced_write(stream, std::array<asio::const_buffer, 1>{asio::buffer(head_text)}, pace);
  }
  co_return co_await paced_write(stream, std::array<asio::const_buffer, 2>{asio::buffer(head_text), asio::buffer(body)},
                                 pace);
}

// A plain answer for a request that could not be parsed; the connection
// closes after it.
template <typename Stream>
awaitable<void> write_plain_error(Stream& stream, int status, std::string text, const ServerOptions& opt) {
  auto res = HttpResponse::text(std::move(text), status);
  std::string head_text;
  co_await write_response(stream, res, 11, false, false, head_text, answer_pace(opt));
}

// What a closing connection still reads of its client, and for how long.
constexpr size_t DRAIN_BYTES = 4u << 20;
constexpr auto DRAIN_TIME = std::chrono::seconds(2);

// Sends FIN, then reads what the client still sends (up to a limit, until
// `until`) so that unread request bytes don't turn the close into a reset
// that could destroy the answer before the client has read it.
awaitable<void> drain_and_close(beast::tcp_stream& stream, std::chrono::steady_clock::time_point until) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_at(until);
  std::array<char, 16384> sink;
  for (size_t drained = 0; !ec && drained < DRAIN_BYTES;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    ec = rec;
    drained += n;
  }
  stream.socket().close(ec);
}

awaitable<void> close_stream(beast::tcp_stream& stream) {
  co_await drain_and_close(stream, std::chrono::steady_clock::now() + DRAIN_TIME);
}

// Over TLS the same, after the close_notify each way: a client still
// sending a body the answer refused gets no close_notify back, and its
// bytes, read as they are, keep the close from resetting the answer away.
awaitable<void> close_stream(beast::ssl_stream<beast::tcp_stream>& stream) {
  const auto until = std::chrono::steady_clock::now() + DRAIN_TIME;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_at(until);
  co_await stream.async_shutdown(use_tuple);
  co_await drain_and_close(lowest, until);
}

std::string refusal_text(int status, std::string_view detail) {
  const std::string body = R"({"detail": ")" + std::string(detail) + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + (status == 429 ? " Too Many Requests" : " Service Unavailable") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
}

// Answers a connection over the caps and closes it, without waiting: what the
// client already sent is read first, so the close does not reset the answer.
void refuse(tcp::socket& sock, int status, std::string_view detail) {
  error_code ec;
  sock.non_blocking(true, ec);
  std::array<char, 4096> sink;
  while (!ec && sock.available(ec) > 0 && !ec) sock.read_some(asio::buffer(sink), ec);
  const std::string reply = refusal_text(status, detail);
  ec.clear();
  asio::write(sock, asio::buffer(reply), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::any_io_executor e, ServerOptions o)
      : ex(std::move(e)), opt(std::move(o)), wake(ex, asio::steady_timer::time_point::max()), slots(opt) {}

  asio::any_io_executor ex;
  ServerOptions opt;
  Router router;
  std::vector<Middleware> middleware;
  std::vector<HeadCheck> heads;  // every request's, before its route's
  std::vector<Hook> startup, shutdown;
  std::vector<std::function<void()>> stopping;
  bool stopping_ran = false;
  std::shared_ptr<ServerTls> tls;
  std::optional<tcp::acceptor> acceptor;
  int bound_port = 0;
  bool serving = false;
  bool draining = false;
  std::atomic<bool> stop_flag{false};
  asio::steady_timer wake;  // cancelled on stop and whenever a connection ends
  Admission slots;  // the open connections and their caps
  std::map<uint64_t, std::shared_ptr<Conn>> refusing;  // refusals waiting for their TLS handshake
  uint64_t next_refusal = 0;
  RareWarning accept_warning;

  struct Dispatch {
    Impl* server = nullptr;
    Router::Match match;
    bool too_large = false;
    std::optional<HttpResponse> early;  // a head check's answer from the head alone
    std::exception_ptr early_failure;   // or what a head check raised, raised again inside the middleware
    bool from_head() const { return early || early_failure; }
  };

  // Connections taken from the listening queue in one go (take_waiting).
  static constexpr int ACCEPTS_A_TURN = 64;

  void listen();
  awaitable<void> serve();
  awaitable<void> accept_loop();
  void take(tcp::socket sock);
  void take_waiting();
  awaitable<void> drain();
  void on_stop();
  // Answers a connection over the caps and closes it.
  void refuse_connection(tcp::socket& sock, const Refusal& refusal);
  static awaitable<void> refuse_over_tls(std::shared_ptr<Impl> self, tcp::socket sock, std::shared_ptr<Conn> conn,
                                         std::string reply);
  void start_connection(tcp::socket sock, std::string client);
  static awaitable<void> connection(std::shared_ptr<Impl> self, tcp::socket sock, std::shared_ptr<Conn> conn);
  template <typename Stream>
  awaitable<void> session(Stream& stream, Conn& conn, const Peer& peer, bool secure);
  template <typename Stream>
  awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buf, Parser& parser, size_t limit, double within_s);
  awaitable<HttpResponse> respond(HttpRequest& req, const Dispatch& d);
  awaitable<HttpResponse> chain(HttpRequest& req, size_t index, const Dispatch& d);
  awaitable<HttpResponse> endpoint(HttpRequest& req, const Dispatch& d);
  void head_answer(HttpRequest& req, Dispatch& d);
  size_t body_limit(const Router::Match& m) const {
    return m.kind == Router::Match::Found && m.route->limits.max_body ? *m.route->limits.max_body : opt.max_body;
  }
};

void HttpServer::Impl::listen() {
  if (acceptor) return;
  try {
    tcp::resolver resolver(ex);
    auto results = resolver.resolve(opt.host, std::to_string(opt.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint ep = results.begin()->endpoint();
    tcp::acceptor a(ex);
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind(ep);
    a.listen(opt.backlog);
    // For take_waiting's accepts, which must not wait when the queue is empty.
    a.non_blocking(true);
    bound_port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    slots.fix_total();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("Cannot listen on " + opt.host + " port " + std::to_string(opt.port) + " (" +
                             e.code().message() + ").");
  }
}

awaitable<void> HttpServer::Impl::serve() {
  if (serving) throw std::logic_error("The server is already serving.");
  serving = true;
  listen();
  try {
    for (auto& hook : startup) co_await hook();
  } catch (...) {
    error_code ec;
    acceptor->close(ec);
    throw;
  }
  if (!stop_flag) co_await accept_loop();
  error_code ec;
  acceptor->close(ec);
  co_await drain();
  std::exception_ptr first;
  for (auto& hook : shutdown) {
    try {
      co_await hook();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

awaitable<void> HttpServer::Impl::accept_loop() {
  while (!stop_flag) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (stop_flag) break;
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, for one: give the open connections a moment.
      accept_warning.warn("accept failed: {}", ec.message());
      co_await sleep_for(0.05);
      continue;
    }
    take(std::move(sock));
    take_waiting();
  }
}

void HttpServer::Impl::take(tcp::socket sock) {
  error_code ec;
  const auto peer = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  std::string client = client_address(peer.address());
  if (const auto refusal = slots.admit(client)) return refuse_connection(sock, *refusal);
  start_connection(std::move(sock), std::move(client));
}

// Each accept's answer resumes the loop above in the loop's next turn, and
// while a burst of work keeps the loop busy a turn is a share of that work:
// taken one a turn, a connection would wait behind every one queued before
// it. So the queue is emptied at once, up to a handful per turn.
void HttpServer::Impl::take_waiting() {
  error_code ec;
  for (int i = 0; i < ACCEPTS_A_TURN && !stop_flag; ++i) {
    tcp::socket sock(ex);
    acceptor->accept(sock, ec);
    if (ec) return;  // none left (would block); any other fault the next async accept meets
    take(std::move(sock));
  }
}

// A TLS client reads plain text as a broken handshake: its refusal goes out
// over TLS, in a slot of its own with the handshake's deadline, or, when
// those slots are full too, the connection is closed without a word.
void HttpServer::Impl::refuse_connection(tcp::socket& sock, const Refusal& refusal) {
  if (!tls) return refuse(sock, refusal.status, refusal.detail);
  error_code ec;
  if (refusing.size() >= opt.max_refusing) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    return;
  }
  auto conn = std::make_shared<Conn>();
  const uint64_t id = next_refusal++;
  refusing.emplace(id, conn);
  std::string reply = refusal_text(refusal.status, refusal.detail);
  asio::co_spawn(ex, refuse_over_tls(shared_from_this(), std::move(sock), conn, std::move(reply)),
                 [self = shared_from_this(), id](std::exception_ptr) {
                   self->refusing.erase(id);
                   if (self->draining) self->wake.cancel();
                 });
}

awaitable<void> HttpServer::Impl::refuse_over_tls(std::shared_ptr<Impl> self, tcp::socket sock,
                                                  std::shared_ptr<Conn> conn, std::string reply) {
  if (self->draining) co_return;  // stopping before it began: the socket just closes
  auto ctx = self->tls->current();
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx->ssl);
  auto& lowest = beast::get_lowest_layer(stream);
  CloseHook hook(*conn, [&lowest] {
    error_code ignored;
    lowest.socket().close(ignored);
  });
  lowest.expires_after(seconds_to_duration(self->opt.handshake_timeout_s));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  // The request, when it comes at once, is taken first: closing on unread
  // bytes would reset the answer away.
  lowest.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> sink;
  co_await stream.async_read_some(asio::buffer(sink), use_tuple);
  lowest.expires_after(std::chrono::seconds(2));
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
  if (!wec) co_await close_stream(stream);
}

awaitable<void> HttpServer::Impl::drain() {
  draining = true;
  const auto& conns = slots.open();
  for (auto& [id, c] : conns) {
    if (c->idle && c->close) c->close();
  }
  for (auto& [id, c] : refusing)
    if (c->close) c->close();
  while (!refusing.empty()) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
  }
  auto deadline = std::chrono::steady_clock::now() + seconds_to_duration(opt.graceful_s);
  while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
    wake.expires_at(deadline);
    co_await wake.async_wait(use_tuple);
  }
  if (conns.empty()) co_return;
  LOG_WARN(logger(), "stopping: {} connection(s) still busy, closing them", conns.size());
  for (auto& [id, c] : conns) {
    c->cancel();
    if (c->close) c->close();
  }
  while (!conns.empty()) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
  }
}

void HttpServer::Impl::on_stop() {
  error_code ec;
  if (acceptor) acceptor->cancel(ec);
  wake.cancel();
  if (std::exchange(stopping_ran, true)) return;
  for (auto& hook : stopping) hook();
}

void HttpServer::Impl::start_connection(tcp::socket sock, std::string client) {
  auto conn = std::make_shared<ServedConn>();
  conn->cancel = [&signal = conn->signal] { signal.emit(asio::cancellation_type::terminal); };
  const uint64_t id = slots.enter(conn, client);
  asio::co_spawn(ex, connection(shared_from_this(), std::move(sock), conn),
                 asio::bind_cancellation_slot(conn->signal.slot(), [self = shared_from_this(), id,
                                                                    client = std::move(client)](std::exception_ptr e) {
                   self->slots.leave(id, client);
                   if (self->draining) self->wake.cancel();
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     logger()->debug("connection ended: {}", ex.what());
                   } catch (...) {
                   }
                 }));
}

awaitable<void> HttpServer::Impl::connection(std::shared_ptr<Impl> self, tcp::socket sock, std::shared_ptr<Conn> conn) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  Peer peer{client_address(ep.address()), ep.port()};
  if (!self->tls) {
    beast::tcp_stream stream(std::move(sock));
    CloseHook hook(*conn, [&stream] {
      error_code ignored;
      stream.socket().close(ignored);
    });
    co_await self->session(stream, *conn, peer, false);
    co_await close_stream(stream);
    co_return;
  }
  auto ctx = self->tls->current();  // kept for the life of the connection
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx->ssl);
  CloseHook hook(*conn, [&stream] {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  });
  beast::get_lowest_layer(stream).expires_after(seconds_to_duration(self->opt.handshake_timeout_s));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return;
  co_await self->session(stream, *conn, peer, true);
  co_await close_stream(stream);
}

template <typename Stream>
awaitable<void> HttpServer::Impl::session(Stream& stream, Conn& conn, const Peer& peer, bool secure) {
  beast::flat_buffer buf;
  std::string head_text;
  auto& lowest = beast::get_lowest_layer(stream);
  const Parser* reading = nullptr;  // the request being read, which may have parsed bytes of it
  GiveWayHook give_way(conn, [&conn, &buf, &reading, &stream, &lowest] {
    if (!conn.answered || !conn.idle) return false;
    if (buf.size() > 0 || (reading && reading->got_some()) || !nothing_waiting(stream)) {
      conn.idle = false;  // a request is arriving
      return false;
    }
    conn.leaving = true;
    lowest.cancel();  // the wait ends with an error, and the connection closes as any does
    return true;
  });
  while (!stop_flag && !conn.leaving) {
    conn.idle = buf.size() == 0;
    conn.idle_since = std::chrono::steady_clock::now();
    lowest.expires_after(seconds_to_duration(opt.keep_alive_s));
    Parser parser;
    reading = &parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header));
    parser.body_limit(boost::none);  // checked per route once the head is known
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use_tuple);
    conn.idle = false;
    if (ec == http::error::header_limit) co_return co_await write_plain_error(stream, 431, "Request Header Fields Too Large", opt);
    if (is_parse_error(ec)) co_return co_await write_plain_error(stream, 400, "Bad Request", opt);
    if (ec) co_return;

    HttpRequest req = request_head(parser, peer, secure);
    Dispatch d;
    d.server = this;
    d.match = router.match(req.method, req.path);
    size_t limit = body_limit(d.match);
    auto declared = parser.content_length();
    d.too_large = declared && *declared > limit;
    if (!d.too_large) head_answer(req, d);
    if (!d.too_large && !d.from_head() && !parser.is_done()) {
      const double within_s = std::min(req.body_within_s.value_or(opt.read_timeout_s), opt.read_timeout_s);
      bool ok = co_await read_body(stream, buf, parser, limit, within_s);
      if (!ok) co_return;
      d.too_large = !parser.is_done();
    }
    if (d.too_large)
      req.over_limit = declared ? *declared : parser.get().body().size() + buf.size();
    else if (!d.from_head())
      req.body = std::move(parser.get().body());
    // A body that arrived whole with its head is dropped unparsed, so an
    // early answer need not end the connection.
    const bool dropped = d.from_head() && !parser.is_done() && declared && *declared <= buf.size();
    if (dropped) buf.consume(static_cast<size_t>(*declared));
    const bool unread = d.too_large || (!parser.is_done() && !dropped);
    bool head = req.method == "HEAD";
    HttpResponse res = co_await respond(req, d);
    // A request that came as its connection gave way is answered, the last on it.
    bool keep = !unread && parser.keep_alive() && !stop_flag && !conn.leaving && !wants_close(res);
    bool written = co_await write_response(stream, res, parser.get().version(), keep, head, head_text, answer_pace(opt));
    if (!written || !keep) co_return;
    conn.answered = true;
  }
}

// Reads the body; false when the connection is unusable. A chunked body that
// grows past `limit` stops the read and leaves the parser unfinished. Each
// piece that arrives moves the deadline on by its share of the pace, so a
// body sent too slowly ends its connection (the stream closes the socket)
// well before the read time-out.
template <typename Stream>
awaitable<bool> HttpServer::Impl::read_body(Stream& stream, beast::flat_buffer& buf, Parser& parser, size_t limit,
                                            double within_s) {
  auto& lowest = beast::get_lowest_layer(stream);
  auto expect = parser.get()[http::field::expect];
  if (iequals(expect, "100-continue")) {
    lowest.expires_after(seconds_to_duration(within_s));
    http::response<http::empty_body> cont{http::status::continue_, 11};
    auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
    if (cec) co_return false;
  }
  parser.body_limit(limit);
  const Pace pace(opt.body_grace_s, opt.body_min_rate, within_s);
  size_t got = 0;
  while (!parser.is_done()) {
    lowest.expires_at(pace.deadline(got));
    auto [ec, n] = co_await http::async_read_some(stream, buf, parser, use_tuple);
    if (ec == http::error::body_limit) co_return true;
    if (is_parse_error(ec)) {
      co_await write_plain_error(stream, 400, "Bad Request", opt);
      co_return false;
    }
    if (ec) co_return false;
    got += n;
  }
  co_return true;
}

namespace {

// The answer to a failure escaping a handler, middleware or head check:
// HttpError's own, else a logged 500.
HttpResponse failure_answer(const HttpRequest& req, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    return HttpResponse::error(e);
  } catch (const std::exception& e) {
    LOG_ERROR_EXC(logger(), e, "{} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    LOG_ERROR(logger(), "{} {} failed with an unknown error", req.method, req.path);
  }
  return HttpResponse::text("Internal Server Error", 500);
}

}  // namespace

awaitable<HttpResponse> HttpServer::Impl::respond(HttpRequest& req, const Dispatch& d) {
  std::exception_ptr failure;
  try {
    co_return co_await chain(req, 0, d);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_answer(req, failure);
}

void HttpServer::Impl::head_answer(HttpRequest& req, Dispatch& d) {
  const bool found = d.match.kind == Router::Match::Found;
  if (found) req.params = d.match.params;
  try {
    for (const HeadCheck& check : heads)
      if ((d.early = check(req))) return;
    if (found && d.match.route->target.head) d.early = d.match.route->target.head(req);
  } catch (...) {
    d.early_failure = std::current_exception();
  }
}

awaitable<HttpResponse> HttpServer::Impl::chain(HttpRequest& req, size_t index, const Dispatch& d) {
  if (index < middleware.size()) {
    // Two words, which std::function holds without an allocation of its own.
    Next next = [&d, index](HttpRequest& r) { return d.server->chain(r, index + 1, d); };
    co_return co_await middleware[index](req, std::move(next));
  }
  co_return co_await endpoint(req, d);
}

awaitable<HttpResponse> HttpServer::Impl::endpoint(HttpRequest& req, const Dispatch& d) {
  using M = Router::Match;
  // A head check's word comes first: the server's run for unmatched paths too.
  if (d.early) co_return *d.early;
  try {
    if (d.early_failure) std::rethrow_exception(d.early_failure);
  } catch (const HttpError& e) {
    co_return HttpResponse::error(e);
  }
  if (d.match.kind == M::NotFound) co_return HttpResponse::json(Json{{"detail", "Not Found"}}, 404);
  if (d.match.kind == M::MethodNotAllowed) {
    auto res = HttpResponse::json(Json{{"detail", "Method Not Allowed"}}, 405);
    res.set_header("Allow", d.match.allow());
    co_return res;
  }
  const RouteLimits& limits = d.match.route->limits;
  if (d.too_large && !limits.handler_answers_too_large)
    co_return HttpResponse::error(HttpError(413, limits.too_large_detail));
  req.params = d.match.params;
  try {
    co_return co_await d.match.route->target.handler(req);
  } catch (const HttpError& e) {
    co_return HttpResponse::error(e);
  }
}

// ---- HttpServer facade ------------------------------------------------------

HttpServer::HttpServer(asio::any_io_executor ex, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

HttpServer::~HttpServer() {
  error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
}

Router& HttpServer::router() { return impl_->router; }

void HttpServer::route(std::vector<std::string> methods, std::string_view pattern, Handler handler, RouteLimits limits,
                       HeadCheck head) {
  impl_->router.add(std::move(methods), pattern, Endpoint{std::move(handler), std::move(head)}, std::move(limits));
}

void HttpServer::use(Middleware middleware) { impl_->middleware.push_back(std::move(middleware)); }
void HttpServer::use_head(HeadCheck check) { impl_->heads.push_back(std::move(check)); }
void HttpServer::on_startup(Hook hook) { impl_->startup.push_back(std::move(hook)); }
void HttpServer::on_shutdown(Hook hook) { impl_->shutdown.push_back(std::move(hook)); }
void HttpServer::on_stopping(std::function<void()> hook) { impl_->stopping.push_back(std::move(hook)); }
void HttpServer::set_tls(std::shared_ptr<ServerTls> tls) { impl_->tls = std::move(tls); }
std::shared_ptr<ServerTls> HttpServer::tls() const { return impl_->tls; }
void HttpServer::listen() { impl_->listen(); }
int HttpServer::port() const { return impl_->bound_port; }
bool HttpServer::stopping() const { return impl_->stop_flag; }

awaitable<void> HttpServer::serve() {
  auto keep = impl_;
  co_await keep->serve();
}

void HttpServer::run(asio::io_context& io) {
  auto fut = asio::co_spawn(io, serve(), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  fut.get();
}

void HttpServer::stop() {
  impl_->stop_flag = true;
  asio::post(impl_->ex, [w = std::weak_ptr<Impl>(impl_)] {
    if (auto self = w.lock()) self->on_stop();
  });
}

}  // namespace executor::net
