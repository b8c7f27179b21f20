// A small EC2 and CloudWatch account behind the AWS fake: security groups
// with their inbound rules, Elastic IPs, instances that go pending ->
// running -> terminated over a few readings, dated images, a region with or
// without a default VPC, status checks and alarms. Replies follow the
// layouts of AWS's API reference (nested tag and rule items included), so
// readers that pick items by content meet what AWS sends. Tests script
// refusals with the fake's one-off replies, which come first.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/aws_fake.h"

namespace executor::test {

class Ec2Model {
 public:
  struct Group {
    std::string id, name, vpc, tag;
    std::vector<int> ports;  // inbound TCP ports open to everyone
  };
  struct Address {
    std::string allocation_id, ip, tag;
  };
  struct Event {
    std::string code, description, not_before;
  };
  struct Instance {
    std::string id, type, state, tag, image, user_data, group;
    std::vector<Event> events;
    std::string ip;
    std::string reason_code, reason_message;
    int readings = 0;  // state readings since the last change
  };
  struct Image {
    std::string id, date;
  };
  struct Alarm {
    std::string name, reason, since;
    std::vector<std::string> instances;
  };

  // Installs itself as the fake's model; the fake must outlive it.
  explicit Ec2Model(AwsFake& fake);
  ~Ec2Model();

  // Everything below is read and changed under `mu` while the fake runs.
  mutable std::recursive_mutex mu;
  std::string account = "123456789012";
  bool default_vpc = true;
  // Readings of a pending instance before it runs, and of a shutting-down
  // one before it is gone; a negative count never moves.
  int readings_to_run = 1;
  int readings_to_end = 1;
  // The address AllocateAddress hands out.
  std::string next_ip = "127.0.0.2";
  // DeleteSecurityGroup answers DependencyViolation while a server using
  // the group has not ended, as AWS does.
  std::vector<Group> groups;
  std::vector<Address> addresses;
  std::vector<Instance> instances;
  std::vector<Image> images{{"ami-0a1b2c3d4e5f00001", "2026-10-01T10:00:00.000Z"},
                            {"ami-0a1b2c3d4e5f00002", "2026-11-20T09:30:00.000Z"}};
  std::vector<Alarm> alarms;
  // A status item per listed instance: {system, instance} words.
  std::string system_status = "ok", instance_status = "ok";

  Instance* instance(const std::string& id);

 private:
  std::optional<AwsReply> answer(const AwsRequest& r);
  AwsFake& fake_;
  int serial_ = 0;
};

}  // namespace executor::test
