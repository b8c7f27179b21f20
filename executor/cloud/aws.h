// The AWS client: one user's key pair and region, requests built and signed
// here (no AWS library), sent over HTTPS, and replies read. The Query API
// (form POST, XML reply) serves EC2, STS and CloudWatch; the JSON 1.1 API
// serves the Price List. Everything AWS refuses, and every reply that can't
// be read, becomes a CloudError with a sentence for the user; AWS not reached
// at all is a CloudUnreachable naming the host, and any other transport
// failure passes through as the HTTP client's own error.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/cloud/constants.h"
#include "executor/cloud/replies.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor::cloud {

// AWS's public endpoints, defaults of the "cloud" settings section.
inline constexpr char AWS_DOMAIN[] = "amazonaws.com";
inline constexpr char PRICING_HOST[] = "api.pricing.us-east-1.amazonaws.com";
// Sends every AWS request to this one origin ("https://127.0.0.1:8443")
// instead, with its host and port as the signed host: for tests.
inline constexpr char AWS_URL_ENV[] = "EXECUTOR_AWS_URL";

struct AwsEndpoints {
  std::string domain = AWS_DOMAIN;
  std::string pricing_host = PRICING_HOST;
  std::string origin;  // from AWS_URL_ENV; empty: each host's own address

  // The section's "aws_domain" and "pricing_host" (defaults where empty),
  // with the environment's origin.
  static AwsEndpoints from(const Json& cloud_section);

  struct Target {
    std::string url;   // where the request goes
    std::string host;  // what is signed: exactly the Host header the URL gives
  };
  Target target(const std::string& host) const;
};

// (method, url, headers, body) -> (status, reply text).
using AwsSend = std::function<boost::asio::awaitable<std::pair<int, std::string>>(
    std::string method, std::string url, Headers headers, std::string body)>;
// The current UTC moment.
using UtcClock = std::function<SysTime()>;

// Query API parameters; sent sorted by name whatever their order here.
using AwsParams = std::map<std::string, std::string>;
// Price List filters: attribute and value, in the order sent.
using PriceFilters = std::vector<std::pair<std::string, std::string>>;

class Aws {
 public:
  // CloudError "Enter the AWS access key ID and secret access key" when the
  // key id or the secret is empty (before trimming).
  Aws(std::string_view key_id, std::string_view secret, std::string region, AwsSend send = {}, UtcClock clock = {},
      AwsEndpoints endpoints = AwsEndpoints::from(Json()));

  const std::string key_id;  // trimmed
  const std::string secret;  // trimmed; only keys the signature
  const std::string region;
  const UtcClock clock;
  const AwsSend _send;
  const AwsEndpoints endpoints;

  // The default transport: a fresh HTTP client for this one request (30 s
  // per phase, no redirects, the system's trust store), closed after it.
  static boost::asio::awaitable<std::pair<int, std::string>> _http(std::string method, std::string url,
                                                                   Headers headers, std::string body);

  // One Query API call of "ec2", "sts" or "monitoring"; the reply's root
  // element (a lone "empty" element for an empty reply).
  boost::asio::awaitable<XmlElement> call(const std::string& service, const std::string& action,
                                          const AwsParams& params = {}) const;
  // One JSON API call; the decoded reply (an empty map for an empty reply).
  boost::asio::awaitable<Json> json_call(const std::string& service, const std::string& host,
                                         const std::string& region, const std::string& target,
                                         const Json& payload) const;
  // The first on-demand USD price of the product, or nothing. A price text
  // that is no number raises std::invalid_argument (not a CloudError).
  boost::asio::awaitable<std::optional<double>> price(const std::string& service_code,
                                                      const PriceFilters& filters) const;
  // The AWS account number of the keys; empty when the reply names none.
  boost::asio::awaitable<std::string> whoami() const;

  // The Query API form body: pairs sorted by name, both sides percent-encoded.
  static std::string form_body(const std::string& action, const std::string& version, const AwsParams& params);
};

}  // namespace executor::cloud
