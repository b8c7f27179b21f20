/*
 * Loads or creates a 32-byte key in the constructor, then turns JSON into encrypted, signed text
 * and back. Sealing encrypts first and signs the header and ciphertext together; opening checks
 * shape and tag before it decrypts, so both sides must agree on the byte layout. Refused tokens
 * are reported through one mutex-guarded set of kinds already warned about, while failures of the
 * key file or of sealing are thrown. A few marks about the vault live apart, in the store's
 * key-value map.
 */
#include "executor/store/vault.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "executor/core/json.h"
#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/signing.h"
#include "executor/store/kv/kv.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

constexpr unsigned char FERNET_VERSION = 0x80;
// The version is byte 0, the time bytes 1 to 8 and the IV bytes 9 to 24, so the ciphertext starts
// at byte 25.
constexpr size_t HEADER_LEN = 1 + 8 + 16;  // version, time, IV
constexpr size_t TAG_LEN = 32;

// RAND_bytes returns 1 on success; any other result throws, so the zero-filled buffer is never
// handed out as a key or IV.
std::string secure_random(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw VaultError("The system's secure random source failed.");
  return out;
}

// Takes the error number as an argument because cleanup done before the call may overwrite errno.
[[noreturn]] void file_error(const std::string& path, const std::string& action, int err) {
  throw VaultFileError("The vault key file " + path + " could not be " + action + ": " +
                       std::strerror(err) + ".");
}

// The key goes into a private temporary file that is linked into place only
// when complete, so the key file is never readable by others, never half
// written, and never replaces a key another process made meanwhile.
void create_key_file(const std::string& path) {
  const std::string key = b64u_padded(secure_random(32));
  // The temporary file sits beside the key file because a hard link needs both names on one file
  // system.
  const std::string tmp = path + "." + b64u(secure_random(6)) + ".tmp";
  const fs::path tmp_path = platform::utf8_path(tmp);
  const int fd = platform::create_exclusive(tmp_path, 0600);
  if (fd < 0) file_error(path, "created", errno);
  std::error_code ignored;
#ifndef _WIN32
  // Exactly owner read and write, whatever the process's umask took away.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    fs::remove(tmp_path, ignored);
    file_error(path, "restricted to its owner", err);
  }
#endif
  if (!platform::write_sync_close(fd, key)) {
    const int err = errno;
    fs::remove(tmp_path, ignored);
    file_error(path, "written", err);
  }
  std::error_code linked;
  fs::create_hard_link(tmp_path, platform::utf8_path(path), linked);
  fs::remove(tmp_path, ignored);
  // Linking fails when the name is taken, where a rename could replace the file. That case is no
  // error: the constructor goes on to read the key that got there first.
  if (linked && linked != std::errc::file_exists) file_error(path, "created", linked.value());
  platform::sync_folder(platform::utf8_path(path).parent_path());
}

// Surrounding white space is dropped, so a newline left by an editor does not spoil the key.
std::string read_key_text(const std::string& path) {
  const int fd = platform::open_read(platform::utf8_path(path));
  if (fd < 0) file_error(path, "read", errno);
  std::string text;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      file_error(path, "read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  constexpr const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // For " ab\n" the first kept index is 1 and the last 2, so 2 - 1 + 1 = 2 characters remain.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string hmac_sha256(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC with PKCS#7 padding; nothing when decryption or unpadding fails.
std::optional<std::string> aes_cbc(bool encrypt, const std::string& key, std::string_view iv,
                                   std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 5 bytes encrypt to 16, and 16 bytes
  // to 32.
  std::string out(in.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The chain stops at the first failure. When decrypting, wrong padding shows up only in the
  // final call.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

}  // namespace

// Only a missing name leads to a new key; other errors throw, since a new key could not open
// tokens sealed under the old one. The check looks at a link itself, so a dangling link counts as
// present and the read then fails.
Vault::Vault(const std::string& data_dir) : path_(platform::utf8_under(data_dir, "vault.key")) {
#ifdef _WIN32
  std::error_code seen;
  if (fs::symlink_status(platform::utf8_path(path_), seen).type() == fs::file_type::not_found) {
    create_key_file(path_);
    made_key_ = true;
  } else if (seen) {
    file_error(path_, "read", seen.value());
  }
#else
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) file_error(path_, "read", errno);
    create_key_file(path_);
    made_key_ = true;
  }
#endif
  // Read back even when just created, because another process may have linked its own key first.
  const std::string text = read_key_text(path_);
  std::string key;
  try {
    // Text that does not decode leaves the key empty, so the length test refuses it too.
    key = b64u_dec(text);
  } catch (const InvalidValueError&) {
  }
  if (key.size() != 32)
    throw VaultKeyError("The vault key file " + path_ +
                        " does not hold a valid key (32 bytes of URL-safe base64).");
  // The first half signs and the second encrypts. Swapping them would make every stored token
  // unopenable.
  signing_key_ = key.substr(0, 16);
  encryption_key_ = key.substr(16);
}

// A 20-byte JSON text pads to 32 bytes, giving a token of 25 + 32 + 32 = 89 bytes before base64.
std::string Vault::seal(const Json& values) const {
  const std::string plain = dumps(values);
  const std::string iv = secure_random(16);
  std::string token(1, static_cast<char>(FERNET_VERSION));
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // Writes the time highest byte first. Opening never compares it with the clock, so tokens do not
  // expire.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((now >> shift) & 0xFF);
  token += iv;
  const auto cipher = aes_cbc(true, encryption_key_, iv, plain);
  if (!cipher) throw VaultError("The value could not be sealed.");
  token += *cipher;
  // The tag covers everything before it, so it must be added last.
  token += hmac_sha256(signing_key_, token);
  return b64u_padded(token);
}

Json Vault::open(const std::optional<std::string>& blob, std::string_view what) const {
  std::optional<Json> opened = open_if(blob, what);
  return opened ? std::move(*opened) : Json::object();
}

std::optional<Json> Vault::open_if(const std::optional<std::string>& blob, std::string_view what) const {
  // Nothing stored is not a failure: it gives an empty map without a warning, and nullopt is kept
  // for refused tokens.
  if (!blob || blob->empty()) return Json::object();
  std::string data;
  try {
    data = b64u_dec(*blob);
  } catch (const InvalidValueError&) {
  }
  // The smallest token is 25 + 16 + 32 = 73 bytes, as padding fills a block even for empty text.
  // The size is tested first, so data[0] exists and the subtraction cannot wrap.
  const bool shaped = data.size() >= HEADER_LEN + 16 + TAG_LEN &&
                      static_cast<unsigned char>(data[0]) == FERNET_VERSION &&
                      (data.size() - HEADER_LEN - TAG_LEN) % 16 == 0;
  if (!shaped) {
    warn_once(what, "it is not a vault token");
    return std::nullopt;
  }
  const std::string_view signed_part(data.data(), data.size() - TAG_LEN);
  const std::string tag = hmac_sha256(signing_key_, signed_part);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(tag.data(), data.data() + signed_part.size(), TAG_LEN) != 0) {
    warn_once(what, "it was sealed under another key (vault.key was replaced or lost) or is damaged");
    return std::nullopt;
  }
  // The signed part ends before the tag, so dropping its header leaves just the ciphertext.
  const auto plain = aes_cbc(false, encryption_key_, std::string_view(data).substr(9, 16),
                             signed_part.substr(HEADER_LEN));
  if (!plain) {
    warn_once(what, "its content could not be decrypted");
    return std::nullopt;
  }
  try {
    return loads(*plain);
  } catch (const JsonError&) {
    warn_once(what, "its content is not valid JSON");
    return std::nullopt;
  }
}

void Vault::warn_once(std::string_view what, std::string_view why) const {
  {
    std::lock_guard guard(warned_mu_);
    // One warning per kind, whatever the reason: a later failure of the same kind is silent. The
    // lock ends before logging, so slow logging does not block other threads here.
    if (!warned_.emplace(what).second) return;
  }
  LOG_WARN(log::get("executor.vault"), "the stored {} could not be opened and reads as empty: {}", what, why);
}

namespace {
constexpr const char* VAULT_FORMAT = "vault_format";
constexpr const char* VAULT_TOLD = "vault_unopened_noticed";
}  // namespace

void VaultMarks::record_format() {
  if (store_.kv().get(VAULT_FORMAT).is_null()) store_.kv().put(VAULT_FORMAT, "fernet-keyfile-1");
}

// A missing mark reads as null, which equals no string, so nothing has been told yet.
bool VaultMarks::told(const std::string& seen) { return store_.kv().get(VAULT_TOLD) == Json(seen); }

void VaultMarks::note_told(const std::string& seen) { store_.kv().put(VAULT_TOLD, seen); }

void VaultMarks::forget_told() {
  if (!store_.kv().get(VAULT_TOLD).is_null()) store_.kv().erase(VAULT_TOLD);
}

}  // namespace executor
