/*
 * Decides whether a downloaded manifest may be used, and makes the digests and signatures that go
 * with it. verify_manifest works in a fixed order: decode the signature, try it against the keys,
 * and only then parse the body and check its shape, so unsigned bytes never reach the JSON reader.
 * sign_manifest produces the base64 text that verify_manifest takes. The key table is the only
 * state, built once and read-only afterwards.
 */
#include "executor/core/release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "executor/core/json_reader.h"
#include "executor/core/platform.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {

// The project's own release key. Its private half never enters the
// repository: releases are signed by the publishing machine.
constexpr const char* RELEASE_KEY_ID = "rel-2026-12";
constexpr const char* RELEASE_KEY = "auL1FtKEU07FHzgHDC80eJcaTX3E5I10aogZq/mPHTE=";

constexpr std::size_t FILE_CHUNK = 1 << 20;

// A key that cannot be decoded or has the wrong length counts as not matching, so one bad entry
// does not stop the search through the others. InvalidValueError is caught here through its base
// class.
bool verifies(std::string_view body, std::string_view sig, const std::string& key_b64) {
  try {
    const std::string raw = b64_std_dec(trim(key_b64));
    if (raw.size() != 32) return false;
    return Ed25519Key::from_public_raw(raw).verify(body, sig);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

const std::map<std::string, std::string>& public_keys() {
  // Built on the first call, safely across threads, and alive to the end of the program, so the
  // returned reference stays good.
  static const std::map<std::string, std::string> keys = [] {
    std::map<std::string, std::string> k{{RELEASE_KEY_ID, RELEASE_KEY}};
#ifdef EXECUTOR_TEST_RELEASE_KEY
    k.emplace("test", EXECUTOR_TEST_RELEASE_KEY);
#endif
    return k;
  }();
  return keys;
}

std::string sha256_bytes(std::string_view bytes) { return sha256_hex(bytes); }

std::string sha256_file(const std::string& path) {
  std::ifstream in(platform::utf8_path(path), std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(FILE_CHUNK);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    // The last, short read sets the stream's end and fail flags yet still delivers bytes, so they
    // are hashed before the loop tests the stream. A 2.5 MiB file gives two full chunks and a half
    // one; a 2 MiB file ends with an empty third read, which is skipped.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Makes the digest independent of line order, line endings and comments: "b\r\n# note\n a" and
// "a\nb" both hash "a\nb". Repeated lines are kept, so they do change it.
std::string requirements_sha(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  auto keep = [&] {
    std::string t = trim(line);
    if (!t.empty() && t.front() != '#') lines.push_back(std::move(t));
    line.clear();
  };
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') keep();
    else line += c;
  }
  // The last line may have no line feed after it; if it had one, this adds nothing.
  keep();
  // Byte order of UTF-8 is code-point order.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return sha256_bytes(joined);
}

Json verify_manifest(std::string_view body, std::string_view sig_b64,
                     const std::map<std::string, std::string>& keys) {
  std::string sig;
  try {
    sig = b64_std_dec(trim(sig_b64));
  } catch (const std::invalid_argument&) {
    throw ReleaseError("the release signature is not readable");
  }
  // Keys given by the caller replace the built-in ones, they are not added to them.
  const auto& table = keys.empty() ? public_keys() : keys;
  // The ids are not compared: a good signature under one key in the table is enough.
  const bool signed_ok = std::any_of(table.begin(), table.end(),
                                     [&](const auto& kv) { return verifies(body, sig, kv.second); });
  if (!signed_ok) throw ReleaseError("the release is not signed by the release key; ignored");
  // The JSON reader would pass over a byte-order mark; the signed bytes must
  // be plain UTF-8 JSON.
  Json m;
  try {
    if (body.substr(0, 3) == "\xEF\xBB\xBF" || !valid_utf8(body)) throw JsonError("not UTF-8");
    m = loads(body);
  } catch (const JsonError&) {
    throw ReleaseError("the release manifest is not valid JSON");
  }
  // Each member is tested for presence and kind before it is read, so the order of these terms
  // matters.
  const bool ours = m.is_object() && m.contains("app") && m["app"] == APP && m.contains("version") &&
                    reader::counts(m["version"]) && m.contains("artifacts") && m["artifacts"].is_object();
  if (!ours) throw ReleaseError("the release manifest is not for this app");
  return m;
}

std::string sign_manifest(std::string_view body, std::string_view private_pem) {
  // The BIO reads the caller's memory in place, without a copy, so private_pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw InvalidValueError("the release key is not an Ed25519 private key in PEM form");
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_private_key(key.get(), raw, &len) != 1 || len != sizeof raw)
    throw InvalidValueError("the release key cannot be read");
  const std::string sig = Ed25519Key::from_private_raw(std::string_view(reinterpret_cast<char*>(raw), len)).sign(body);
  // A plain memset of a buffer about to go out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(raw, sizeof raw);
  return b64_std(sig);
}

// "base/r/manifest.json" with "/x/a.zip" gives "base/r/x/a.zip". A manifest address without a
// slash is itself taken as the folder. The scheme test is case-sensitive.
std::string artifact_url(std::string_view manifest_url, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  const std::size_t slash = manifest_url.rfind('/');
  std::string out(slash == std::string_view::npos ? manifest_url : manifest_url.substr(0, slash));
  out += '/';
  while (url.starts_with('/')) url.remove_prefix(1);
  out += url;
  return out;
}

}  // namespace executor
