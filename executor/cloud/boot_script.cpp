/*
 * Builds the root shell script a new server runs at first boot, as one string assembled line by
 * line. The small predicates decide which texts may be spliced in, and user_data raises CloudError
 * for a bad one before the first script line is appended. pem_bodies turns the release keys into
 * words for the script's key loop. The script itself depends on its order: signed manifest first,
 * then the artifact whose digest that manifest names, then the image build, then the container.
 */
#include "executor/cloud/boot_script.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "executor/cloud/constants.h"
#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"

namespace executor::cloud {
namespace {

constexpr std::string_view CHANNEL_SLOT = "{channel}";
// The DER header of an Ed25519 public key (SubjectPublicKeyInfo) before its
// 32 raw bytes.
constexpr char ED25519_SPKI_BYTES[] = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00";
// The length is passed explicitly because a view made from the bare pointer would stop at that
// zero: 11 bytes instead of 12.
constexpr std::string_view ED25519_SPKI(ED25519_SPKI_BYTES, sizeof ED25519_SPKI_BYTES - 1);  // its last byte is 0

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool dotted_ipv4(std::string_view ip) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    const size_t dot = ip.find('.', at);
    const std::string_view part = ip.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // A leading, trailing or doubled dot shows up here as an empty part. The three-character limit
    // also keeps the stoi below from overflowing.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    // Some programs read a leading zero as octal, so "010" could mean 8 or 10; a lone "0" is fine.
    if (part.size() > 1 && part.front() == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // "10.0.7" passes each check in the loop and is refused here with three parts.
  return parts == 4;
}

bool url_safe_base64(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

// An https address made only of characters the shell takes as they are.
bool plain_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || url.size() == scheme.size()) return false;
  if (url.find("..") != std::string_view::npos) return false;
  // Quotes, spaces, "$", "%", "?" and braces all fail, so the address can carry no query and no
  // unfilled slot.
  return std::all_of(url.begin(), url.end(), [](char c) {
    return is_alnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '/' || c == ':';
  });
}

// Each raw key as one line of PEM body text; keys that are not 32 bytes of
// standard base64 are left out.
std::vector<std::string> pem_bodies(const std::map<std::string, std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& [id, b64] : keys) {
    try {
      const std::string raw = b64_std_dec(trim(b64));
      // 12 header bytes and 32 key bytes make 44, which is 60 base64 characters: a single PEM
      // line. Encoding again from the decoded bytes means the script gets only base64 characters,
      // whatever the given text looked like.
      if (raw.size() == 32) out.push_back(b64_std(std::string(ED25519_SPKI) + raw));
    } catch (const std::invalid_argument&) {
    }
  }
  return out;
}

}  // namespace

std::string user_data(const std::string& ip, const std::string& link_key, const std::string& channel,
                      const std::string& releases, const std::map<std::string, std::string>& keys) {
  if (!dotted_ipv4(ip)) throw CloudError("The server's address from AWS isn't an IPv4 address");
  if (!url_safe_base64(link_key)) throw CloudError("The stored link key is damaged; enter your AWS keys again");
  if (channel != "stable" && channel != "test") throw CloudError("The update channel is stable or test");
  std::string base = releases;
  // Only the first slot is filled, and a base without one is used as it stands. A second slot
  // would keep its braces and be refused by plain_https, which is why that check comes after the
  // replacement.
  if (const size_t slot = base.find(CHANNEL_SLOT); slot != std::string::npos)
    base.replace(slot, CHANNEL_SLOT.size(), channel);
  if (!plain_https(base)) throw CloudError("The release address must be a plain https address");
  // The built-in keys stand in only for an empty map. Given keys that all turn out unusable end in
  // the error below, not in a fallback.
  const std::vector<std::string> pems = pem_bodies(keys.empty() ? public_keys() : keys);
  if (pems.empty()) throw CloudError("No release key to check the server's download with");
  std::string key_words;
  for (const std::string& k : pems) key_words += (key_words.empty() ? "" : " ") + k;
  const std::string port = std::to_string(PORT);

  std::string s;
  s += "#!/bin/bash\n";
  s += "# Zentrovia Executor: first boot (made by the Windows app). Installs Docker, builds this release, starts it.\n";
  // Any failing command ends the script, so the downloads and the digest check below need no tests
  // of their own.
  s += "set -euo pipefail\n";
  s += "exec >>/var/log/zentrovia-executor-setup.log 2>&1\n";
  s += "echo \"start $(date -u)\"\n";
  s += "export DEBIAN_FRONTEND=noninteractive\n";
  // The guard keeps a second run from adding the fstab line twice.
  s += "if [ ! -f /swapfile ]; then            # a safety net for memory spikes and the build on a 1 GB server\n";
  s += "  fallocate -l " + std::to_string(SWAP_GB) +
       "G /swapfile && chmod 600 /swapfile && mkswap /swapfile && swapon /swapfile\n";
  s += "  echo '/swapfile none swap sw 0 0' >> /etc/fstab\n";
  s += "fi\n";
  s += "apt-get update -qq\n";
  s += "apt-get install -y -qq docker.io curl jq openssl >/dev/null\n";
  s += "systemctl enable --now docker\n";
  s += "mkdir -p /opt/zentrovia-executor && cd /opt/zentrovia-executor\n";
  s += "curl -fsSL --retry 5 " + base + "/manifest.json -o manifest.json\n";
  // The manifest names the artifact's digest, so it must itself be the
  // release's: nothing is downloaded unless a release key signed it.
  s += "curl -fsSL --retry 5 " + base + "/manifest.sig -o manifest.sig\n";
  // The signature is published as base64 text, while openssl reads the raw bytes.
  s += "base64 -d manifest.sig > manifest.sig.bin\n";
  s += "SIGNED=0\n";
  s += "KEYS=(" + key_words + ")\n";
  s += "for K in \"${KEYS[@]}\"; do\n";
  // The "--" is needed because the format itself begins with dashes. The doubled backslashes leave
  // "\n" for the shell's printf to expand.
  s += "  printf -- '-----BEGIN PUBLIC KEY-----\\n%s\\n-----END PUBLIC KEY-----\\n' \"$K\" > release-key.pem\n";
  // Inside an "if" a failed verification doesn't trip "set -e", so the loop goes on to the next
  // key; one match is enough.
  s += "  if openssl pkeyutl -verify -pubin -inkey release-key.pem -rawin -in manifest.json -sigfile manifest.sig.bin"
       " >/dev/null; then SIGNED=1; fi\n";
  s += "done\n";
  s += "if [ \"$SIGNED\" != 1 ]; then echo \"manifest.json is not signed by a release key\"; exit 1; fi\n";
  // Prefers the build for this machine ("server-linux-arm64" on aarch64, otherwise
  // "server-linux-amd64") and falls back to "server" when that entry is absent or empty. If
  // version, url or sha256 is missing, jq prints nothing, read meets end of input and returns
  // non-zero, and "set -e" stops the script.
  s += "read -r V URL SHA < <(jq -r --arg arch \"$(if [ \"$(uname -m)\" = aarch64 ]; then echo arm64; else echo amd64; "
       "fi)\" '.artifacts as $a | (if (($a[\"server-linux-\" + $arch] // {}) | length) > 0 then $a[\"server-linux-\" + "
       "$arch] else $a.server end) as $p | select(.version and $p.url and $p.sha256) | \"\\(.version) \\($p.url) "
       "\\($p.sha256)\"' manifest.json)\n";
  s += "curl -fsSL --retry 5 \"" + base + "/$URL\" -o server.tgz\n";
  // sha256sum expects the digest, two spaces and the file name. A mismatch stops the script before
  // the archive is unpacked.
  s += "echo \"$SHA  server.tgz\" | sha256sum -c -\n";
  s += "rm -rf src && mkdir src && tar -xzf server.tgz -C src\n";
  s += "docker build -q --build-arg VERSION=\"$V\" -t zentrovia-executor:\"$V\" src\n";
  // The MAC is read on the host, from the interface of the default route, because the container's
  // own interface has a different one.
  s += "IF=$(ip route show default | awk '{print $5; exit}')\n";
  s += "MAC=$(cat /sys/class/net/\"$IF\"/address)\n";
  // The name must be free for the run below; "|| true" covers the usual first boot, when there is
  // no such container.
  s += "docker rm -f executor >/dev/null 2>&1 || true\n";
  s += "docker run -d --name executor --restart unless-stopped --memory 1500m \\\n";
  // The named volume holds /data outside the container, so removing the container above doesn't
  // lose it.
  s += "  -p " + port + ":" + port + " -p 80:8080 -v executor-data:/data \\\n";
  s += "  -e EXECUTOR_TLS=1 -e EXECUTOR_PUBLIC_HOST=" + ip + " -e EXECUTOR_PUBLIC_IP=" + ip +
       " -e EXECUTOR_MAC=\"$MAC\" \\\n";
  // The certificate responder listens where port 80 is mapped to, and the
  // server must be reachable from outside its container.
  s += "  -e EXECUTOR_ALLOW_LIVE=1 -e EXECUTOR_LINK_KEY=" + link_key +
       " -e EXECUTOR_ACME_PORT=8080 -e EXECUTOR_BIND=0.0.0.0 zentrovia-executor:\"$V\"\n";
  s += "echo \"done $V $(date -u)\"\n";
  return s;
}

}  // namespace executor::cloud
