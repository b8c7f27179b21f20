#include "executor/certs/acme.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "executor/certs/ossl.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor::certs {

namespace {

constexpr double TIME_LIMIT_S = 20.0;
constexpr char USER_AGENT[] = "executor-acme/1";
constexpr size_t CUT_CHARS = 300;
constexpr size_t COORD_BYTES = 32;

std::string text_of(const Json* v) {
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : dumps(*v);
}

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// "urn:ietf:params:acme:error:badNonce" -> "badNonce".
std::string type_name(const std::string& type) {
  auto colon = type.rfind(':');
  return colon == std::string::npos ? type : type.substr(colon + 1);
}

// An answer that is no JSON text is told as one that is no object: the
// parser's own sentence names a byte, not the CA's answer.
Json object_body(const net::HttpReply& r, std::string_view what) {
  Json j = loads_or_discarded(r.body);
  if (!j.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return j;
}

// A header of the CA's answer as text a request can carry in its JWS header
// (JSON, so UTF-8 alone); none when absent, empty or not UTF-8.
std::optional<std::string> header_text(const net::HttpReply& r, std::string_view name) {
  std::optional<std::string> v = r.header(name);
  if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string required_text(const Json& obj, std::string_view name, std::string_view what) {
  const Json* v = member(obj, name);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    throw std::runtime_error(std::string(what) + " has no \"" + std::string(name) + "\"");
  return v->get<std::string>();
}

std::string coordinate(const Key& k, const char* param) {
  BIGNUM* raw = nullptr;
  ossl::must(EVP_PKEY_get_bn_param(k.get(), param, &raw), "the key's public point");
  ossl::Bn n(raw);
  std::string out(COORD_BYTES, '\0');
  ossl::must(BN_bn2binpad(n.get(), reinterpret_cast<unsigned char*>(out.data()), COORD_BYTES) == COORD_BYTES,
             "the key's public point");
  return out;
}

// ECDSA over SHA-256, as r and s of 32 bytes each (the JWS form, not DER).
std::string es256(const Key& k, std::string_view input) {
  ossl::MdCtx ctx(ossl::must(EVP_MD_CTX_new(), "a signing context"));
  ossl::must(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) == 1, "signing");
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  ossl::must(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) == 1, "signing");
  std::string der(len, '\0');
  ossl::must(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in, input.size()) == 1,
             "signing");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::EcSig sig(ossl::must(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), "the signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * COORD_BYTES, '\0');
  auto out = reinterpret_cast<unsigned char*>(raw.data());
  ossl::must(BN_bn2binpad(r, out, COORD_BYTES) == COORD_BYTES && BN_bn2binpad(s, out + COORD_BYTES, COORD_BYTES) ==
                                                                   COORD_BYTES,
             "the signature");
  return raw;
}

bool in(const std::vector<std::string>& words, const Json* status) {
  if (!status || !status->is_string()) return false;
  return std::find(words.begin(), words.end(), status->get_ref<const std::string&>()) != words.end();
}

AcmeError order_invalid(const Json& order) {
  const Json* e = member(order, "error");
  const Json error = e && !e->is_null() && !(e->is_object() && e->empty()) ? *e : Json::object();
  return AcmeError("order_invalid", cut_utf8(dumps(error), CUT_CHARS));
}

}  // namespace

AcmeError::AcmeError(std::string c, std::string d, int s)
    : std::runtime_error(c + ": " + d), code(std::move(c)), detail(std::move(d)), status(s) {}

Key new_key() {
  EVP_PKEY* k = ossl::must(EVP_EC_gen("P-256"), "a P-256 key");
  return Key(k, EVP_PKEY_free);
}

std::string key_pem(const Key& k) {
  ossl::Bio bio(ossl::must(BIO_new(BIO_s_mem()), "a memory buffer"));
  ossl::must(PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
             "the key's PEM form");
  return ossl::bio_text(bio.get());
}

Key load_key(std::string_view pem) {
  ossl::Bio bio(ossl::must(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "a memory buffer"));
  // An empty password callback: a key that asks for one fails instead of
  // prompting on the terminal.
  auto no_password = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  if (!k) throw ossl::error("not a PEM private key");
  return Key(k, EVP_PKEY_free);
}

Json jwk(const Key& k) {
  return object_of("crv", "P-256", "kty", "EC", "x", b64u(coordinate(k, OSSL_PKEY_PARAM_EC_PUB_X)), "y",
                   b64u(coordinate(k, OSSL_PKEY_PARAM_EC_PUB_Y)));
}

// canonical() is RFC 7638's form for these four text members: sorted names,
// no whitespace.
std::string thumbprint(const Key& k) {
  const std::string text = canonical(jwk(k));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ossl::must(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) == 1, "SHA-256");
  return b64u(std::string_view(reinterpret_cast<const char*>(digest), len));
}

AcmeError _problem(const net::HttpReply& r) {
  Json doc;
  try {
    doc = loads(r.body);
  } catch (const JsonError&) {
  }
  if (!doc.is_object()) return AcmeError("http_error", cut_utf8(r.body, CUT_CHARS), r.status);
  std::string code = type_name(text_of(member(doc, "type")));
  if (code.empty()) code = "error";
  std::string detail = text_of(member(doc, "detail"));
  if (const Json* subs = member(doc, "subproblems"); subs && subs->is_array()) {
    for (const Json& sub : *subs) {
      if (std::string d = text_of(member(sub, "detail")); !d.empty()) detail = d;
      if (std::string c = type_name(text_of(member(sub, "type"))); !c.empty()) code = c;
    }
  }
  return AcmeError(code, detail, r.status);
}

bool is_ip(std::string_view value) {
  std::string v(value);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, v.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v.c_str(), buf) == 1;
}

std::string csr_der(const Key& k, const std::string& value) {
  ossl::X509Req req(ossl::must(X509_REQ_new(), "a certificate request"));
  ossl::X509Name subject = is_ip(value) ? ossl::X509Name(ossl::must(X509_NAME_new(), "a name"))
                                        : ossl::common_name(value);
  ossl::must(X509_REQ_set_subject_name(req.get(), subject.get()), "the request's subject");
  ossl::must(X509_REQ_set_pubkey(req.get(), k.get()), "the request's key");
  ossl::Names names(ossl::must(GENERAL_NAMES_new(), "a subjectAltName list"));
  ossl::add_name(names.get(), value);
  ossl::X509Ext ext = ossl::alt_names_extension(names.get());
  STACK_OF(X509_EXTENSION)* exts = ossl::must(sk_X509_EXTENSION_new_null(), "the request's extensions");
  sk_X509_EXTENSION_push(exts, ext.get());
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);
  ossl::must(added, "the request's extensions");
  ossl::must(X509_REQ_sign(req.get(), k.get(), EVP_sha256()) > 0, "signing the request");
  unsigned char* der = nullptr;
  int len = ossl::must(i2d_X509_REQ(req.get(), &der), "the request's DER form");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Client::Client(asio::any_io_executor ex, Key account_key, ClientOptions options,
               std::shared_ptr<net::HttpClient> client)
    : key(std::move(account_key)), directory_url(std::move(options.directory)), http(std::move(client)) {
  if (!http) {
    net::HttpClientOptions o;
    o.tls.ca_file = options.ca_file;
    http = std::make_shared<net::HttpClient>(std::move(ex), o);
  }
}

Client::~Client() = default;

void Client::close() { http->close(); }

namespace {
Request acme_request(std::string method, std::string url) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"User-Agent", USER_AGENT}};
  req.timeout = TIME_LIMIT_S;
  return req;
}
net::CallOptions limited() {
  net::CallOptions o;
  o.phase_timeout = TIME_LIMIT_S;
  return o;
}
// One call to an address a CA's answer gave: one that is no http or https
// address is the CA's fault, said in words as any unusable answer is.
asio::awaitable<net::HttpReply> send_to_ca(net::HttpClient& http, Request req) {
  std::optional<net::HttpReply> reply;
  try {
    auto call = http.request(std::move(req), limited());
    reply = co_await std::move(call);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("the CA's answer gives an address that is not an http or https URL");
  }
  co_return std::move(*reply);
}
}  // namespace

// Calls are built apart from their co_await throughout: GCC 12 destroys
// temporaries of a co_await expression twice.

asio::awaitable<Json> Client::_directory() {
  if (!dir.empty()) co_return dir;
  std::optional<net::HttpReply> reply;
  try {
    auto call = http->request(acme_request("GET", directory_url), limited());
    reply = co_await std::move(call);
  } catch (const net::TransportError& e) {
    throw AcmeError("no_internet", e.what(), 0);
  }
  if (reply->status != 200) throw _problem(*reply);
  dir = object_body(*reply, "the CA's directory");
  co_return dir;
}

asio::awaitable<std::string> Client::_nonce() {
  if (nonce) {
    std::string n = std::move(*nonce);
    nonce.reset();
    co_return n;
  }
  auto fetch = _directory();
  const Json d = co_await std::move(fetch);
  auto call = send_to_ca(*http, acme_request("HEAD", required_text(d, "newNonce", "the directory")));
  const net::HttpReply reply = co_await std::move(call);
  auto n = header_text(reply, "replay-nonce");
  if (!n) throw std::runtime_error("the CA's newNonce answer carries no Replay-Nonce");
  co_return *n;
}

Json Client::_sign(const std::string& url, const std::optional<Json>& payload, const std::string& n) const {
  Json header = object_of("alg", "ES256", "nonce", n, "url", url);
  if (kid && !kid->empty()) header["kid"] = *kid;
  else header["jwk"] = jwk(key);
  const std::string protected_b64 = b64u(service_body(header));
  const std::string payload_b64 = payload ? b64u(service_body(*payload)) : std::string();
  const std::string signature = es256(key, protected_b64 + "." + payload_b64);
  return object_of("protected", protected_b64, "payload", payload_b64, "signature", b64u(signature));
}

namespace {
bool bad_nonce(const net::HttpReply& r) { return r.status == 400 && r.body.find("badNonce") != std::string::npos; }
}  // namespace

asio::awaitable<net::HttpReply> Client::post(std::string url, std::optional<Json> payload,
                                             int retries) {
  std::optional<net::HttpReply> last;
  for (int attempt = 0; attempt <= std::max(retries, 0); ++attempt) {
    auto take = _nonce();
    const std::string n = co_await std::move(take);
    Request req = acme_request("POST", url);
    req.headers.emplace_back("Content-Type", "application/jose+json");
    req.content = broker_body(_sign(url, payload, n));
    auto call = send_to_ca(*http, std::move(req));
    net::HttpReply reply = co_await std::move(call);
    // Every answer carries the next request's nonce, an error answer too;
    // one without leaves none, so the next request asks for a fresh one.
    nonce = header_text(reply, "replay-nonce");
    if (bad_nonce(reply)) {
      last = std::move(reply);
      continue;
    }
    if (reply.status >= 400) throw _problem(reply);
    co_return reply;
  }
  throw _problem(*last);
}

asio::awaitable<std::pair<net::HttpReply, std::string>> Client::create(std::string resource, Json payload) {
  auto fetch = _directory();
  const Json d = co_await std::move(fetch);
  const std::string url = required_text(d, resource, "the directory");
  const std::optional<Json> body = std::move(payload);
  auto call = post(url, body);
  net::HttpReply reply = co_await std::move(call);
  auto location = header_text(reply, "location");
  if (!location) throw std::runtime_error("the CA's " + resource + " answer carries no Location");
  co_return std::pair{std::move(reply), *location};
}

asio::awaitable<std::string> Client::account(std::string email) {
  Json payload = object_of("termsOfServiceAgreed", true);
  if (!email.empty()) payload["contact"] = Json::array({"mailto:" + email});
  auto call = create("newAccount", std::move(payload));
  const auto [reply, location] = co_await std::move(call);
  kid = location;
  co_return location;
}

asio::awaitable<Json> Client::profiles() {
  auto fetch = _directory();
  const Json d = co_await std::move(fetch);
  const Json* meta = member(d, "meta");
  const Json* found = meta ? member(*meta, "profiles") : nullptr;
  co_return found && found->is_object() ? *found : Json::object();
}

asio::awaitable<Json> Client::post_json(std::string url, std::optional<Json> payload) {
  auto call = post(url, payload);
  const net::HttpReply reply = co_await std::move(call);
  co_return object_body(reply, "the CA's answer from " + url);
}

namespace {
const std::vector<std::string> SETTLED_AUTHZ{"valid", "invalid"};
const std::vector<std::string> SETTLED_ORDER{"ready", "valid", "invalid"};
const std::vector<std::string> ISSUED_ORDER{"valid", "invalid"};
const std::optional<Json> AS_GET;                   // POST-as-GET
const std::optional<Json> CHALLENGE_ANSWER{Json::object()};  // "e30"

bool status_is(const Json& obj, const char* word) {
  const Json* s = member(obj, "status");
  return s && s->is_string() && s->get_ref<const std::string&>() == word;
}
}  // namespace

asio::awaitable<Json> Client::_wait(std::string url, std::vector<std::string> done, double poll_s,
                                    double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + net::seconds_to_duration(timeout_s);
  for (;;) {
    auto poll = post_json(url, AS_GET);
    Json obj = co_await std::move(poll);
    // Tested before the deadline: a settled answer counts even when late.
    if (in(done, member(obj, "status"))) co_return obj;
    if (std::chrono::steady_clock::now() > deadline)
      throw AcmeError("timeout", "Let's Encrypt did not finish within " +
                                     std::to_string(static_cast<long long>(std::floor(timeout_s))) + " s");
    auto pause = net::sleep_for(poll_s);
    co_await std::move(pause);
  }
}

asio::awaitable<void> Client::authorize(std::string authz_url, const Publish& publish,
                                        std::vector<std::string>& published, double poll_s, double timeout_s) {
  auto read = post_json(authz_url, AS_GET);
  const Json authz = co_await std::move(read);
  if (status_is(authz, "valid")) co_return;
  const Json* challenges = member(authz, "challenges");
  const Json* http01 = nullptr;
  if (challenges && challenges->is_array()) {
    for (const Json& c : *challenges) {
      if (text_of(member(c, "type")) == "http-01") {
        http01 = &c;
        break;
      }
    }
  }
  if (!http01) throw AcmeError("no_http_challenge", "Let's Encrypt offered no http-01 check for this address");
  const std::string token = required_text(*http01, "token", "the http-01 challenge");
  const std::string challenge_url = required_text(*http01, "url", "the http-01 challenge");
  const std::string key_authorization = token + "." + thumbprint(key);
  // Published before the CA is told to look, and listed only once it is.
  auto show = publish(token, key_authorization);
  co_await std::move(show);
  published.push_back(token);
  auto answer = post_json(challenge_url, CHALLENGE_ANSWER);
  co_await std::move(answer);
  auto wait = _wait(authz_url, SETTLED_AUTHZ, poll_s, timeout_s);
  const Json settled = co_await std::move(wait);
  if (status_is(settled, "valid")) co_return;
  Json error = Json::object();
  if (const Json* cs = member(settled, "challenges"); cs && cs->is_array()) {
    for (const Json& c : *cs) {
      const Json* e = member(c, "error");
      if (e && e->is_object() && !e->empty()) {
        error = *e;
        break;
      }
    }
  }
  const Json* type = member(error, "type");
  throw AcmeError(type_name(type && !type->is_null() ? text_of(type) : "unauthorized"),
                  text_of(member(error, "detail")));
}

asio::awaitable<std::string> Client::run_order(std::string value, Key cert_key, Json order,
                                               std::string order_url, const Publish& publish,
                                               std::vector<std::string>& published, double poll_s,
                                               double timeout_s) {
  for (const Json& authz : order["authorizations"]) {
    if (!authz.is_string()) throw std::runtime_error("the order lists an authorization that is no URL");
    const std::string url = authz.get<std::string>();
    auto step = authorize(url, publish, published, poll_s, timeout_s);
    co_await std::move(step);
  }
  auto wait = _wait(order_url, SETTLED_ORDER, poll_s, timeout_s);
  Json state = co_await std::move(wait);
  if (status_is(state, "invalid")) throw order_invalid(state);
  if (status_is(state, "ready")) {
    const std::string finalize = required_text(state, "finalize", "the order");
    const std::optional<Json> csr = object_of("csr", b64u(csr_der(cert_key, value)));
    auto send = post_json(finalize, csr);
    co_await std::move(send);
    auto again = _wait(order_url, ISSUED_ORDER, poll_s, timeout_s);
    state = co_await std::move(again);
  }
  const Json* cert = member(state, "certificate");
  if (!status_is(state, "valid") || !cert || !cert->is_string() || cert->get_ref<const std::string&>().empty())
    throw order_invalid(state);
  const std::string cert_url = cert->get<std::string>();
  auto download = post(cert_url, AS_GET);
  const net::HttpReply chain = co_await std::move(download);
  co_return chain.body;
}

asio::awaitable<std::string> Client::issue(std::string value, Key cert_key, const Publish& publish,
                                           const Unpublish& unpublish, double poll_s, double timeout_s) {
  Json request = object_of("identifiers", Json::array({object_of("type", is_ip(value) ? "ip" : "dns", "value", value)}));
  // Asked for a name too: what the CA offers is read the same way for both.
  auto ask = profiles();
  const Json offered = co_await std::move(ask);
  if (is_ip(value) && offered.contains("shortlived")) request["profile"] = "shortlived";
  auto call = create("newOrder", std::move(request));
  const auto [created, order_url] = co_await std::move(call);
  const Json order = object_body(created, "the CA's order");
  if (const Json* a = member(order, "authorizations"); !a || !a->is_array())
    throw std::runtime_error("the CA's order has no \"authorizations\"");

  std::vector<std::string> published;
  std::string chain;
  std::exception_ptr failed;
  try {
    auto run = run_order(value, cert_key, order, order_url, publish, published, poll_s, timeout_s);
    chain = co_await std::move(run);
  } catch (...) {
    failed = std::current_exception();
  }
  // A cancelled issuance withdraws its tokens too: with the cancellation
  // state reset, the withdrawals' own waits are not cancelled in turn.
  if (failed && net::is_cancellation(failed)) co_await asio::this_coro::reset_cancellation_state();
  for (const std::string& token : published) {
    auto withdraw = unpublish(token);
    co_await std::move(withdraw);
  }
  if (failed) std::rethrow_exception(failed);
  co_return chain;
}

}  // namespace executor::certs
