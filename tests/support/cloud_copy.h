// A stand-in for the cloud copy of the executor as the desktop side meets
// it: HTTPS on <ip>:8770 with its own certificate, the link sign-in with
// its own key (303 with the "xs" cookie only for a good token), and canned
// answers for the API paths; every request is logged with its body and
// cookie. Its own thread serves it.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace executor::test {

struct CloudCopyRequest {
  std::string method, path, body, cookie;
};

class CloudCopy {
 public:
  CloudCopy(std::string ip, const std::pair<std::filesystem::path, std::filesystem::path>& cert_and_key,
            std::string link_key);
  ~CloudCopy();
  CloudCopy(const CloudCopy&) = delete;
  CloudCopy& operator=(const CloudCopy&) = delete;

  // The answer to "<METHOD> <path>" from now on, with any extra headers;
  // unanswered API paths echo {"echo": body} with status 200.
  void on(const std::string& method_and_path, int status, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {});
  std::vector<CloudCopyRequest> requests() const;
  // "<METHOD> <path>" of every request, in order.
  std::vector<std::string> calls() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of a PEM certificate file's DER form.
std::string pem_fingerprint(const std::filesystem::path& pem);

}  // namespace executor::test
