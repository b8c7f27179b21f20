// The sign-in link to the cloud copy, made fresh on every call.
#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/link_token.h"

namespace executor::cloud {

std::string Cloud::sign_in_url() const {
  const std::string ip = reader::text_at(state(), "ip");
  const std::string key = reader::text_at(keys(), "link_key");
  if (ip.empty() || key.empty()) throw CloudError("No cloud server yet");
  // The token is letters, digits, "-", "_" and ".": nothing to escape.
  return "https://" + ip + ":" + std::to_string(PORT) + "/link/signin?t=" + link_token(key);
}

}  // namespace executor::cloud
