// What the Axis Direct tests share: a test RSA key pair made by openssl and
// the broker's sealed reply envelope.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/brokers/axis/axis.h"
#include "tests/support/support.h"

namespace executor::test::axis_support {

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

// A test RSA key pair made by openssl: the private key's file and the
// public key as the handshake gives it (base64 DER on one line).
struct RsaKey {
  explicit RsaKey(const test::TempDir& dir, const std::string& algorithm = "RSA -pkeyopt rsa_keygen_bits:2048") {
    priv = (dir.path() / "key.pem").string();
    auto made = test::sh("openssl genpkey -algorithm " + algorithm + " -out '" + priv + "' 2>&1");
    if (made.status != 0) throw std::runtime_error(made.output);
    pub = test::sh("openssl pkey -in '" + priv + "' -pubout -outform DER | base64 -w0").output;
  }
  std::string priv, pub;
};

// The broker's sealed reply: the inner map sealed under the login's key.
inline Response sealed_reply(const Json& inner, const std::string& key, int status = 200) {
  return Response{status, Json{{"status", "OK"}, {"data", {{"payload", brokers::axis::encrypt_payload(inner, key)}}}}, "", {}};
}

inline Json ok(Json data) { return Json{{"status", "OK"}, {"statusCode", 200}, {"data", std::move(data)}}; }

}  // namespace executor::test::axis_support
