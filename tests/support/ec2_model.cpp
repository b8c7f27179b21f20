/*
 * Plays the part of EC2, with one STS and one CloudWatch call, behind a fake AWS endpoint. The
 * constructor hooks answer() into the fake, and each request is then matched by its action name.
 * Calls that create or change something edit the model's groups, addresses or instances, and the
 * Describe calls render the current state as XML, so later answers reflect earlier ones. Starting,
 * stopping and ending an instance only set a passing state such as "pending"; repeated
 * DescribeInstances calls move it on. One lock covers a whole answer.
 */
#include "tests/support/ec2_model.h"

#include <algorithm>
#include <map>

namespace executor::test {
namespace {

constexpr char EC2_NS[] = "http://ec2.amazonaws.com/doc/2016-11-15/";
constexpr char REQUEST_ID[] = "<requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>";

// A field that is absent and one that is sent empty both give an empty string, so callers can't
// tell them apart. If a name is repeated, the first one counts.
std::string form_value(const AwsRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.form)
    if (n == name) return v;
  return {};
}

// The values of "<prefix>.1", "<prefix>.2", ... in order.
std::vector<std::string> numbered(const AwsRequest& r, const std::string& prefix) {
  std::vector<std::string> out;
  // Counting stops at the first gap or empty value: with .1, .2 and .4 sent, only the first two
  // are returned.
  for (int i = 1;; ++i) {
    std::string v = form_value(r, prefix + "." + std::to_string(i));
    if (v.empty()) return out;
    out.push_back(std::move(v));
  }
}

// The root element is built from the action, so "RunInstances" gives "RunInstancesResponse". STS
// and CloudWatch answers have another namespace and a result wrapper, so they are written out in
// full where they are needed.
AwsReply ec2(const std::string& action, const std::string& inner) {
  return AwsReply::xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action + "Response xmlns=\"" + EC2_NS +
                       "\">\n  " + REQUEST_ID + "\n" + inner + "\n</" + action + "Response>");
}

AwsReply ec2_error(const std::string& code, const std::string& message) {
  return error_reply("ec2", 400, code, message);
}

// The argument is the value of the first tag, the one that searches filter on. It is the
// installation's tag, not the id of an instance.
std::string tag_set(const std::string& iid) {
  return "<tagSet><item><key>zentrovia-executor</key><value>" + iid +
         "</value></item><item><key>Name</key><value>Zentrovia Executor</value></item></tagSet>";
}

std::string state_code(const std::string& name) {
  static const std::map<std::string, std::string> codes{{"pending", "0"},  {"running", "16"}, {"shutting-down", "32"},
                                                        {"terminated", "48"}, {"stopping", "64"}, {"stopped", "80"}};
  auto it = codes.find(name);
  // "running" gives 16. A name that isn't in the table gives 0, the same code as "pending".
  return it == codes.end() ? "0" : it->second;
}

// The element name is a parameter because the same code and name pair appears as instanceState,
// currentState and previousState.
std::string instance_state_xml(const std::string& element, const std::string& name) {
  return "<" + element + "><code>" + state_code(name) + "</code><name>" + name + "</name></" + element + ">";
}

}  // namespace

Ec2Model::Ec2Model(AwsFake& fake) : fake_(fake) {
  // The fake keeps a callback that holds `this`, so the model must stay at one address while it is
  // hooked in. The destructor puts an empty callback in its place, which means the fake has to
  // outlive the model.
  fake_.model([this](const AwsRequest& r) { return answer(r); });
}

Ec2Model::~Ec2Model() { fake_.model({}); }

// The pointer leads into the `instances` vector and is good only until that vector grows or
// shrinks. Use it within one answer, with `mu` held.
Ec2Model::Instance* Ec2Model::instance(const std::string& id) {
  for (Instance& i : instances)
    if (i.id == id) return &i;
  return nullptr;
}

std::optional<AwsReply> Ec2Model::answer(const AwsRequest& r) {
  std::lock_guard guard(mu);
  const std::string& a = r.action;
  // The tag filter every search of this installation's resources sends.
  const bool by_tag = form_value(r, "Filter.1.Name") == "tag:zentrovia-executor";
  const std::string tag = form_value(r, "Filter.1.Value.1");
  // One counter serves every prefix, so a group, an address and an instance never share a number.
  // The 17 hex digits and the closing null fill the 18 bytes exactly.
  auto serial = [this](const std::string& prefix) {
    char digits[18];
    std::snprintf(digits, sizeof digits, "%017x", ++serial_);
    return prefix + digits;
  };

  if (a == "GetCallerIdentity")
    return AwsReply::xml("<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
                         "  <GetCallerIdentityResult>\n    <Arn>arn:aws:iam::" + account +
                         ":user/executor</Arn>\n    <UserId>AIDACKCEVSQ6C2EXAMPLE</UserId>\n    <Account>" + account +
                         "</Account>\n  </GetCallerIdentityResult>\n  <ResponseMetadata>\n    "
                         "<RequestId>01234567-89ab-cdef-0123-456789abcdef</RequestId>\n  </ResponseMetadata>\n"
                         "</GetCallerIdentityResponse>\n");

  // With `default_vpc` off, the answer is a successful but empty set, not an error. That same
  // switch makes CreateSecurityGroup insist on a VpcId.
  if (a == "DescribeVpcs")
    return ec2(a, default_vpc ? "<vpcSet><item><vpcId>vpc-1a2b3c4d</vpcId><state>available</state>"
                                "<cidrBlock>172.31.0.0/16</cidrBlock><isDefault>true</isDefault>" +
                                    tag_set("") + "</item></vpcSet>"
                              : "<vpcSet/>");
  if (a == "DescribeSecurityGroups") {
    std::string items;
    for (const Group& g : groups) {
      if (by_tag && g.tag != tag) continue;
      std::string rules;
      // Each stored port becomes a rule of its own, with equal from and to ports, open to all IPv4
      // and IPv6 addresses.
      for (int port : g.ports)
        rules += "<item><ipProtocol>tcp</ipProtocol><fromPort>" + std::to_string(port) + "</fromPort><toPort>" +
                 std::to_string(port) +
                 "</toPort><groups/><ipRanges><item><cidrIp>0.0.0.0/0</cidrIp></item></ipRanges><ipv6Ranges><item>"
                 "<cidrIpv6>::/0</cidrIpv6></item></ipv6Ranges><prefixListIds/></item>";
      items += "<item><ownerId>" + account + "</ownerId><groupId>" + g.id + "</groupId><groupName>" + g.name +
               "</groupName><groupDescription>Zentrovia Executor</groupDescription><vpcId>" + g.vpc +
               "</vpcId><ipPermissions>" + rules +
               "</ipPermissions><ipPermissionsEgress><item><ipProtocol>-1</ipProtocol><groups/><ipRanges><item>"
               "<cidrIp>0.0.0.0/0</cidrIp></item></ipRanges></item></ipPermissionsEgress>" +
               tag_set(g.tag) + "</item>";
    }
    return ec2(a, "<securityGroupInfo>" + items + "</securityGroupInfo>");
  }
  if (a == "CreateSecurityGroup") {
    if (!default_vpc && form_value(r, "VpcId").empty())
      return ec2_error("VPCIdNotSpecified", "No default VPC for this user");
    // The group starts with no ports; AuthorizeSecurityGroupIngress adds them. Its tag is the
    // first tag of the first specification, so the tag that searches filter on has to be sent
    // first.
    Group g{serial("sg-"), form_value(r, "GroupName"), form_value(r, "VpcId"),
            form_value(r, "TagSpecification.1.Tag.1.Value"), {}};
    groups.push_back(g);
    return ec2(a, "<return>true</return><groupId>" + g.id + "</groupId>" + tag_set(g.tag));
  }
  if (a == "AuthorizeSecurityGroupIngress") {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.id == form_value(r, "GroupId"); });
    if (g == groups.end()) return ec2_error("InvalidGroup.NotFound", "The security group does not exist");
    // Permissions are numbered from 1, and the first one without a FromPort ends the loop. Only
    // FromPort is read, so each permission stands for a single port.
    for (int i = 1; !form_value(r, "IpPermissions." + std::to_string(i) + ".FromPort").empty(); ++i) {
      const int port = std::stoi(form_value(r, "IpPermissions." + std::to_string(i) + ".FromPort"));
      // Each port is stored before the next is checked, so a port listed twice in one request
      // counts as a duplicate too.
      if (std::count(g->ports.begin(), g->ports.end(), port))
        return ec2_error("InvalidPermission.Duplicate", "the specified rule already exists");
      g->ports.push_back(port);
    }
    return ec2(a, "<return>true</return>");
  }
  if (a == "DeleteSecurityGroup") {
    const std::string id = form_value(r, "GroupId");
    // An instance that is still "shutting-down" holds on to its group. A caller has to read it
    // with DescribeInstances until it is "terminated" before the group can be deleted.
    for (const Instance& i : instances)
      if (i.group == id && i.state != "terminated")
        return ec2_error("DependencyViolation", "resource " + id + " has a dependent object");
    // An id that matches no group still gets a successful answer, unlike ReleaseAddress, which
    // reports an unknown allocation.
    std::erase_if(groups, [&](const Group& g) { return g.id == id; });
    return ec2(a, "<return>true</return>");
  }

  if (a == "DescribeAddresses") {
    std::string items;
    for (const Address& ad : addresses) {
      if (by_tag && ad.tag != tag) continue;
      std::string assoc;
      // The link isn't stored with the address. It is found by comparing IPs, and a terminated
      // instance no longer counts even though its IP stays set.
      for (const Instance& i : instances)
        if (i.ip == ad.ip && i.state != "terminated") assoc = "<instanceId>" + i.id + "</instanceId>";
      items += "<item><publicIp>" + ad.ip + "</publicIp><allocationId>" + ad.allocation_id +
               "</allocationId><domain>vpc</domain>" + assoc + tag_set(ad.tag) + "</item>";
    }
    return ec2(a, "<addressesSet>" + items + "</addressesSet>");
  }
  if (a == "AllocateAddress") {
    // `next_ip` is handed out as it stands and isn't advanced. A test that allocates two addresses
    // must change it in between, because instances are matched to addresses by IP alone.
    Address ad{serial("eipalloc-"), next_ip, form_value(r, "TagSpecification.1.Tag.1.Value")};
    addresses.push_back(ad);
    return ec2(a, "<publicIp>" + ad.ip + "</publicIp><domain>vpc</domain><allocationId>" + ad.allocation_id +
                      "</allocationId>");
  }
  if (a == "ReleaseAddress") {
    const std::string id = form_value(r, "AllocationId");
    // erase_if returns how many entries it removed, so zero means the id was unknown.
    if (!std::erase_if(addresses, [&](const Address& ad) { return ad.allocation_id == id; }))
      return ec2_error("InvalidAllocationID.NotFound", "The allocation ID '" + id + "' does not exist");
    return ec2(a, "<return>true</return>");
  }
  if (a == "AssociateAddress") {
    Instance* i = instance(form_value(r, "InstanceId"));
    auto ad = std::find_if(addresses.begin(), addresses.end(),
                           [&](const Address& x) { return x.allocation_id == form_value(r, "AllocationId"); });
    if (!i || ad == addresses.end()) return ec2_error("InvalidParameterValue", "Unknown instance or allocation");
    // A new or restarted instance is "pending" at first, and within these calls only
    // DescribeInstances makes it "running". A caller therefore has to poll before it can associate
    // an address.
    if (i->state != "running")
      return ec2_error("IncorrectInstanceState", "The instance '" + i->id + "' is not in a valid state");
    i->ip = ad->ip;
    return ec2(a, "<return>true</return><associationId>" + serial("eipassoc-") + "</associationId>");
  }

  if (a == "DescribeImages") {
    std::string items;
    // No filter is applied: every image the test set up is returned, in its order. An image with
    // an empty date is sent without a creationDate element.
    for (const Image& im : images)
      items += "<item><imageId>" + im.id + "</imageId><imageLocation>amazon/ubuntu</imageLocation><imageState>"
               "available</imageState><imageOwnerId>099720109477</imageOwnerId>" +
               (im.date.empty() ? "" : "<creationDate>" + im.date + "</creationDate>") +
               "<architecture>arm64</architecture><name>ubuntu-noble-24.04-arm64-server</name><blockDeviceMapping>"
               "<item><deviceName>/dev/sda1</deviceName><ebs><snapshotId>snap-0123</snapshotId><volumeSize>8"
               "</volumeSize></ebs></item></blockDeviceMapping></item>";
    return ec2(a, "<imagesSet>" + items + "</imagesSet>");
  }
  if (a == "RunInstances") {
    // One instance is made per request, and only the first security group is kept. User data is
    // stored just as it was sent, with no decoding.
    Instance i;
    i.id = serial("i-");
    i.type = form_value(r, "InstanceType");
    i.state = "pending";
    i.tag = form_value(r, "TagSpecification.1.Tag.1.Value");
    i.image = form_value(r, "ImageId");
    i.user_data = form_value(r, "UserData");
    i.group = form_value(r, "SecurityGroupId.1");
    instances.push_back(i);
    return ec2(a, "<reservationId>r-1234567890abcdef0</reservationId><ownerId>" + account +
                      "</ownerId><groupSet/><instancesSet><item><instanceId>" + i.id + "</instanceId><imageId>" +
                      i.image + "</imageId>" + instance_state_xml("instanceState", "pending") +
                      "<instanceType>" + i.type + "</instanceType>" + tag_set(i.tag) + "</item></instancesSet>");
  }
  if (a == "DescribeInstances") {
    const std::vector<std::string> ids = numbered(r, "InstanceId");
    // The state filter is read only as the second filter. An empty list here, like an empty id
    // list, means no restriction.
    const std::vector<std::string> states =
        form_value(r, "Filter.2.Name") == "instance-state-name" ? numbered(r, "Filter.2.Value")
                                                                : std::vector<std::string>{};
    std::string reservations;
    for (Instance& i : instances) {
      if (by_tag && i.tag != tag) continue;
      if (!ids.empty() && std::find(ids.begin(), ids.end(), i.id) == ids.end()) continue;
      // A reading moves a changing server on, as time passes between them.
      auto move_on = [&](const char* from, const char* to, int after) {
        // With `readings_to_run` at 2, an instance just restarted has 0 readings, so two calls
        // report "pending" and the third "running". At 0 the first call already reports the new
        // state, and a negative number holds the old state for good. The count starts again after
        // a move.
        if (i.state == from && after >= 0 && i.readings >= after) i.state = to, i.readings = 0;
      };
      // No target state here is the starting state of a later line, so one reading moves an
      // instance by one step at most.
      move_on("pending", "running", readings_to_run);
      move_on("shutting-down", "terminated", readings_to_end);
      move_on("stopping", "stopped", readings_to_end);
      // Counted after the tag and id checks but before the state filter. An instance that the
      // state filter hides still moves on, and the filter judges the state it has just reached.
      ++i.readings;
      if (!states.empty() && std::find(states.begin(), states.end(), i.state) == states.end()) continue;
      const std::string reason =
          i.reason_code.empty() && i.reason_message.empty()
              ? ""
              : "<stateReason><code>" + i.reason_code + "</code><message>" + i.reason_message + "</message></stateReason>";
      // The reservation id reuses the digits after "i-". substr throws when an id has fewer than
      // two characters, so ids set up by hand need that prefix as well.
      reservations += "<item><reservationId>r-" + i.id.substr(2) + "</reservationId><ownerId>" + account +
                      "</ownerId><groupSet/><instancesSet><item><instanceId>" + i.id + "</instanceId><imageId>" +
                      i.image + "</imageId>" + instance_state_xml("instanceState", i.state) + "<instanceType>" +
                      i.type + "</instanceType><launchTime>2026-12-19T02:50:00.000Z</launchTime><placement>"
                      "<availabilityZone>ap-south-1a</availabilityZone><tenancy>default</tenancy></placement>" +
                      (i.ip.empty() ? "" : "<ipAddress>" + i.ip + "</ipAddress>") + reason +
                      "<groupSet><item><groupId>" + i.group + "</groupId><groupName>zentrovia</groupName></item>"
                      "</groupSet>" + tag_set(i.tag) + "</item></instancesSet></item>";
    }
    return ec2(a, "<reservationSet>" + reservations + "</reservationSet>");
  }
  if (a == "TerminateInstances" || a == "StartInstances" || a == "StopInstances" || a == "RebootInstances") {
    // Only the first id is acted on, even if the request lists more.
    Instance* i = instance(form_value(r, "InstanceId.1"));
    if (!i)
      return ec2_error("InvalidInstanceID.NotFound",
                       "The instance ID '" + form_value(r, "InstanceId.1") + "' does not exist");
    // Copied before the change, since the answer reports the previous state next to the current
    // one.
    const std::string before = i->state;
    if (a == "TerminateInstances") {
      // Ending works from any state, and a terminated instance stays terminated. The other three
      // actions are refused once an instance is ending or has ended.
      if (i->state != "terminated") i->state = "shutting-down";
    } else if (i->state == "terminated" || i->state == "shutting-down") {
      return ec2_error("IncorrectInstanceState", "The instance '" + i->id + "' is not in a state from which it can be "
                                                 "started.");
    } else if (a == "StartInstances") {
      // Start acts only on a stopped instance. In any other state that gets this far, such as
      // "running" or "stopping", the call succeeds and the state stays as it was.
      if (i->state == "stopped") i->state = "pending";
    } else if (a == "StopInstances") {
      if (i->state == "running" || i->state == "pending") i->state = "stopping";
    }
    // Restarts the count for the passing state just set. It also happens when the state didn't
    // change, so a second terminate during "shutting-down" makes the wait begin again.
    i->readings = 0;
    if (a == "RebootInstances") return ec2(a, "<return>true</return>");
    return ec2(a, "<instancesSet><item><instanceId>" + i->id + "</instanceId>" +
                      instance_state_xml("currentState", i->state) + instance_state_xml("previousState", before) +
                      "</item></instancesSet>");
  }
  if (a == "DescribeInstanceStatus") {
    std::string items;
    // Unknown ids are left out rather than refused, and a request without ids gets an empty set.
    // Asking for the status doesn't count as a reading, so it never moves an instance on.
    for (const std::string& id : numbered(r, "InstanceId")) {
      const Instance* i = instance(id);
      if (!i) continue;
      std::string events;
      for (const Event& e : i->events)
        events += "<item><code>" + e.code + "</code><description>" + e.description + "</description><notBefore>" +
                  e.not_before + "</notBefore></item>";
      // The system and instance status are single values of the model, shared by every instance;
      // only the events and the state are its own.
      items += "<item><instanceId>" + id + "</instanceId><availabilityZone>ap-south-1a</availabilityZone>" +
               (events.empty() ? "" : "<eventsSet>" + events + "</eventsSet>") +
               instance_state_xml("instanceState", i->state) + "<systemStatus><status>" + system_status +
               "</status><details><item><name>reachability</name><status>passed</status></item></details>"
               "</systemStatus><instanceStatus><status>" + instance_status +
               "</status><details><item><name>reachability</name><status>passed</status></item></details>"
               "</instanceStatus></item>";
    }
    return ec2(a, "<instanceStatusSet>" + items + "</instanceStatusSet>");
  }
  if (a == "DescribeAlarms") {
    std::string members;
    // All alarms are returned whatever the request asks for, each in the ALARM state. To model one
    // that has cleared, take it out of `alarms`.
    for (const Alarm& al : alarms) {
      std::string dims;
      for (const std::string& id : al.instances)
        dims += "<member><Name>InstanceId</Name><Value>" + id + "</Value></member>";
      members += "<member><AlarmName>" + al.name + "</AlarmName><StateValue>ALARM</StateValue><StateReason>" +
                 al.reason + "</StateReason><StateUpdatedTimestamp>" + al.since +
                 "</StateUpdatedTimestamp><Dimensions>" + dims + "</Dimensions></member>";
    }
    return AwsReply::xml("<DescribeAlarmsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">\n"
                         "  <DescribeAlarmsResult>\n    <MetricAlarms>" + members +
                         "</MetricAlarms>\n  </DescribeAlarmsResult>\n  <ResponseMetadata>\n    "
                         "<RequestId>f3a1b2c4-0000-1111-2222-333344445555</RequestId>\n  </ResponseMetadata>\n"
                         "</DescribeAlarmsResponse>\n");
  }
  // An action the model doesn't know gives no reply at all, which is different from an AWS error,
  // and leaves the outcome to the fake.
  return std::nullopt;
}

}  // namespace executor::test
