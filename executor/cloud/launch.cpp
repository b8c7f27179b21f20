// The static address, the server and their joining: each found again by
// the installation's tag before anything is made, so a creation run again
// after a stop continues with what the last one made.
#include <cstdlib>
#include <string>
#include <vector>

#include "executor/cloud/boot_script.h"
#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor::cloud {
namespace {

// Readings of the server's state before giving up. The "5 minutes" in the time-out message fits a
// pause of 5 seconds: 60 x 5 = 300 s.
constexpr int START_READINGS = 60;

// The release base address: the "cloud" settings' "releases", else the
// environment's, else the built-in one.
std::string release_base(const Settings& settings) {
  std::string base = reader::text_at(settings.section("cloud"), "releases");
  if (base.empty()) {
    const char* env = std::getenv(RELEASES_ENV);
    // A variable that is set but empty counts as unset.
    base = env && *env ? std::string(env) : std::string(RELEASES);
  }
  return base;
}

// The newest image among the answer's items with an "ami-" id; among equal
// dates the first. Null when there is none.
const XmlElement* newest_image(const XmlElement& reply) {
  const XmlElement* best = nullptr;
  std::string best_date;
  for (const XmlElement* item : xml_find(reply, "item")) {
    // EC2 answers also use "item" for nested lists, so an element counts as an image only by its
    // id.
    if (!xml_text(*item, "imageId").starts_with("ami-")) continue;
    const std::string date = xml_text(*item, "creationDate");
    // Creation dates are ISO 8601 text, which sorts in time order: "2024-05-01..." is greater than
    // "2024-04-23...". The test for no best yet lets the first image in even when its date is
    // empty.
    if (!best || date > best_date) {
      best = item;
      best_date = date;
    }
  }
  return best;
}

}  // namespace

// The state name inside the first "instanceState" of a DescribeInstances
// answer; empty without one.
std::string instance_state(const XmlElement& reply) {
  const std::vector<const XmlElement*> states = xml_find(reply, "instanceState");
  return states.empty() ? std::string() : xml_text(*states.front(), "name");
}

// Returns the public IP and its allocation id: the first tagged address that has an allocation id,
// else a newly allocated one. Looking first keeps repeated runs from piling up addresses.
boost::asio::awaitable<std::pair<std::string, std::string>> Cloud::_address(const Aws& aws, const std::string& iid) {
  const std::vector<XmlElement> items = co_await _find(aws, "DescribeAddresses", "item", iid);
  std::string ip, alloc;
  for (const XmlElement& item : items) {
    if (xml_text(item, "allocationId").empty()) continue;
    ip = xml_text(item, "publicIp");
    alloc = xml_text(item, "allocationId");
    _step("Using the static IP made before: " + ip);
    break;
  }
  if (alloc.empty()) {
    AwsParams params{{"Domain", "vpc"}};
    // The tags travel in the allocation request itself, so the address can be found again even if
    // the run stops right after it.
    for (const auto& [name, value] : tags("elastic-ip", iid)) params[name] = value;
    const XmlElement reply = co_await aws.call("ec2", "AllocateAddress", params);
    ip = xml_text(reply, "publicIp");
    alloc = xml_text(reply, "allocationId");
    _step("Got a static IP (Elastic IP): " + ip);
  }
  // Saved before the server exists; sign_in_url later reads the IP from this record.
  _save(Json{{"ip", ip}, {"allocation_id", alloc}});
  co_return std::pair{ip, alloc};
}

// Returns the id of a tagged server that is still alive, or launches one. The size, the link key
// and the release address are read here from the record, the keys and the settings.
boost::asio::awaitable<std::string> Cloud::_instance(const Aws& aws, const std::string& iid, const std::string& sg,
                                                     const std::string& ip, const std::string& channel) {
  std::string type = reader::text_at(state(), "size");
  if (type.empty()) type = DEFAULT_SIZE;
  // Terminated and shutting-down servers are never taken up again.
  const AwsParams alive{{"Filter.2.Name", "instance-state-name"},
                        {"Filter.2.Value.1", "pending"},
                        {"Filter.2.Value.2", "running"},
                        {"Filter.2.Value.3", "stopping"},
                        {"Filter.2.Value.4", "stopped"}};
  // The state filter is number 2 because _find puts the tag in Filter.1 and lets extra parameters
  // overwrite its own; a Filter.1 here would drop the tag and match other servers.
  const std::vector<XmlElement> items = co_await _find(aws, "DescribeInstances", "item", iid, alive);
  std::string inst;
  for (const XmlElement& item : items) {
    const std::string id = xml_text(item, "instanceId");
    // Reservations, groups and tags are "item" elements too; just an id starting with "i-" marks a
    // server.
    if (id.starts_with("i-")) {
      inst = id;
      break;
    }
  }
  if (!inst.empty()) {
    // A server taken up again keeps the type it was launched with: the size read above and
    // "instance_type" in the record are touched only by a new launch.
    _step("Using the server made before (" + inst + ")");
  } else {
    // The owner is given along with the name because anyone can publish an image under a similar
    // name.
    const AwsParams ubuntu{{"Owner.1", UBUNTU_OWNER},
                           {"Filter.1.Name", "name"},
                           {"Filter.1.Value.1", UBUNTU_NAME},
                           {"Filter.2.Name", "state"},
                           {"Filter.2.Value.1", "available"}};
    const XmlElement images = co_await aws.call("ec2", "DescribeImages", ubuntu);
    const XmlElement* image = newest_image(images);
    if (!image) throw CloudError("No Ubuntu 24.04 server image in this region");
    // Checked before anything is sent: the script refuses inputs that would
    // change what the new server runs as root.
    const std::string script =
        user_data(ip, reader::text_at(keys(), "link_key"), channel, release_base(settings), public_keys());
    // A minimum and maximum of 1 ask for exactly one server. EC2 expects the user data in base64.
    // The device name must be the image's root device, so that the size and encryption apply to
    // the root disk and not to a second one. Required tokens make the instance metadata service
    // refuse requests without a session token.
    AwsParams params{{"ImageId", xml_text(*image, "imageId")},
                     {"InstanceType", type},
                     {"MinCount", "1"},
                     {"MaxCount", "1"},
                     {"SecurityGroupId.1", sg},
                     {"UserData", b64_std(script)},
                     {"BlockDeviceMapping.1.DeviceName", "/dev/sda1"},
                     {"BlockDeviceMapping.1.Ebs.VolumeSize", std::to_string(DISK_GB)},
                     {"BlockDeviceMapping.1.Ebs.VolumeType", "gp3"},
                     {"BlockDeviceMapping.1.Ebs.Encrypted", "true"},
                     {"BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true"},
                     {"MetadataOptions.HttpTokens", "required"},
                     {"MetadataOptions.HttpEndpoint", "enabled"}};
    for (const auto& [name, value] : tags("instance", iid)) params[name] = value;
    inst = xml_text(co_await aws.call("ec2", "RunInstances", params), "instanceId");
    _step("Started a " + type + " server (" + inst + ")");
    _save(Json{{"instance_type", type}});
  }
  // A creation time already in the record is kept, so a repeated run doesn't move it.
  std::string created = reader::text_at(state(), "created_at");
  if (created.empty()) created = _now_iso();
  _save(Json{{"instance_id", inst}, {"created_at", created}});
  co_return inst;
}

// Polls until the server is running, then attaches the address; EC2 refuses to attach one to a
// server that is still pending.
boost::asio::awaitable<void> Cloud::_associate(const Aws& aws, const std::string& inst, const std::string& alloc) {
  bool running = false;
  const AwsParams one{{"InstanceId.1", inst}};
  for (int reading = 0; reading < START_READINGS && !running; ++reading) {
    const std::string name = instance_state(co_await aws.call("ec2", "DescribeInstances", one));
    if (name == "running") {
      running = true;
    } else if (name == "terminated" || name == "shutting-down") {
      throw CloudError("AWS stopped the new server (" + name + ")");
    } else {
      // Any other state, including an empty one when the answer names none, means wait and read
      // again.
      co_await net::sleep_for(pauses.poll_s);
    }
  }
  if (!running) throw CloudError("The server didn't start within 5 minutes");
  const AwsParams join{{"InstanceId", inst}, {"AllocationId", alloc}};
  co_await aws.call("ec2", "AssociateAddress", join);
  _step("Attached the static IP to the server");
}

}  // namespace executor::cloud
