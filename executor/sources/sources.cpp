#include "executor/sources/sources.h"

#include "executor/sources/link_text.h"

namespace executor {

std::string local_sid(const std::string& client, const std::string& remote) {
  if (!client.empty() && !remote.empty() && remote != "*") return client + ":" + remote;
  return remote;
}

std::tuple<std::string, std::string, std::string> env_ids(const Json& envelope, const std::string& source) {
  std::string client = source == "zentrovia" ? link::str(envelope, "client") : "";
  std::string remote = link::str(link::map_at(envelope, "strategy"), "id");
  return {client, remote, local_sid(client, remote)};
}

}  // namespace executor
