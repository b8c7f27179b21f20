// Taking the cloud executor off the user's AWS account: every tagged server,
// then the static addresses, then the firewall rules, so nothing is left
// that AWS bills for; then the link key is renewed so that no sign-in link
// made for the removed server opens a later one.
#include <algorithm>
#include <string>
#include <vector>

#include "executor/cloud/cloud.h"
#include "executor/cloud/kept.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/net/loop.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor::cloud {
namespace {

constexpr int END_READINGS = 60;
constexpr int FIREWALL_ATTEMPTS = 6;
constexpr size_t RENEWED_KEY_BYTES = 32;

}  // namespace

boost::asio::awaitable<void> Cloud::remove() {
  const Aws client = aws();
  const std::string iid = install_id();
  _save(Json{{"status", "deleting"}, {"error", ""}});
  try {
    std::vector<std::string> ids;
    for (const XmlElement& item : co_await _find(client, "DescribeInstances", "item", iid)) {
      std::string id = xml_text(item, "instanceId");
      if (id.starts_with("i-")) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // All are told to end before any is waited for, so they shut down together.
    for (const std::string& id : ids) {
      const AwsParams one{{"InstanceId.1", id}};
      co_await client.call("ec2", "TerminateInstances", one);
      _step("Deleting the server " + id);
    }
    for (const std::string& id : ids) {
      const AwsParams one{{"InstanceId.1", id}};
      for (int reading = 0; reading < END_READINGS; ++reading) {
        if (instance_state(co_await client.call("ec2", "DescribeInstances", one)) == "terminated") break;
        co_await net::sleep_for(pauses.poll_s);
      }
    }
    for (const XmlElement& item : co_await _find(client, "DescribeAddresses", "item", iid)) {
      const std::string alloc = xml_text(item, "allocationId");
      if (alloc.empty()) continue;
      const AwsParams release{{"AllocationId", alloc}};
      co_await client.call("ec2", "ReleaseAddress", release);
      _step("Released the static IP " + xml_text(item, "publicIp"));
    }
    for (const XmlElement& item : co_await _find(client, "DescribeSecurityGroups", "item", iid)) {
      const std::string group = xml_text(item, "groupId");
      if (group.empty()) continue;
      const AwsParams drop{{"GroupId", group}};
      // AWS refuses to delete a group while a terminated server's network
      // card still holds it; that passes within a minute.
      for (int attempt = 1;; ++attempt) {
        bool refused = false;
        try {
          co_await client.call("ec2", "DeleteSecurityGroup", drop);
        } catch (const CloudError&) {
          if (attempt >= FIREWALL_ATTEMPTS) throw;
          refused = true;
        }
        if (!refused) break;
        co_await net::sleep_for(pauses.firewall_s);
      }
      _step("Deleted the firewall rule " + group);
    }
    Json stored = keys();
    if (!reader::text_at(stored, "link_key").empty()) {
      stored["link_key"] = b64u(random_bytes(RENEWED_KEY_BYTES));
      CloudKept(store, vault).set_keys(stored);
    }
    const Json record = state();
    const Json* region = reader::member(record, "region");
    const Json* steps = reader::member(record, "steps");
    CloudKept(store, vault).set_record(Json{{"status", "none"},
                                            {"region", region ? *region : Json()},
                                            {"steps", steps && steps->is_array() ? *steps : Json::array()}});
    _step("Deleted. AWS no longer bills for it");
  } catch (const std::exception& e) {
    // A lost connection is recorded too: it would otherwise leave
    // "deleting" standing for ever.
    if (net::is_cancellation(e)) throw;
    _failed(e, "Delete stopped: ", "cloud delete");
  }
}

}  // namespace executor::cloud
