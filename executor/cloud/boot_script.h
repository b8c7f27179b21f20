// The first-boot script of a new cloud server: run once as root by the
// machine's first boot, it adds swap, installs Docker, fetches the channel's
// signed release, checks it and starts the executor container. Its inputs
// go into a root shell script unquoted, so each is checked against the
// narrow alphabet it is made of before any text is written.
#pragma once
#include <map>
#include <string>

namespace executor::cloud {

// The release base address, "{channel}" standing for the channel's folder.
inline constexpr char RELEASES[] = "https://releases.zentrovia.in/executor/{channel}";
// Moves the release base address (tests, private deployments); the "cloud"
// settings section's "releases" comes first when set.
inline constexpr char RELEASES_ENV[] = "EXECUTOR_CLOUD_RELEASES";

// The script text, lines ending in line feeds. CloudError for an address
// that is not dotted IPv4, a link key outside URL-safe base64, a channel
// other than "stable" and "test", or a base address that is not plain https.
// `keys` (id to standard base64 of a raw Ed25519 key) are the release keys
// the manifest's signature must verify under; the built-in ones when empty.
std::string user_data(const std::string& ip, const std::string& link_key, const std::string& channel,
                      const std::string& releases = RELEASES, const std::map<std::string, std::string>& keys = {});

}  // namespace executor::cloud
