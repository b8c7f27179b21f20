#include "executor/cloud/aws.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "executor/cloud/sigv4.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/wire.h"
#include "executor/net/http_client.h"
#include "executor/net/stream.h"

namespace executor::cloud {
namespace {

constexpr double PHASE_TIMEOUT_S = 30;

const char* query_version(const std::string& service) {
  if (service == "ec2") return EC2_VERSION;
  if (service == "sts") return STS_VERSION;
  if (service == "monitoring") return CW_VERSION;
  // Only our own code names a service: a wrong one is a programming error.
  throw std::invalid_argument("no AWS Query API service \"" + service + "\"");
}

std::string unreadable(int status) {
  return "AWS answered " + std::to_string(status) + " with something unreadable";
}

// A decimal price text as a number; anything else fails as a conversion.
double price_number(const std::string& text) {
  const std::string t = trim(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || errno == ERANGE)
    throw std::invalid_argument("could not convert the price \"" + text + "\" to a number");
  return v;
}

// A map member as a map; anything else as an empty one.
const Json& map_at(const Json& v, std::string_view key) { return reader::object_at(v, key); }

// One exchange with AWS; a failure to reach it at all is a CloudUnreachable
// naming `host`, the AWS host the call was for. Only a connection or TLS
// handshake that failed counts: a connection lost or silent after the
// request went may have changed something at AWS, and says so in its own
// words.
boost::asio::awaitable<std::pair<int, std::string>> exchange(const AwsSend& send, const std::string& host,
                                                             std::string url, Headers headers, std::string body) {
  try {
    auto sending = send("POST", std::move(url), std::move(headers), std::move(body));
    co_return co_await std::move(sending);
  } catch (const net::ConnectError&) {
  } catch (const net::PinMismatch&) {
    throw;
  } catch (const net::TlsError&) {
  }
  throw CloudUnreachable(host);
}

}  // namespace

AwsEndpoints AwsEndpoints::from(const Json& cloud_section) {
  AwsEndpoints out;
  if (std::string d = reader::text_at(cloud_section, "aws_domain"); !d.empty()) out.domain = trim(d);
  if (std::string p = reader::text_at(cloud_section, "pricing_host"); !p.empty()) out.pricing_host = trim(p);
  out.origin = trim(env_or_empty(AWS_URL_ENV));
  while (!out.origin.empty() && out.origin.back() == '/') out.origin.pop_back();
  return out;
}

AwsEndpoints::Target AwsEndpoints::target(const std::string& host) const {
  if (origin.empty()) return {"https://" + host + "/", host};
  // The HTTP client writes the Host header from the URL's authority (the
  // port left out when it is the scheme's own); the signature must cover
  // exactly that.
  const auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) throw std::invalid_argument(std::string(AWS_URL_ENV) + " is no address: " + origin);
  std::string signed_host(parsed->encoded_host());
  const bool default_port = !parsed->has_port() || (parsed->scheme() == "https" && parsed->port() == "443") ||
                            (parsed->scheme() == "http" && parsed->port() == "80");
  if (!default_port) signed_host += ":" + std::string(parsed->port());
  return {origin + "/", signed_host};
}

Aws::Aws(std::string_view key_id_, std::string_view secret_, std::string region_, AwsSend send, UtcClock clock_,
         AwsEndpoints endpoints_)
    : key_id(trim(key_id_)),
      secret(trim(secret_)),
      region(std::move(region_)),
      clock(clock_ ? std::move(clock_) : UtcClock([] {
        return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
      })),
      _send(send ? std::move(send) : AwsSend(&Aws::_http)),
      endpoints(std::move(endpoints_)) {
  if (key_id_.empty() || secret_.empty()) throw CloudError("Enter the AWS access key ID and secret access key");
}

boost::asio::awaitable<std::pair<int, std::string>> Aws::_http(std::string method, std::string url, Headers headers,
                                                               std::string body) {
  auto ex = co_await boost::asio::this_coro::executor;
  net::HttpClient client(ex, net::HttpClientOptions{.tls = {}, .reuse_connections = false});
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.content = std::move(body);
  req.timeout = 0;  // the per-phase limit alone
  net::CallOptions options;
  options.phase_timeout = PHASE_TIMEOUT_S;
  net::HttpReply reply = co_await client.request(std::move(req), options);
  client.close();
  // AWS declares UTF-8 (or nothing); bytes that don't decode are replaced.
  replace_invalid_utf8(reply.body);
  co_return std::pair<int, std::string>{reply.status, std::move(reply.body)};
}

std::string Aws::form_body(const std::string& action, const std::string& version, const AwsParams& params) {
  // A map sorts by the names' bytes, which is the order AWS expects
  // ("Filter.10.Name" before "Filter.2.Name"); a parameter named Action or
  // Version replaces ours.
  AwsParams all{{"Action", action}, {"Version", version}};
  for (const auto& [name, value] : params) all[name] = value;
  std::string body;
  for (const auto& [name, value] : all) {
    if (!body.empty()) body += '&';
    body += quote(name, "") + "=" + quote(value, "");
  }
  return body;
}

boost::asio::awaitable<XmlElement> Aws::call(const std::string& service, const std::string& action,
                                             const AwsParams& params) const {
  const std::string body = form_body(action, query_version(service), params);
  const std::string host = service + "." + region + "." + endpoints.domain;
  const AwsEndpoints::Target to = endpoints.target(host);
  Headers signed_headers =
      sign_v4("POST", to.host, "/", "", body, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
              region, service, key_id, secret, clock());
  const auto [status, text] = co_await exchange(_send, host, to.url, std::move(signed_headers), body);
  std::optional<XmlElement> root =
      text.empty() ? std::optional<XmlElement>(XmlElement{"empty", std::nullopt, {}}) : parse_xml(text);
  if (!root) throw CloudError(unreadable(status));
  if (status >= 400) {
    std::string words = _aws_words(xml_text(*root, "Code"), xml_text(*root, "Message"));
    if (words.empty()) words = "AWS " + action + ": HTTP " + std::to_string(status);
    throw CloudError(words);
  }
  co_return std::move(*root);
}

boost::asio::awaitable<Json> Aws::json_call(const std::string& service, const std::string& host,
                                            const std::string& region_, const std::string& target,
                                            const Json& payload) const {
  const std::string body = dumps(payload);
  const AwsEndpoints::Target to = endpoints.target(host);
  Headers signed_headers =
      sign_v4("POST", to.host, "/", "", body,
              {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}}, region_, service, key_id,
              secret, clock());
  const auto [status, text] = co_await exchange(_send, host, to.url, std::move(signed_headers), body);
  Json reply;
  try {
    reply = loads(text.empty() ? std::string_view("{}") : std::string_view(text));
  } catch (const JsonError&) {
    throw CloudError(unreadable(status));
  }
  // Every JSON API of AWS answers with a map; anything else can't be read.
  if (!reply.is_object()) throw CloudError(unreadable(status));
  if (status >= 400) {
    std::string code = reader::text_at(reply, "__type");
    if (const size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
    std::string message = reader::text_at(reply, "Message");
    if (message.empty()) message = reader::text_at(reply, "message");
    std::string words = _aws_words(code, message);
    if (words.empty()) words = "AWS: HTTP " + std::to_string(status);
    throw CloudError(words);
  }
  co_return reply;
}

boost::asio::awaitable<std::optional<double>> Aws::price(const std::string& service_code,
                                                         const PriceFilters& filters) const {
  Json wanted = Json::array();
  for (const auto& [field, value] : filters)
    wanted.push_back(object_of("Type", "TERM_MATCH", "Field", field, "Value", value));
  const Json payload =
      object_of("ServiceCode", service_code, "MaxResults", 10, "FormatVersion", "aws_v1", "Filters", wanted);
  const Json reply = co_await json_call("pricing", endpoints.pricing_host, "us-east-1",
                                        "AWSPriceListService.GetProducts", payload);
  const Json* list = reply.is_object() ? reader::member(reply, "PriceList") : nullptr;
  if (!list || !list->is_array()) co_return std::nullopt;
  for (const Json& entry : *list) {
    // Each product comes as JSON text; one already decoded is taken as it is.
    const Json product = entry.is_string() ? loads(entry.get<std::string>()) : entry;
    for (const auto& [_, term] : map_at(map_at(product, "terms"), "OnDemand").items())
      for (const auto& [__, dimension] : map_at(term, "priceDimensions").items()) {
        const Json* usd = reader::member(map_at(dimension, "pricePerUnit"), "USD");
        if (!usd || usd->is_null()) continue;
        const std::string text = usd->is_string() ? usd->get<std::string>() : usd->dump();
        if (text.empty()) continue;
        co_return price_number(text);
      }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::string> Aws::whoami() const {
  const XmlElement root = co_await call("sts", "GetCallerIdentity");
  co_return xml_text(root, "Account");
}

}  // namespace executor::cloud
