// The AWS client against the loopback AWS fake: signed requests as AWS
// checks them, the form and JSON bodies, every error layout and the replies
// that can't be read.
#include <gtest/gtest.h>

#include "executor/cloud/aws.h"
#include "executor/core/json.h"
#include "executor/net/stream.h"
#include "tests/cloud/cloud_env.h"

namespace executor::cloud {
namespace test_aws {

using test::AwsReply;
using test_env::cloud_error;

// A proxy's error page as nginx writes it (an unclosed <hr>: not XML).
constexpr char BAD_GATEWAY[] =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>"
    "\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

struct AwsClient : test_env::CloudEnv {
  Aws client(const std::string& secret = test_env::SECRET, const std::string& key_id = test_env::KEY_ID) {
    return Aws(key_id, secret, "ap-south-1");
  }
};

TEST_F(AwsClient, WhoamiSignsAsAwsChecksAndReadsTheAccount) {
  fake.on("GetCallerIdentity", AwsReply::xml(test::read_file(test::fixture("cloud/get_caller_identity.xml"))));
  // Keys given with blanks around them sign without the blanks.
  EXPECT_EQ(go(client(std::string(" ") + test_env::SECRET + "\n", std::string("  ") + test_env::KEY_ID).whoami()),
            "123456789012");
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].signature_ok);
  EXPECT_EQ(sent[0].service, "sts");
  EXPECT_EQ(sent[0].region, "ap-south-1");
  EXPECT_EQ(sent[0].body, "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_EQ(sent[0].header("Host"), signed_host());
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_NE(sent[0].header("Authorization")->find("SignedHeaders=content-type;host;x-amz-date,"), std::string::npos);
}

TEST_F(AwsClient, RefusedKeysComeBackInWords) {
  EXPECT_EQ(cloud_error([&] { go(client("not-the-secret").whoami()); }).substr(0, 68),
            "The secret access key doesn't match this access key ID (SignatureDoe");
  EXPECT_EQ(cloud_error([&] { go(client(test_env::SECRET, "AKIAUNKNOWN").whoami()); }),
            "AWS doesn't know this access key ID (InvalidClientTokenId: The security token included in the request "
            "is invalid.)");
  // The fake refuses in each service's own error layout; all read alike.
  const std::string mismatch = "The secret access key doesn't match this access key ID (SignatureDoesNotMatch: ";
  EXPECT_EQ(cloud_error([&] { go(client("not-the-secret").call("ec2", "DescribeVpcs")); }).substr(0, mismatch.size()),
            mismatch);
  EXPECT_EQ(cloud_error([&] { go(client("not-the-secret").price("AmazonEC2", {})); }).substr(0, mismatch.size()),
            mismatch);
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.signature_ok) << r.action;
  EXPECT_EQ(cloud_error([] { Aws("", "s", "ap-south-1"); }), "Enter the AWS access key ID and secret access key");
  EXPECT_EQ(cloud_error([] { Aws("k", "", "ap-south-1"); }), "Enter the AWS access key ID and secret access key");
}

TEST_F(AwsClient, QueryRepliesThatFailOrCantBeRead) {
  const struct {
    AwsReply reply;
    std::string want;
  } cases[] = {
      {AwsReply::xml("", 403), "AWS DescribeVpcs: HTTP 403"},
      {AwsReply::html(BAD_GATEWAY, 502),
       "AWS answered 502 with something unreadable"},
      {AwsReply::xml("Service Unavailable", 200), "AWS answered 200 with something unreadable"},
      {AwsReply::xml(test::read_file(test::fixture("cloud/ec2_error.xml")), 403),
       "These AWS keys aren't allowed to do this. Give the user the policy shown here (UnauthorizedOperation: You "
       "are not authorized to perform this operation.)"},
      {AwsReply::xml("<Response><Errors><Error><Code>OptInRequired</Code></Error></Errors></Response>", 400),
       "This AWS account isn't set up for EC2 in this region yet (finish the account sign-up) (OptInRequired: )"},
      {AwsReply::xml("<Response/>", 400), "AWS DescribeVpcs: HTTP 400"},
      {AwsReply::xml("<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", 200), "AWS answered 200 with something unreadable"},
  };
  for (const auto& c : cases) {
    fake.then("DescribeVpcs", c.reply);
    EXPECT_EQ(cloud_error([&] { go(client().call("ec2", "DescribeVpcs")); }), c.want);
  }
  const Aws aws = client();
  fake.then("DescribeVpcs", AwsReply::xml("", 200));
  const XmlElement empty = go(aws.call("ec2", "DescribeVpcs"));
  EXPECT_EQ(empty.tag, "empty");
  EXPECT_TRUE(empty.children.empty());
  fake.then("DescribeVpcs", AwsReply::xml("<ok/>", 399));
  EXPECT_EQ(go(aws.call("ec2", "DescribeVpcs")).tag, "ok");
}

TEST_F(AwsClient, NamespacedErrorsOfStsAndCloudWatchAreRead) {
  fake.then("DescribeAlarms", AwsReply::xml(test::read_file(test::fixture("cloud/sts_error.xml")), 403));
  EXPECT_EQ(cloud_error([&] { go(client().call("monitoring", "DescribeAlarms")); }),
            "AWS doesn't know this access key ID (InvalidClientTokenId: The security token included in the request "
            "is invalid.)");
  EXPECT_EQ(fake.requests().back().service, "monitoring");
  EXPECT_NE(fake.requests().back().body.find("Version=2010-08-01"), std::string::npos);
}

TEST_F(AwsClient, TheFormIsSortedByNameAndPercentEncoded) {
  fake.on("DescribeImages", AwsReply::xml("<DescribeImagesResponse/>"));
  go(client().call("ec2", "DescribeImages",
                   {{"Filter.2.Name", "name"},
                    {"Filter.2.Value.1", "ubuntu/images/hvm-ssd-gp3/ubuntu-noble-24.04-arm64-server-*"},
                    {"Filter.10.Name", "a b+c~é"},
                    {"Owner.1", "099720109477"}}));
  EXPECT_EQ(fake.requests().back().body,
            "Action=DescribeImages&Filter.10.Name=a%20b%2Bc~%C3%A9&Filter.2.Name=name&Filter.2.Value.1=ubuntu%2Fimages%"
            "2Fhvm-ssd-gp3%2Fubuntu-noble-24.04-arm64-server-%2A&Owner.1=099720109477&Version=2016-11-15");
  EXPECT_TRUE(fake.requests().back().signature_ok);
  EXPECT_EQ(Aws::form_body("DescribeVpcs", "2016-11-15", {{"Filter.1.Name", "isDefault"}, {"Filter.1.Value.1", "true"}}),
            "Action=DescribeVpcs&Filter.1.Name=isDefault&Filter.1.Value.1=true&Version=2016-11-15");
  EXPECT_EQ(Aws::form_body("A", "V", {{"Version", "X"}, {"MaxRecords", "5"}, {"StateValue", "ALARM"}}),
            "Action=A&MaxRecords=5&StateValue=ALARM&Version=X");
}

TEST_F(AwsClient, AwsOutOfReachIsASentenceNamingTheHostTheCallWasFor) {
  const int closed = test::free_port();
  test::ScopedEnv elsewhere(AWS_URL_ENV, "https://127.0.0.1:" + std::to_string(closed));
  const Aws aws = client();
  auto unreached = [](const std::string& host) {
    return "Couldn't reach AWS (" + host + "): check this computer's internet connection, then try again.";
  };
  EXPECT_THROW(go(aws.whoami()), CloudUnreachable);
  EXPECT_EQ(cloud_error([&] { go(aws.whoami()); }), unreached("sts.ap-south-1.amazonaws.com"));
  EXPECT_EQ(cloud_error([&] { go(aws.call("ec2", "DescribeVpcs")); }), unreached("ec2.ap-south-1.amazonaws.com"));
  EXPECT_EQ(cloud_error([&] { go(aws.price("AmazonEC2", {})); }), unreached(PRICING_HOST));
}

constexpr char PRICING[] = "AWSPriceListService.GetProducts";

std::string products(const std::vector<Json>& entries) {
  Json list = Json::array();
  for (const Json& e : entries) list.push_back(e);
  return Json{{"FormatVersion", "aws_v1"}, {"PriceList", list}}.dump();
}

Json product_with(const Json& usd) {
  return Json{{"terms",
               {{"OnDemand",
                 {{"T1", {{"priceDimensions", {{"D0", {{"pricePerUnit", Json::object()}}}, {"D1", {{"pricePerUnit", {{"USD", usd}}}}}}}}}}}}}};
}

TEST_F(AwsClient, PriceReadsTheFirstUsdOfTheFirstPage) {
  const Aws aws = client();
  const PriceFilters filters = {{"instanceType", "t4g.micro"}, {"regionCode", "ap-south-1"}};
  fake.then(PRICING, AwsReply::json(test::read_file(test::fixture("cloud/get_products.json"))));
  EXPECT_EQ(go(aws.price("AmazonEC2", filters)), 0.0056);
  const auto sent = fake.requests(PRICING).back();
  EXPECT_TRUE(sent.signature_ok);
  EXPECT_EQ(sent.service, "pricing");
  EXPECT_EQ(sent.region, "us-east-1");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(loads(sent.body), Json::parse(R"({"ServiceCode": "AmazonEC2", "MaxResults": 10, "FormatVersion": "aws_v1",
      "Filters": [{"Type": "TERM_MATCH", "Field": "instanceType", "Value": "t4g.micro"},
                  {"Type": "TERM_MATCH", "Field": "regionCode", "Value": "ap-south-1"}]})"));

  // Entries as text or already decoded; an empty price is skipped, zero is a price.
  fake.then(PRICING, AwsReply::json(products({product_with("").dump(), product_with("0.0000000000")})));
  EXPECT_EQ(go(aws.price("AmazonEC2", filters)), 0.0);
  fake.then(PRICING, AwsReply::json(products({Json{{"terms", "x"}}, product_with("0.0912")})));
  EXPECT_EQ(go(aws.price("AmazonEC2", filters)), 0.0912);
  fake.then(PRICING, AwsReply::json(products({})));
  EXPECT_EQ(go(aws.price("AmazonEC2", filters)), std::nullopt);
  fake.then(PRICING, AwsReply::json("{}"));
  EXPECT_EQ(go(aws.price("AmazonEC2", filters)), std::nullopt);
  // A price that is no number is not the user's to fix: no CloudError.
  fake.then(PRICING, AwsReply::json(products({product_with("abc")})));
  EXPECT_THROW(go(aws.price("AmazonEC2", filters)), std::invalid_argument);
}

TEST_F(AwsClient, JsonRepliesThatFailOrCantBeRead) {
  const struct {
    AwsReply reply;
    std::string want;
  } cases[] = {
      {AwsReply::json("", 403), "AWS: HTTP 403"},
      {AwsReply::html(BAD_GATEWAY, 502), "AWS answered 502 with something unreadable"},
      {AwsReply::json("not json", 200), "AWS answered 200 with something unreadable"},
      {AwsReply::json(R"({"__type": "com.amazon.coral.service#AccessDeniedException", "Message": "no"})", 400),
       "These AWS keys aren't allowed to do this. Give the user the policy shown here (AccessDeniedException: no)"},
      {AwsReply::json(R"({"__type": "ThrottlingException", "message": "slow down"})", 400),
       "AWS: slow down (ThrottlingException)"},
      {AwsReply::json(R"({"__type": "a#b#InvalidParameterException"})", 400), "AWS:  (InvalidParameterException)"},
  };
  for (const auto& c : cases) {
    fake.then(PRICING, c.reply);
    EXPECT_EQ(cloud_error([&] { go(client().price("AmazonEC2", {})); }), c.want);
  }
  fake.then(PRICING, AwsReply::json(""));
  EXPECT_EQ(go(client().json_call("pricing", PRICING_HOST, "us-east-1", PRICING, Json::object())), Json::object());
}

TEST(AwsEndpoints, PublishedHostsUnlessSetOrOverridden) {
  test::ScopedEnv env(AWS_URL_ENV, std::nullopt);
  const AwsEndpoints plain = AwsEndpoints::from(Json());
  EXPECT_EQ(plain.target("ec2.ap-south-1.amazonaws.com").url, "https://ec2.ap-south-1.amazonaws.com/");
  EXPECT_EQ(plain.pricing_host, "api.pricing.us-east-1.amazonaws.com");
  const AwsEndpoints set = AwsEndpoints::from(Json{{"aws_domain", "amazonaws.com.cn"}, {"pricing_host", "p.example"}});
  EXPECT_EQ(set.domain, "amazonaws.com.cn");
  EXPECT_EQ(set.pricing_host, "p.example");
  env.set(AWS_URL_ENV, "https://127.0.0.1:443/");
  EXPECT_EQ(AwsEndpoints::from(Json()).target("x").host, "127.0.0.1");
  env.set(AWS_URL_ENV, "https://localhost:8443");
  const auto to = AwsEndpoints::from(Json()).target("ec2.ap-south-1.amazonaws.com");
  EXPECT_EQ(to.url, "https://localhost:8443/");
  EXPECT_EQ(to.host, "localhost:8443");
}

}  // namespace test_aws
}  // namespace executor::cloud
