#include "executor/net/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "executor/core/text.h"
#include "executor/core/wire.h"
#include "executor/net/loop.h"

namespace executor::net {

using boost::system::error_code;

// ---------------------------------------------------------------- text

namespace {

std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}


// Header text without the blanks around it and the line break after it.
std::string_view header_text(std::string_view s) { return trim_start_view(trim_end_view(s, " \t\r\n"), " \t"); }

}  // namespace

// ---------------------------------------------------------------- content decoding
//
// curl's own decoding is off: curl 7.88 accepts a gzip or zstd stream that
// stops early as long as the HTTP framing is complete, which would hand the
// caller a short body. Here every stream must reach its proper end.

namespace {

using Sink = std::function<void(std::string_view)>;

// Undoes one content-encoding as the body arrives, handing decoded pieces on.
class Decoder {
 public:
  Decoder(std::string name, Sink out) : name_(std::move(name)), out_(std::move(out)) {}
  virtual ~Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  virtual void feed(std::string_view in) = 0;
  // After the last byte: raises DecodeError unless the stream ended properly.
  virtual void finish() = 0;

 protected:
  void emit(const unsigned char* p, size_t n) {
    if (n) out_(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  [[noreturn]] void cut_off() const {
    throw DecodeError("The reply's " + name_ + " body was cut off before its compressed stream ended.");
  }
  [[noreturn]] void damaged(const std::string& why) const {
    throw DecodeError("The reply's " + name_ + " body is damaged (" + why + ").");
  }

  static constexpr size_t CHUNK = 16384;
  unsigned char buf_[CHUNK];

 private:
  std::string name_;
  Sink out_;
};

// gzip (one or more members) and deflate, which servers send with or
// without the zlib wrapper.
class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(std::string name, Sink out, bool gzip) : Decoder(std::move(name), std::move(out)), gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (started_) inflateEnd(&z_);
  }

  void feed(std::string_view in) override {
    if (started_) return inflate_all(in);
    head_.append(in);
    if (!gzip_ && head_.size() < 2) return;  // two bytes tell a zlib header from raw deflate
    start();
    std::string head = std::move(head_);
    inflate_all(head);
  }

  void finish() override {
    if (!ended_) cut_off();
  }

 private:
  static bool zlib_header(std::string_view h) {
    auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
    return (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
  }

  void start() {
    int bits = gzip_ ? 16 + MAX_WBITS : (zlib_header(head_) ? MAX_WBITS : -MAX_WBITS);
    if (inflateInit2(&z_, bits) != Z_OK) throw std::bad_alloc();
    started_ = true;
  }

  void inflate_all(std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) return;
        if (!gzip_ || z_.next_in[0] != 0x1f) damaged("data after the end of the stream");
        inflateReset(&z_);  // the next gzip member
        ended_ = false;
      }
      z_.next_out = buf_;
      z_.avail_out = CHUNK;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) damaged(z_.msg ? z_.msg : zError(rc));
      emit(buf_, CHUNK - z_.avail_out);
      ended_ = rc == Z_STREAM_END;
      if (!ended_ && z_.avail_in == 0 && z_.avail_out != 0) return;  // all taken, nothing held back
    }
  }

  bool gzip_;
  bool started_ = false, ended_ = false;
  std::string head_;
  z_stream z_{};
};

// zstd: one or more frames, the last one complete.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(std::string name, Sink out) : Decoder(std::move(name), std::move(out)), ctx_(ZSTD_createDCtx()) {
    if (!ctx_) throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

  void feed(std::string_view data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    bool flushed = false;
    while (in.pos < in.size || !flushed) {
      ZSTD_outBuffer out{buf_, CHUNK, 0};
      size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      if (ZSTD_isError(rc)) damaged(ZSTD_getErrorName(rc));
      emit(buf_, out.pos);
      left_ = rc;
      flushed = out.pos < out.size;
    }
  }

  void finish() override {
    if (left_ != 0) cut_off();  // 0: the last frame is complete and flushed
  }

 private:
  ZSTD_DCtx* ctx_;
  size_t left_ = 1;
};

// The shown form of a content-encoding the client cannot undo; the server
// wrote it, so only a short token is echoed.
std::string shown(std::string_view coding) {
  return !coding.empty() && coding.size() <= 32 && is_http_token(coding) ? std::string(coding) : "(unreadable)";
}

std::unique_ptr<Decoder> make_decoder(const std::string& coding, Sink out) {
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibDecoder>("gzip", std::move(out), true);
  if (coding == "deflate") return std::make_unique<ZlibDecoder>("deflate", std::move(out), false);
  if (coding == "zstd") return std::make_unique<ZstdDecoder>("zstd", std::move(out));
  throw DecodeError("The reply's content-encoding " + shown(coding) + " is not one the client can decode.");
}

// The content-encodings of a reply, in the order they were applied.
std::vector<std::string> codings_of(const Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name != "content-encoding") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = std::min(rest.find(','), rest.size());
      std::string coding = to_lower(header_text(rest.substr(0, comma)));
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      if (!coding.empty() && coding != "identity") out.push_back(std::move(coding));
    }
  }
  return out;
}

// Undoes a reply's content-encodings, outermost first; passes the body on
// as it came when there are none. `bound` is handed each piece's size and
// the output so far of its layer, for each layer but the last (whose output
// is the body).
class BodyDecoding {
 public:
  BodyDecoding(const Headers& headers, Sink out, std::function<void(std::size_t, std::size_t)> bound) : out_(out) {
    const std::vector<std::string> codings = codings_of(headers);
    if (codings.size() > MAX_CODINGS)
      throw DecodeError("The reply names " + std::to_string(codings.size()) +
                        " content-encodings, and the client undoes at most " + std::to_string(MAX_CODINGS) + ".");
    produced_.assign(codings.size(), 0);
    for (std::size_t i = 0; i < codings.size(); ++i) {
      stages_.insert(stages_.begin(), make_decoder(codings[i], out));
      out = [this, i, bound, next = stages_.front().get()](std::string_view piece) {
        produced_[i] += piece.size();
        bound(piece.size(), produced_[i]);
        next->feed(piece);
      };
    }
  }
  BodyDecoding(const BodyDecoding&) = delete;
  BodyDecoding& operator=(const BodyDecoding&) = delete;

  void feed(std::string_view in) {
    if (stages_.empty()) return out_(in);
    stages_.front()->feed(in);
  }
  void finish() {
    for (auto& stage : stages_) stage->finish();
  }

 private:
  Sink out_;
  std::vector<std::unique_ptr<Decoder>> stages_;
  std::vector<std::size_t> produced_;  // by the layer that feeds stage i's input
};

}  // namespace

// ---------------------------------------------------------------- transfers

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef _WIN32
// Asio cannot hand a socket back on every Windows (its release needs a
// kernel call that Wine, for one, lacks), so it watches a duplicate of
// curl's socket instead: closing the duplicate leaves curl's own open.
using WaitHandle = asio::ip::tcp::socket;
using WaitBase = asio::socket_base;

WaitHandle borrow(const asio::any_io_executor& ex, curl_socket_t s) {
  WaitHandle h(ex);
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) return h;
  SOCKET dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (dup == INVALID_SOCKET) return h;
  error_code ec;
  h.assign(info.iAddressFamily == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dup, ec);
  if (ec) ::closesocket(dup);
  return h;
}
// Cancels the waits; curl's socket stays open.
void give_back(WaitHandle& h) {
  error_code ec;
  h.close(ec);
}
#else
using WaitHandle = asio::posix::stream_descriptor;
using WaitBase = asio::posix::descriptor_base;

WaitHandle borrow(const asio::any_io_executor& ex, curl_socket_t s) { return WaitHandle(ex, s); }
// Cancels the waits; the descriptor is released, never closed.
void give_back(WaitHandle& h) { h.release(); }
#endif

// One socket curl asked us to watch. The socket is only borrowed: it stays
// curl's, which closes it.
struct Watch {
  Watch(const asio::any_io_executor& ex, curl_socket_t s) : fd(s), sd(borrow(ex, s)) {}
  curl_socket_t fd;
  WaitHandle sd;
  int want = 0;
  bool reading = false, writing = false, gone = false;
};

// A pinned transfer that failed on the certificate. With a pin the pin's
// callback is the only check made, and it marks its refusal as a rejected
// certificate.
bool pin_refused(CURL* easy, CURLcode code, const TlsOptions& tls) {
  if (!tls.pinned() || code != CURLE_PEER_FAILED_VERIFICATION) return false;
  long result = X509_V_OK;
  return curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) == CURLE_OK && result == X509_V_ERR_CERT_REJECTED;
}

[[noreturn]] void raise_transfer_error(CURLcode code, const char* errbuf, bool pin_mismatch) {
  std::string msg = sentence(errbuf[0] ? errbuf : curl_easy_strerror(code));
  if (pin_mismatch) throw PinMismatch(msg);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TransportTimeout(msg);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw ConnectError(msg);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      throw TlsError(msg);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      throw ConnectionLost(msg);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      throw ProtocolError(msg);
    default:
      throw TransportError("TransportError", msg);
  }
}

}  // namespace

struct Transfer;

// The clients of one event loop, so that a stop can give up their calls;
// shared with the clients, which may outlive the loop's context.
struct LoopClients {
  std::mutex lock;
  std::unordered_set<HttpClient::Impl*> clients;
  bool ended = false;
};

class HttpClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor ex, HttpClientOptions options);
  ~Impl();

  void close();
  // Wakes every call in flight as given up; the client stays open.
  void give_up();
  bool ended();
  void prepare(Transfer& t, const Request& req, const CallOptions& call);
  void attach(Transfer& t);
  void detach(Transfer& t);
  // Whether this turn of the loop has taken its share of reply bytes; see
  // TURN_BYTES.
  bool turn_full() const { return turn_bytes_ >= TURN_BYTES; }
  void count_turn(size_t n) { turn_bytes_ += n; }
  // Holds `t` until the loop's next turn; curl keeps the piece it offered.
  void pause_for_turn(Transfer& t);

  asio::any_io_executor ex;
  HttpClientOptions options;
  bool closed = false;

 private:
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long ms, void* userp);
  void arm(const std::shared_ptr<Watch>& w);
  void act(curl_socket_t s, int events);
  void collect_done();
  void resume_paused();

  // curl reads a readable socket again and again inside one call (up to a
  // hundred buffers, over a megabyte from a fast peer), and the loop answers
  // nothing else meanwhile. Past this many body bytes in one turn the
  // transfer pauses and goes on in the next, after what else is waiting.
  static constexpr size_t TURN_BYTES = 256 * 1024;

  CURLM* multi_ = nullptr;
  std::shared_ptr<LoopClients> loop_;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<Transfer*> active_;
  std::unordered_set<Transfer*> paused_;
  size_t turn_bytes_ = 0;
  bool resume_posted_ = false;
};

// The state of one call, owned by the awaiting coroutine. `signal` is a timer
// that never expires by itself: cancelling it wakes the coroutine through the
// loop, never from inside curl.
struct Transfer {
  explicit Transfer(std::shared_ptr<HttpClient::Impl> o)
      : owner(std::move(o)), signal(owner->ex, asio::steady_timer::time_point::max()), easy(curl_easy_init()) {
    if (!easy) throw std::runtime_error("curl_easy_init failed");
  }
  ~Transfer() {
    owner->detach(*this);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void wake() {
    finished = true;
    signal.cancel();
  }

  std::shared_ptr<HttpClient::Impl> owner;
  asio::steady_timer signal;
  CURL* easy;
  curl_slist* headers = nullptr;
  std::string body_out;
  HttpReply reply;
  std::function<void(std::string_view)> on_data;
  std::optional<BodyDecoding> decoding;  // set up by the reply's first body bytes
  std::exception_ptr sink_error;
  std::size_t max_body = DEFAULT_MAX_BODY;
  std::size_t wire_bytes = 0, decoded_bytes = 0;  // of the final reply's body
  std::size_t inner_bytes = 0;  // decoded by the layers under the last one
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  bool attached = false, finished = false, client_closed = false, given_up = false;
};

namespace {

std::string mib(std::size_t n) { return std::to_string((n + (1u << 20) - 1) >> 20) + " MiB"; }

// Counted as a decoder hands pieces out, so a bomb stops within a piece of
// the bound instead of after it has filled the memory or held the loop.
// Every layer of stacked codings is held to the bounds of the final body,
// its growth measured from the bytes on the wire.
void bound_layer(const Transfer& t, std::size_t produced) {
  if (produced > t.max_body)
    throw BodyTooLarge("The reply's body is larger than the " + mib(t.max_body) + " this call takes.");
  if (produced > DECODE_RATIO_FREE && produced / MAX_DECODE_RATIO > t.wire_bytes)
    throw BodyTooLarge("The reply's compressed body grows more than " + std::to_string(MAX_DECODE_RATIO) +
                       " times over when decoded, which no real reply does.");
}

void deliver(Transfer& t, std::string_view piece) {
  t.decoded_bytes += piece.size();
  bound_layer(t, t.decoded_bytes);
  if (t.on_data) return t.on_data(piece);
  t.reply.body.append(piece);
}

// The decoding is chosen by the first body bytes, when the final reply's
// headers are all in. A reply without body bytes (HEAD, 204, 304, an empty
// body) is not decoded at all.
size_t on_body(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (len == 0) return 0;
  if (t->owner->turn_full()) {
    t->owner->pause_for_turn(*t);
    return CURL_WRITEFUNC_PAUSE;
  }
  // Decoded bytes count towards the turn as well: a small compressed piece
  // can stand for a great deal of decoding work.
  const std::size_t decoded_before = t->decoded_bytes + t->inner_bytes;
  t->wire_bytes += len;
  try {
    if (!t->decoding)
      t->decoding.emplace(
          t->reply.headers, [t](std::string_view piece) { deliver(*t, piece); },
          [t](std::size_t piece, std::size_t produced) {
            t->inner_bytes += piece;
            bound_layer(*t, produced);
          });
    t->decoding->feed(std::string_view(p, len));
  } catch (...) {
    t->sink_error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  t->owner->count_turn(std::max(len, t->decoded_bytes + t->inner_bytes - decoded_before));
  return len;
}

// Keeps the headers of the last response only (redirects and 1xx replies
// each start with a status line).
size_t on_header(char* p, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(p, len);
  auto& headers = t->reply.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    t->decoding.reset();
    t->wire_bytes = t->decoded_bytes = t->inner_bytes = 0;
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    auto more = header_text(line);
    if (!more.empty()) headers.back().second.append(" ").append(more);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = to_lower(header_text(line.substr(0, colon)));
    headers.emplace_back(std::move(name), std::string(header_text(line.substr(colon + 1))));
  }
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  try {
    apply_tls_options(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const TlsOptions*>(userp));
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

// The server certificate of the transfer's handshake, DER; empty when the
// transfer had no TLS. curl hands the chain over as PEM text, leaf first.
std::string peer_certificate_der(CURL* easy) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1) return {};
  constexpr std::string_view prefix = "Cert:";
  for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
    const std::string_view entry(item->data);
    if (!entry.starts_with(prefix)) continue;
    const std::string_view pem = entry.substr(prefix.size());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
  }
  return {};
}

void check_request(const Wire& req) {
  if (!is_http_token(req.method)) throw std::invalid_argument("The HTTP method of the request is not valid.");
  for (const auto& [name, value] : req.headers) {
    if (!is_http_token(name)) throw std::invalid_argument("A request header has a name that is not valid.");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("The value of the request header " + name + " holds a line break.");
  }
}

void check_url(const std::string& url) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  if (!ok) throw std::invalid_argument("The request address is not a valid http or https URL.");
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

long millis(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000))); }

}  // namespace

namespace {

// Keeps a loop's client list for as long as its context lives.
class LoopClientsService : public asio::execution_context::service {
 public:
  using key_type = LoopClientsService;
  static inline asio::execution_context::id id;
  explicit LoopClientsService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), clients(std::make_shared<LoopClients>()) {}
  std::shared_ptr<LoopClients> clients;

 private:
  void shutdown() override {}
};

std::shared_ptr<LoopClients> clients_of(const asio::any_io_executor& ex) {
  return asio::use_service<LoopClientsService>(asio::query(ex, asio::execution::context)).clients;
}

}  // namespace

void end_outside_calls(const asio::any_io_executor& ex) {
  const std::shared_ptr<LoopClients> loop = clients_of(ex);
  std::vector<HttpClient::Impl*> clients;
  {
    std::lock_guard guard(loop->lock);
    loop->ended = true;
    clients.assign(loop->clients.begin(), loop->clients.end());
  }
  // On the loop, as every call of these clients is: none goes away meanwhile.
  for (HttpClient::Impl* c : clients) c->give_up();
}

HttpClient::Impl::Impl(asio::any_io_executor e, HttpClientOptions o)
    : ex(std::move(e)), options(std::move(o)), loop_(clients_of(ex)), timer_(ex) {
  curl_init_once();
  if (!options.tls.ca_file.empty()) {  // an unreadable CA file fails here, not on the first call
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    try {
      apply_tls_options(probe, options.tls);
    } catch (const std::exception& err) {
      SSL_CTX_free(probe);
      throw TlsError(sentence(err.what()));
    }
    SSL_CTX_free(probe);
  }
  multi_ = curl_multi_init();
  if (!multi_) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  std::lock_guard guard(loop_->lock);  // last: a constructor that throws leaves nothing behind
  loop_->clients.insert(this);
}

int HttpClient::Impl::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  auto it = self->watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->watches_.end()) {
      it->second->gone = true;
      give_back(it->second->sd);
      self->watches_.erase(it);
    }
    return 0;
  }
  if (self->closed) return 0;
  std::shared_ptr<Watch> w;
  if (it == self->watches_.end()) {
    w = std::make_shared<Watch>(self->ex, s);
    self->watches_.emplace(s, w);
  } else {
    w = it->second;
  }
  w->want = what;
  self->arm(w);
  return 0;
}

int HttpClient::Impl::on_timer(CURLM*, long ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (ms < 0 || self->closed) {
    self->timer_.cancel();
    return 0;
  }
  // Even a zero delay goes through the loop: curl must not be re-entered
  // from its own callback.
  self->timer_.expires_after(std::chrono::milliseconds(ms));
  self->timer_.async_wait([weak = self->weak_from_this()](error_code ec) {
    auto me = weak.lock();
    if (!ec && me) me->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void HttpClient::Impl::arm(const std::shared_ptr<Watch>& w) {
  using descriptor_base = WaitBase;
  auto start = [this, &w](bool& busy, descriptor_base::wait_type type, int ready) {
    busy = true;
    w->sd.async_wait(type, [weak = weak_from_this(), w, &busy, ready](error_code ec) {
      busy = false;
      auto me = weak.lock();
      if (!me || w->gone || ec == asio::error::operation_aborted) return;
      me->act(w->fd, ec ? CURL_CSELECT_ERR : ready);
      me->arm(w);
    });
  };
  if (w->gone || !w->sd.is_open()) return;  // a socket that could not be borrowed waits for its time-out
  if ((w->want & CURL_POLL_IN) && !w->reading) start(w->reading, descriptor_base::wait_read, CURL_CSELECT_IN);
  if ((w->want & CURL_POLL_OUT) && !w->writing) start(w->writing, descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void HttpClient::Impl::act(curl_socket_t s, int events) {
  if (closed) return;
  turn_bytes_ = 0;
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  collect_done();
}

void HttpClient::Impl::pause_for_turn(Transfer& t) {
  paused_.insert(&t);
  if (resume_posted_) return;
  resume_posted_ = true;
  asio::post(ex, [weak = weak_from_this()] {
    if (auto me = weak.lock()) me->resume_paused();
  });
}

// Unpausing hands curl's kept piece over at once and has curl ask for a
// zero time-out, through which the transfer reads on.
void HttpClient::Impl::resume_paused() {
  resume_posted_ = false;
  if (closed) return;
  turn_bytes_ = 0;
  const std::vector<Transfer*> held(paused_.begin(), paused_.end());
  paused_.clear();
  for (Transfer* t : held) {
    // A piece the sink refuses here fails inside curl_easy_pause, and curl
    // would not end the transfer itself.
    if (const CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT); code != CURLE_OK) {
      t->code = code;
      detach(*t);
      t->wake();
    }
  }
  collect_done();
}

void HttpClient::Impl::collect_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
    t->code = m->data.result;  // read before the handle leaves the multi
    detach(*t);
    t->wake();
  }
}

void HttpClient::Impl::attach(Transfer& t) {
  if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) throw std::runtime_error("curl_multi_add_handle failed");
  t.attached = true;
  active_.insert(&t);
}

// Removing an unfinished transfer also drops its connection.
void HttpClient::Impl::detach(Transfer& t) {
  if (!t.attached) return;
  curl_multi_remove_handle(multi_, t.easy);
  t.attached = false;
  active_.erase(&t);
  paused_.erase(&t);
}

HttpClient::Impl::~Impl() {
  close();
  std::lock_guard guard(loop_->lock);
  loop_->clients.erase(this);
}

bool HttpClient::Impl::ended() {
  std::lock_guard guard(loop_->lock);
  return loop_->ended;
}

void HttpClient::Impl::give_up() {
  for (Transfer* t : std::vector<Transfer*>(active_.begin(), active_.end())) {
    detach(*t);
    t->given_up = true;
    t->wake();
  }
}

void HttpClient::Impl::close() {
  if (closed) return;
  closed = true;
  timer_.cancel();
  for (Transfer* t : std::vector<Transfer*>(active_.begin(), active_.end())) {
    detach(*t);
    t->client_closed = true;
    t->wake();
  }
  paused_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    give_back(w->sd);
  }
  watches_.clear();
}

void HttpClient::Impl::prepare(Transfer& t, const Request& req, const CallOptions& call) {
  Wire w = wire(req);
  check_request(w);
  check_url(w.url);
  const bool has_body = req.json || req.form || req.content;

  CURL* e = t.easy;
  t.on_data = call.on_data;
  t.max_body = call.max_body;
  curl_easy_setopt(e, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 keeps header names in the caller's letter case.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, zstd");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded by BodyDecoding
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  const TlsOptions& tls = options.tls;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure || tls.pinned() ? 0L : 2L);
  // The trust comes from apply_tls_options' shared store alone: curl's own
  // bundle would be parsed again for every new connection.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &options.tls);
  if (call.peer_certificate) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  // curl gathers the certificate at the handshake only, so a reused
  // connection would hand back none.
  if (!options.reuse_connections || call.never_resend || call.peer_certificate) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }

  if (req.timeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(req.timeout));
  if (call.phase_timeout > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(call.phase_timeout));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(call.phase_timeout))));
  }
  if (call.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
  }

  const std::string& method = w.method;
  bool sends_body = has_body || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD" && !has_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    t.body_out = std::move(w.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_out.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_out.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The wire headers as written ("Name;" sends an empty value), then blank
  // entries that stop curl adding its own.
  auto add = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.headers, line.c_str());
    if (!next) throw std::bad_alloc();
    t.headers = next;
  };
  for (const auto& [name, value] : w.headers) add(value.empty() ? name + ";" : name + ": " + value);
  if (!has_header(w.headers, "Accept")) add("Accept:");
  if (sends_body) {
    if (!has_header(w.headers, "Expect")) add("Expect:");
    if (!has_header(w.headers, "Content-Type")) add("Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
}

HttpClient::HttpClient(asio::any_io_executor ex, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options))) {}

HttpClient::~HttpClient() { impl_->close(); }

void HttpClient::close() { impl_->close(); }
bool HttpClient::closed() const { return impl_->closed; }

namespace {
constexpr const char* STOPPING = "The executor is stopping: the call was given up before its reply.";
}  // namespace

awaitable<HttpReply> HttpClient::request(Request req, CallOptions options) {
  auto impl = impl_;  // the calls in flight keep the client's state alive
  if (impl->closed) throw TransportError("ClientClosed", "The HTTP client is closed.");
  if (impl->ended()) throw TransportError("Stopping", STOPPING);
  Transfer t(impl);
  impl->prepare(t, req, options);
  impl->attach(t);
  if (!t.finished) {
    error_code ec;
    co_await t.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Woken without a result: the caller was cancelled. Leaving detaches the
  // transfer (and drops its connection) in ~Transfer.
  if (!t.finished) throw boost::system::system_error(asio::error::operation_aborted);
  if (t.client_closed) throw TransportError("ClientClosed", "The HTTP client was closed before the reply arrived.");
  if (t.given_up) throw TransportError("Stopping", STOPPING);
  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (t.code != CURLE_OK) raise_transfer_error(t.code, t.errbuf, pin_refused(t.easy, t.code, impl->options.tls));
  if (t.decoding) t.decoding->finish();
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  if (options.peer_certificate) t.reply.peer_certificate = peer_certificate_der(t.easy);
  co_return std::move(t.reply);
}

}  // namespace executor::net
