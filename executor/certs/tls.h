// The built-in self-signed certificate a server-mode executor serves HTTPS
// with until, or after, a certificate from a CA is in force; and the one
// writer of the certificate folders' files.
#pragma once
#include "executor/core/util.h"
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace executor::certs {

struct CertFiles {
  std::string cert_path;
  std::string key_path;
};

// <data_dir>/tls/cert.pem and key.pem: a P-256 key and a certificate for
// "localhost", 127.0.0.1 and `host` (a name or an address; empty adds
// nothing), valid from a day ago for 825 days. Made when either file is
// missing, else returned without opening either. File-system and crypto
// errors reach the caller.
CertFiles ensure_cert(const std::string& data_dir, const std::string& host);

// The writers of key and certificate files (owner-only from the start for
// secrets, replaced whole by rename).
using executor::replace_file;
using executor::replace_private_file;

}  // namespace executor::certs
