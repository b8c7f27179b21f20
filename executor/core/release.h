// Signed release manifests: the one check that turns a downloaded
// manifest.json and manifest.sig into a trusted manifest, the digests of
// files and requirement lists, and where an artifact is fetched from. Shared
// by the server's updater and the launcher.
#pragma once
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/versions.h"

namespace executor {

// One sentence for the user, lower case first and without a full stop.
class ReleaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application a manifest must name.
inline constexpr std::string_view APP = "executor";

// A code bundle holds the server package folder with its entry file, by
// which the launcher too recognises a bundle folder.
inline constexpr std::string_view BUNDLE_PACKAGE = "executor";
inline constexpr std::string_view BUNDLE_ENTRY = "__init__";

// The release public keys built into the program (id to standard base64 of
// the 32-byte Ed25519 key). The test build adds its own key at build time;
// nothing at run time can add one.
const std::map<std::string, std::string>& public_keys();

std::string sha256_bytes(std::string_view bytes);
// Read in 1 MiB chunks; an error opening or reading the file reaches the
// caller as std::system_error.
std::string sha256_file(const std::string& path);
// The digest of a library requirements list: lines trimmed, blank and "#"
// lines dropped, sorted, joined by line feeds.
std::string requirements_sha(std::string_view text);

// The manifest, parsed only after its signature verified against `keys` (the
// built-in keys when empty). Throws ReleaseError.
Json verify_manifest(std::string_view body, std::string_view sig_b64,
                     const std::map<std::string, std::string>& keys = {});

// The manifest.sig text for `body` under an Ed25519 private key in PEM form.
std::string sign_manifest(std::string_view body, std::string_view private_pem);

// An absolute http(s) address as it stands; anything else relative to the
// manifest's folder, leading "/" removed.
std::string artifact_url(std::string_view manifest_url, std::string_view url);

}  // namespace executor
