#include "tests/fuzz/entries.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/certs/acme.h"
#include "executor/certs/certs.h"
#include "executor/core/signing.h"
#include "tests/fuzz/run_alone.h"
#include "tests/fuzz/scripted_server.h"

namespace executor::fuzz {
namespace {

// DER bytes as a PEM certificate file writes them: base64 in lines of 64
// between the armour lines. Mutated PEM text seldom keeps its base64 whole,
// so the fuzzer works on the DER and the reader still sees a file.
std::string pem_of(std::string_view der) {
  const std::string b64 = b64_std(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace

// Whatever the bytes, a certificate reads whole or not at all: a name list or
// a date that does not decode gives nothing, never an exception.
void certificate(std::string_view data) {
  const std::optional<certs::CertInfo> info = certs::cert_info_of(pem_of(data));
  if (info) (void)info->json();
}

// The first line names what is ordered ("ip": 127.0.0.1, anything else a
// name); the rest is the CA's script (ScriptedServer): the directory, the
// nonces and every answer of the account, the order, its authorizations,
// challenges and polls, the finalization and the chain. The CA's answers are
// told in its own words or the client's (an AcmeError, a runtime_error);
// every token published is withdrawn, however the issuance ends.
void acme_replies(std::string_view data) {
  static ScriptedServer ca;
  static const certs::Key account_key = certs::new_key();
  static const certs::Key cert_key = certs::new_key();
  const std::size_t cut = data.find('\n');
  const std::string value = data.substr(0, cut) == "ip" ? "127.0.0.1" : "executor.example";
  ca.play(cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1));
  std::vector<std::string> shown, withdrawn;
  const certs::Publish publish = [&](std::string token, std::string) -> boost::asio::awaitable<void> {
    shown.push_back(std::move(token));
    co_return;
  };
  const certs::Unpublish unpublish = [&](std::string token) -> boost::asio::awaitable<void> {
    withdrawn.push_back(std::move(token));
    co_return;
  };
  auto issuing = [&]() -> boost::asio::awaitable<void> {
    // Built apart from the co_await: GCC 12 destroys a co_await
    // expression's temporaries twice.
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    certs::ClientOptions options;
    options.directory = ca.base() + "/directory";
    certs::Client client(ex, account_key, options);
    try {
      auto registering = client.account("fuzz@executor.example");
      co_await std::move(registering);
      // Polled once each: an answer still pending ends the wait at once.
      auto ordering = client.issue(value, cert_key, publish, unpublish, 0, 0);
      const std::string chain = co_await std::move(ordering);
      if (const std::optional<certs::CertInfo> info = certs::cert_info_of(chain)) (void)info->json();
    } catch (const std::runtime_error&) {
    }
    client.close();
  };
  run_alone(issuing());
  if (withdrawn != shown) throw std::logic_error("a published token was not withdrawn");
}

}  // namespace executor::fuzz
