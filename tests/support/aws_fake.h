// A loopback stand-in for AWS's EC2, STS, CloudWatch and Price List
// endpoints: the project's HTTP server over TLS with a certificate of the
// test CA, on its own thread. It checks every request's Signature Version 4
// with its own verifier (written from AWS's description of the algorithm,
// independent of the client's signer) against the one key pair it knows,
// answers a bad signature with SignatureDoesNotMatch and an unknown key with
// InvalidClientTokenId in the error layout of the service asked, logs every
// request and answers each action (Query API) or target (JSON API) with the
// replies a test scripts.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor/core/models.h"
#include "tests/support/support.h"

namespace executor::test {

struct AwsReply {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml;charset=UTF-8";
  static AwsReply xml(std::string body, int status = 200) { return {status, std::move(body)}; }
  static AwsReply json(std::string body, int status = 200) {
    return {status, std::move(body), "application/x-amz-json-1.1"};
  }
  static AwsReply html(std::string body, int status) { return {status, std::move(body), "text/html"}; }
};

// AWS's error answer in the layout of `service` ("ec2", "sts",
// "monitoring" or "pricing").
AwsReply error_reply(const std::string& service, int status, const std::string& code, const std::string& message);

// One request as received, with what the fake read from it.
struct AwsRequest {
  std::string method;
  std::string target;
  Headers headers;  // in the order and letter case sent
  std::string body;
  std::string service;  // from the credential scope
  std::string region;   // from the credential scope
  std::string action;   // the form's Action, or the X-Amz-Target
  std::vector<std::pair<std::string, std::string>> form;  // the Query API's pairs, decoded, in order
  bool signature_ok = false;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// The signature check on its own, for checking the checker against AWS's
// published vectors: true when `authorization` is the right
// "AWS4-HMAC-SHA256 ..." value for the request under the secret.
bool aws_signature_matches(const std::string& method, const std::string& path, const std::string& query,
                           const Headers& headers, const std::string& body, const std::string& secret);

class AwsFake {
 public:
  AwsFake(const TestCa& ca, std::string key_id, std::string secret);
  ~AwsFake();
  AwsFake(const AwsFake&) = delete;
  AwsFake& operator=(const AwsFake&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // The standing reply to an action or target, and one-off replies used in
  // order before it. An action without any reply gets AWS's InvalidAction.
  void on(const std::string& action, AwsReply reply);
  void then(const std::string& action, AwsReply reply);
  // Answers every signed request that no one-off reply takes, before the
  // standing replies; it gives nothing for actions it leaves to them. Runs
  // on the fake's thread, under the fake's lock.
  using Model = std::function<std::optional<AwsReply>(const AwsRequest&)>;
  void model(Model m);
  std::vector<AwsRequest> requests() const;
  // The requests for one action or target.
  std::vector<AwsRequest> requests(const std::string& action) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace executor::test
