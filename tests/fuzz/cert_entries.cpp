#include "tests/fuzz/entries.h"

#include <optional>
#include <string>

#include "executor/certs/certs.h"
#include "executor/core/signing.h"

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

}  // namespace executor::fuzz
