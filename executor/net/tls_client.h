// How outbound TLS connections check the server: the system trust store, an
// extra trusted CA file, or a pinned certificate fingerprint.
#pragma once
#include <openssl/types.h>
#include <string>

namespace executor::net {

struct TlsOptions {
  // Also trust the CAs in this PEM file (tests, private deployments).
  std::string ca_file;
  // SHA-256 of the server certificate (DER), hex with or without colons.
  // When set, that certificate is accepted whoever issued it and nothing
  // else is; the host name is not checked.
  std::string pin_sha256;
  // Turns every check off; only for peers that are checked another way.
  bool insecure = false;

  bool pinned() const { return !pin_sha256.empty(); }
};

// Sets the verification policy of a client SSL_CTX (default paths, the
// extra CA file, or the pin). Throws std::runtime_error when the CA file
// cannot be read. Host name checks stay with the caller (per connection)
// except in pinned mode, where the pin alone decides.
void apply_tls_options(SSL_CTX* ctx, const TlsOptions& options);

// Lower-case hex SHA-256 of a certificate's DER form.
std::string cert_sha256_hex(X509* cert);

// Normalises a fingerprint text: lower case, colons and spaces dropped.
std::string normalise_fingerprint(const std::string& text);

}  // namespace executor::net
