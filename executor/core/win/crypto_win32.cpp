// The digests, the HMAC, the random bytes and the constant-time comparison
// of the core on Windows, through the system's CNG (BCrypt) rather than
// OpenSSL, for the desktop program: the link token, the window key and the
// launcher's file digests are shared code over these few functions.
#include <windows.h>
#include <bcrypt.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "executor/core/platform.h"
#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {

bool good(NTSTATUS s) { return s >= 0; }

// One SHA-256 or HMAC-SHA256 computation, fed in pieces.
class Hash {
 public:
  explicit Hash(std::string_view hmac_key = {}, bool hmac = false) {
    if (!good(::BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                            hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
      throw std::runtime_error("SHA-256 is not available");
    // An empty key must still give a MAC; CNG wants a non-null pointer.
    static UCHAR empty = 0;
    PUCHAR key = hmac_key.empty() ? &empty
                                  : reinterpret_cast<PUCHAR>(const_cast<char*>(hmac_key.data()));
    if (!good(::BCryptCreateHash(alg_, &h_, nullptr, 0, hmac ? key : nullptr,
                                 hmac ? static_cast<ULONG>(hmac_key.size()) : 0, 0))) {
      ::BCryptCloseAlgorithmProvider(alg_, 0);
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  ~Hash() {
    ::BCryptDestroyHash(h_);
    ::BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void add(std::string_view bytes) {
    if (!good(::BCryptHashData(h_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                               static_cast<ULONG>(bytes.size()), 0)))
      throw std::runtime_error("SHA-256 failed");
  }
  std::string finish() {
    std::string out(32, '\0');
    if (!good(::BCryptFinishHash(h_, reinterpret_cast<PUCHAR>(out.data()), 32, 0)))
      throw std::runtime_error("SHA-256 failed");
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE h_ = nullptr;
};

std::string sha256_raw(std::string_view bytes) {
  Hash h;
  h.add(bytes);
  return h.finish();
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  Hash h(key, true);
  h.add(message);
  return h.finish();
}

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && !good(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::runtime_error("The system's random source failed.");
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_raw(bytes)); }

std::string window_key(const std::optional<std::string>& local_token) {
  std::string data(WINDOW_KEY_LABEL);
  if (local_token) data += *local_token;
  return sha256_hex(data).substr(0, 32);
}

// The path is UTF-8: opened through its wide form.
std::string sha256_file(const std::string& path) {
  std::ifstream in(platform::utf8_path(path), std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  Hash h;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    if (in.gcount() > 0) h.add(std::string_view(chunk.data(), static_cast<size_t>(in.gcount())));
  }
  return to_hex(h.finish());
}

}  // namespace executor
