/*
 * Answers whether a size or region is offered by scanning the short tables declared in the header,
 * and builds the AWS permission policy as JSON. Names and codes must match exactly, so "T4G.micro"
 * or an empty string finds nothing. The policy is built on the first call and shared by reference
 * afterwards.
 */
#include "executor/cloud/constants.h"

namespace executor::cloud {

const Size* find_size(std::string_view name) {
  for (const Size& s : SIZES)
    if (s.name == name) return &s;
  return nullptr;
}

bool is_offered_region(std::string_view code) {
  for (const Region& r : REGIONS)
    if (r.code == code) return true;
  return false;
}

const Json& iam_policy() {
  static const Json policy = [] {
    Json actions = Json::array();
    // The policy allows these actions and no others, so a new kind of AWS call needs its action
    // added here, or users whose keys carry just this policy are refused.
    for (const char* a : {"sts:GetCallerIdentity", "pricing:GetProducts", "ec2:DescribeInstanceTypes",
                          "ec2:DescribeInstanceStatus", "cloudwatch:DescribeAlarms", "ec2:DescribeVpcs",
                          "ec2:DescribeImages", "ec2:DescribeInstances", "ec2:DescribeAddresses",
                          "ec2:DescribeSecurityGroups", "ec2:CreateSecurityGroup",
                          "ec2:AuthorizeSecurityGroupIngress", "ec2:DeleteSecurityGroup", "ec2:RunInstances",
                          "ec2:CreateTags", "ec2:RebootInstances", "ec2:StartInstances", "ec2:StopInstances",
                          "ec2:TerminateInstances", "ec2:AllocateAddress", "ec2:AssociateAddress",
                          "ec2:ReleaseAddress"})
      actions.push_back(a);
    Json statement = Json::object();
    statement["Sid"] = "ZentroviaExecutorServer";
    statement["Effect"] = "Allow";
    statement["Resource"] = "*";
    statement["Action"] = std::move(actions);
    Json out = Json::object();
    out["Version"] = "2012-10-17";
    out["Statement"] = Json::array({std::move(statement)});
    return out;
  }();
  return policy;
}

}  // namespace executor::cloud
