// Finding this installation's AWS resources by their tag, and the firewall
// rule of the cloud server: one security group per installation and region
// in the region's default VPC, open on the executor's port and on port 80
// for the free certificate check.
#include <array>
#include <string>
#include <vector>

#include "executor/cloud/cloud.h"

namespace executor::cloud {
namespace {

constexpr char GROUP_DESCRIPTION[] = "Zentrovia Executor: its page and API (8770) and the free certificate check (80)";
constexpr int CHECK_PORT = 80;
const std::vector<int> OPEN_PORTS{PORT, CHECK_PORT};

int port_of(const std::string& text, int otherwise) {
  try {
    return text.empty() ? otherwise : std::stoi(text);
  } catch (const std::exception&) {
    return otherwise;
  }
}

// An inbound rule of the group that lets TCP reach `port` at all, whatever
// its sources: such a rule is the user's to keep, never doubled.
bool lets_in(const XmlElement& group, int port) {
  for (const XmlElement* rule : kids(&group, "ipPermissions")) {
    const std::string protocol = child_text(rule, {"ipProtocol"});
    if (protocol == "-1") return true;
    if (protocol != "tcp" && protocol != "6") continue;
    const int from = port_of(child_text(rule, {"fromPort"}), -1);
    const int to = port_of(child_text(rule, {"toPort"}), -1);
    if (from <= port && port <= to) return true;
  }
  return false;
}

// The ingress parameters opening each port to every IPv4 and IPv6 address.
AwsParams ingress(const std::string& group_id, const std::vector<int>& ports) {
  AwsParams p{{"GroupId", group_id}};
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string rule = "IpPermissions." + std::to_string(i + 1);
    const std::string port = std::to_string(ports[i]);
    p[rule + ".IpProtocol"] = "tcp";
    p[rule + ".FromPort"] = port;
    p[rule + ".ToPort"] = port;
    p[rule + ".IpRanges.1.CidrIp"] = "0.0.0.0/0";
    p[rule + ".Ipv6Ranges.1.CidrIpv6"] = "::/0";
  }
  return p;
}

std::string ports_text(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i)
    out += (i == 0 ? "" : (i + 1 == ports.size() ? " and " : ", ")) + std::to_string(ports[i]);
  return out;
}

}  // namespace

boost::asio::awaitable<std::vector<XmlElement>> Cloud::_find(const Aws& aws, const std::string& action,
                                                             const std::string& item, const std::string& iid,
                                                             const AwsParams& extra) {
  AwsParams params{{"Filter.1.Name", std::string("tag:") + TAG}, {"Filter.1.Value.1", iid}};
  for (const auto& [name, value] : extra) params[name] = value;
  const XmlElement reply = co_await aws.call("ec2", action, params);
  std::vector<XmlElement> found;
  for (const XmlElement* e : xml_find(reply, item)) found.push_back(*e);
  co_return found;
}

boost::asio::awaitable<std::string> Cloud::_security_group(const Aws& aws, const std::string& iid) {
  const std::vector<XmlElement> groups = co_await _find(aws, "DescribeSecurityGroups", "item", iid);
  const XmlElement* found = nullptr;
  for (const XmlElement& g : groups) {
    if (!xml_text(g, "groupId").empty()) {
      found = &g;
      break;
    }
  }
  std::string group_id;
  if (found) {
    group_id = xml_text(*found, "groupId");
    _step("Using the firewall rule made before (" + group_id + ")");
    // A group whose ingress call failed after it was made has no rule for
    // the ports; reusing it as it is would leave the server unreachable.
    std::vector<int> missing;
    for (int port : OPEN_PORTS)
      if (!lets_in(*found, port)) missing.push_back(port);
    if (!missing.empty()) {
      co_await aws.call("ec2", "AuthorizeSecurityGroupIngress", ingress(group_id, missing));
      _step("Opened port" + std::string(missing.size() > 1 ? "s " : " ") + ports_text(missing) +
            " on the firewall rule (" + group_id + ")");
    }
  } else {
    const AwsParams default_vpc{{"Filter.1.Name", "isDefault"}, {"Filter.1.Value.1", "true"}};
    const XmlElement vpcs = co_await aws.call("ec2", "DescribeVpcs", default_vpc);
    std::string vpc_id;
    for (const XmlElement* v : xml_find(vpcs, "item")) {
      vpc_id = xml_text(*v, "vpcId");
      if (!vpc_id.empty()) break;
    }
    if (vpc_id.empty())
      throw CloudError(
          "This region has no default VPC. Create one in the AWS console (VPC > Actions > Create default VPC), "
          "then try again");
    AwsParams create{{"GroupName", "zentrovia-executor-" + iid.substr(0, 8)},
                     {"VpcId", vpc_id},
                     {"GroupDescription", std::string(GROUP_DESCRIPTION)}};
    for (const auto& [name, value] : tags("security-group", iid)) create[name] = value;
    group_id = xml_text(co_await aws.call("ec2", "CreateSecurityGroup", create), "groupId");
    co_await aws.call("ec2", "AuthorizeSecurityGroupIngress", ingress(group_id, OPEN_PORTS));
    _step("Made the firewall rule (security group " + group_id + "): ports " + std::to_string(PORT) + " and 80 open");
  }
  _save(Json{{"sg_id", group_id}});
  co_return group_id;
}

}  // namespace executor::cloud
