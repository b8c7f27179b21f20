// The built-in self-signed certificate a server-mode executor serves HTTPS
// with until, or after, a certificate from a CA is in force; and the one
// writer of the certificate folders' files.
#pragma once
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

// Replaces `path` with `bytes`: written to a new file beside it, created
// with `mode` (the umask applies) so a key is never readable by others even
// for a moment, synced and renamed over, so a crash leaves the old file or
// the new one, never a cut one. Throws std::system_error.
void replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);
// replace_file for secrets: owner read and write only.
void replace_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace executor::certs
