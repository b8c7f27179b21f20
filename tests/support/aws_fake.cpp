/*
 * Plays an AWS endpoint on its own thread, over TLS. The route handler reads the action from the
 * request, then `answer` checks the key id, recomputes the signature and notes its findings in the
 * request before it is logged. An accepted request takes a queued reply first, then the model's,
 * then the standing one. The test's thread and the server's thread share the replies, the model
 * and the log under one mutex.
 */
#include "tests/support/aws_fake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <future>

#include "executor/core/text.h"
#include "executor/net/http_server.h"

namespace executor::test {
namespace {

std::string hex(const unsigned char* p, size_t n) { return to_hex(std::string_view(reinterpret_cast<const char*>(p), n)); }

std::string sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(out, sizeof out);
}

// Returns the raw MAC bytes, not hex, because they serve as the key of the next step in the
// signing key chain.
std::string hmac(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// AWS's header value rule: blanks trimmed at the ends, inner runs as one.
std::string header_value(std::string_view v) {
  std::string out;
  bool blank = false;
  // `blank` only remembers a run; its one space is written when the next visible character comes,
  // so "a \t b" becomes "a b".
  for (char c : trim_view(v, " \t")) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct Authorization {
  std::string key_id, date, region, service, signed_headers, signature;
};

// Gives nothing for another scheme, a part without '=', a malformed credential scope, or a missing
// key id, header list or signature. Parts with other names are skipped.
std::optional<Authorization> read_authorization(const std::string& value) {
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  Authorization a;
  std::string_view rest = std::string_view(value).substr(prefix.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view part = trim_view(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = part.substr(0, eq), v = part.substr(eq + 1);
    if (name == "Credential") {
      std::vector<std::string> bits;
      // Splits "key/day/region/ec2/aws4_request" into five pieces. Empty pieces are kept, so they
      // still count towards the five.
      for (std::string_view s = v;;) {
        const size_t slash = s.find('/');
        bits.emplace_back(s.substr(0, slash));
        if (slash == std::string_view::npos) break;
        s.remove_prefix(slash + 1);
      }
      if (bits.size() != 5 || bits[4] != "aws4_request") return std::nullopt;
      a.key_id = bits[0], a.date = bits[1], a.region = bits[2], a.service = bits[3];
    } else if (name == "SignedHeaders") {
      a.signed_headers = v;
    } else if (name == "Signature") {
      a.signature = v;
    }
  }
  if (a.key_id.empty() || a.signed_headers.empty() || a.signature.empty()) return std::nullopt;
  return a;
}

std::string expected_signature(const std::string& method, const std::string& path, const std::string& query,
                               const Headers& headers, const std::string& body, const std::string& secret,
                               const Authorization& a) {
  std::string canonical_headers;
  // The signed list decides which headers are hashed and in what order. A listed header that the
  // request lacks counts as empty and adds just "name:" and a line break.
  for (std::string_view names = a.signed_headers;;) {
    const size_t semi = names.find(';');
    const std::string name(names.substr(0, semi));
    canonical_headers += name + ":" + header_value(find_header(headers, name).value_or("")) + "\n";
    if (semi == std::string_view::npos) break;
    names.remove_prefix(semi + 1);
  }
  const std::string amz_date = find_header(headers, "x-amz-date").value_or("");
  // The header lines already end in a line break, so the extra one makes the blank line the format
  // wants before the header list. Path and query go in as given, without sorting or encoding.
  const std::string request = method + "\n" + path + "\n" + query + "\n" + canonical_headers + "\n" +
                              a.signed_headers + "\n" + sha256(body);
  const std::string scope = a.date + "/" + a.region + "/" + a.service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256(request);
  // The key is bound to the scope step by step: day, region, service, then the fixed ending.
  // Changing the region in the credential alone therefore breaks the signature.
  std::string key = hmac("AWS4" + secret, a.date);
  for (const std::string& part : {a.region, a.service, std::string("aws4_request")}) key = hmac(key, part);
  const std::string sig = hmac(key, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

bool signed_host(const Authorization& a) {
  // The added semicolons make only whole names match: "host;x-amz-date" becomes
  // ";host;x-amz-date;", while "x-host" does not pass for "host".
  const std::string names = ";" + a.signed_headers + ";";
  return names.find(";host;") != std::string::npos && names.find(";x-amz-date;") != std::string::npos;
}

}  // namespace

// The error answer in the layout of the service asked: EC2's bare
// Response/Errors/Error, the namespaced ErrorResponse of STS and
// CloudWatch, and the JSON "__type" of the Price List.
AwsReply error_reply(const std::string& service, int status, const std::string& code, const std::string& message) {
  if (service == "pricing")
    return AwsReply::json("{\"__type\":\"com.amazon.coral.service#" + code + "\",\"message\":\"" + message + "\"}",
                          status);
  if (service == "ec2")
    return AwsReply::xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
                             "</Code><Message>" + message +
                             "</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID>"
                             "</Response>",
                         status);
  const std::string ns = service == "sts" ? "https://sts.amazonaws.com/doc/2011-06-15/"
                                          : "http://monitoring.amazonaws.com/doc/2010-08-01/";
  return AwsReply::xml("<ErrorResponse xmlns=\"" + ns + "\">\n  <Error>\n    <Type>Sender</Type>\n    <Code>" + code +
                           "</Code>\n    <Message>" + message +
                           "</Message>\n  </Error>\n  <RequestId>c6104cbe-af31-11e0-8154-cbc7ccf896c7</RequestId>\n"
                           "</ErrorResponse>\n",
                       status);
}

bool aws_signature_matches(const std::string& method, const std::string& path, const std::string& query,
                           const Headers& headers, const std::string& body, const std::string& secret) {
  const auto a = read_authorization(find_header(headers, "authorization").value_or(""));
  return a && signed_host(*a) && expected_signature(method, path, query, headers, body, secret, *a) == a->signature;
}

// `mu` guards the replies, the model and the log. The key pair is set before the thread starts and
// then only read, so it needs no lock.
struct AwsFake::Impl {
  std::string key_id, secret;
  boost::asio::io_context io;
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, AwsReply> standing;
  std::map<std::string, std::deque<AwsReply>> once;
  std::vector<AwsRequest> log;
  AwsFake::Model model;

  // Refusals come in a fixed order: unreadable or incomplete authorization, unknown key, wrong
  // signature. `signature_ok` stays false when one of the first two applies.
  AwsReply answer(AwsRequest& r) {
    const auto auth = read_authorization(r.header("authorization").value_or(""));
    if (auth) r.service = auth->service, r.region = auth->region;
    // Without a readable scope the service is inferred, since the error layout depends on it: a
    // target header means the Price List, anything else counts as STS.
    const std::string service = auth ? auth->service : (r.header("x-amz-target") ? "pricing" : "sts");
    if (!auth || !signed_host(*auth))
      return error_reply(service, 403, "MissingAuthenticationToken", "Request is missing Authentication Token");
    if (auth->key_id != key_id)
      return error_reply(service, 403, "InvalidClientTokenId",
                         "The security token included in the request is invalid.");
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    r.signature_ok = expected_signature(r.method, path, query, r.headers, r.body, secret, *auth) == auth->signature;
    if (!r.signature_ok)
      return error_reply(service, 403, "SignatureDoesNotMatch",
                         "The request signature we calculated does not match the signature you provided. Check "
                         "your AWS Secret Access Key and signing method. Consult the service documentation for "
                         "details.");
    std::lock_guard guard(mu);
    // A drained queue stays in the map, hence the test for empty. With X queued, Y standing and no
    // model, the first request gets X and later ones Y.
    if (auto q = once.find(r.action); q != once.end() && !q->second.empty()) {
      AwsReply reply = std::move(q->second.front());
      q->second.pop_front();
      return reply;
    }
    // The mutex is held here and is not recursive, so a model must not call the fake's `on`,
    // `then` or `requests`.
    if (model)
      if (std::optional<AwsReply> modelled = model(r)) return std::move(*modelled);
    if (auto s = standing.find(r.action); s != standing.end()) return s->second;
    return error_reply(service, 400, "InvalidAction", "The action " + r.action + " is not valid for this web service.");
  }
};

AwsFake::AwsFake(const TestCa& ca, std::string key_id, std::string secret) : impl_(std::make_unique<Impl>()) {
  impl_->key_id = std::move(key_id);
  impl_->secret = std::move(secret);
  const auto [crt, key] = ca.issue("aws-fake", "127.0.0.1");
  impl_->server.set_tls(std::make_shared<net::ServerTls>(crt, key));
  Impl* self = impl_.get();
  impl_->server.route({"POST", "GET"}, "/", [self](net::HttpRequest& req) -> boost::asio::awaitable<net::HttpResponse> {
    AwsRequest r{req.method, req.target, req.headers, req.body};
    if (auto target = r.header("x-amz-target")) {
      r.action = *target;
    } else {
      r.form = net::form_pairs(req.body);
      for (const auto& [name, value] : r.form)
        if (name == "Action") r.action = value;
    }
    AwsReply reply = self->answer(r);
    {
      // `answer` has released this mutex by now. Logging comes before the reply goes out, so a
      // client that has its answer finds its request in the log.
      std::lock_guard guard(self->mu);
      self->log.push_back(r);
    }
    net::HttpResponse out = net::HttpResponse::bytes(reply.body, reply.content_type, reply.status);
    co_return out;
  });
  // Listening starts on the caller's thread, so `origin` can give the port once the constructor
  // returns.
  impl_->server.listen();
  impl_->thread = std::thread([self] { self->server.run(self->io); });
}

AwsFake::~AwsFake() {
  impl_->server.stop();
  impl_->thread.join();
}

std::string AwsFake::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->server.port()); }

void AwsFake::on(const std::string& action, AwsReply reply) {
  std::lock_guard guard(impl_->mu);
  impl_->standing[action] = std::move(reply);
}

void AwsFake::then(const std::string& action, AwsReply reply) {
  std::lock_guard guard(impl_->mu);
  impl_->once[action].push_back(std::move(reply));
}

void AwsFake::model(Model m) {
  std::lock_guard guard(impl_->mu);
  impl_->model = std::move(m);
}

std::vector<AwsRequest> AwsFake::requests() const {
  std::lock_guard guard(impl_->mu);
  return impl_->log;
}

std::vector<AwsRequest> AwsFake::requests(const std::string& action) const {
  std::vector<AwsRequest> out;
  // Moves entries out of the copy that the other overload returns, so the log stays whole. That
  // overload takes the lock, so it must not be held here.
  for (AwsRequest& r : requests())
    if (r.action == action) out.push_back(std::move(r));
  return out;
}

}  // namespace executor::test
