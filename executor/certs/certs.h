// Which certificate pair a server-mode executor serves, what a certificate
// file says, and the plain-words explanations of why a certificate could
// not be had.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"

namespace executor {
class Settings;
}

namespace executor::certs {

class AcmeError;

// The path prefix the HTTP-01 challenge responder answers.
inline constexpr char CHALLENGE_PREFIX[] = "/.well-known/acme-challenge/";

// <ddir>/tls/acme (ddir empty: the data folder); not created here.
std::string _dir(const std::string& ddir = "");

// What a certificate file says (of a chain, its first certificate).
struct CertInfo {
  std::vector<std::string> names;  // DNS names, then IP addresses
  std::string not_before;          // "2025-06-01T12:34:56+00:00"
  std::string not_after;
  std::string issuer;  // RFC 4514
  bool self_signed = false;
  double lifetime_s = 0;
  std::time_t not_after_time = 0;

  // {names, not_before, not_after, issuer, self_signed, lifetime_s}.
  Json json() const;
};

// nullopt when the file cannot be read or holds no PEM certificate that
// decodes whole: its subjectAltName and its dates included.
std::optional<CertInfo> cert_info(const std::string& path);
// The same of PEM text (a chain before it is installed).
std::optional<CertInfo> cert_info_of(std::string_view pem);

enum class CertSource { builtin, letsencrypt };
// "builtin", "letsencrypt".
const char* source_word(CertSource s);

struct ActiveFiles {
  std::string cert_path;
  std::string key_path;
  CertSource source = CertSource::builtin;
  // Why the CA's pair, asked for, gave way to the built-in one ("its key
  // does not fit its certificate"); empty when it did not.
  std::string passed_over = {};
};

// The CA's pair when https.mode is "letsencrypt", its certificate reads,
// it has not run out and its key is the certificate's; else the built-in
// pair (made when missing, for `host`). ddir empty: the data folder.
ActiveFiles active_files(const Settings& settings, const std::string& ddir = "", const std::string& host = "");

// Every user-facing failure of the certificate feature.
struct Explanation {
  std::string code;
  std::string title;
  std::string message;
  std::vector<std::string> fix;
  std::string detail;

  // {code, title, message, fix, detail}.
  Json json() const;
};

// What a message is filled in with; empty when not given.
struct MsgValues {
  std::string addr;
  std::string public_ip;
  std::string local;
  std::string resolved;
  std::string detail;
};

// The entry for `code`, or the fallback for a code without one.
Explanation _msg(const std::string& code, const MsgValues& values = {});
// An ACME failure for `addr` (the identifier ordered) in words.
Explanation explain(const AcmeError& e, const std::string& addr, const std::string& public_ip = "");

}  // namespace executor::certs
