// The price sheet: AWS's price list, the estimate it falls back on, the
// sizes' figures, and the per-region cache.
#include <gtest/gtest.h>

#include "executor/cloud/cloud.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/cloud/cloud_env.h"

namespace executor::cloud {
namespace test_prices {

using test::AwsReply;
using test_env::cloud_error;

// Builds price sheets from a modelled AWS under a clock the tests move, and checks the figures,
// the fallback and what the store keeps. The price list is asked in a fixed order (micro server,
// small server, disk, address), and queued replies must follow it. Four usable prices give a sheet
// marked "aws", which is served again for twelve hours; a refusal or a missing price gives an
// "estimate", which is asked for afresh next time. A price or product that cannot be read throws
// to the caller and leaves the stored sheet alone.
constexpr char PRICING[] = "AWSPriceListService.GetProducts";
// Unix seconds. The time of day is 03:45:30 in UTC, so fetched_at must show 09:15:30 at +05:30.
constexpr double NOW = 1767584730;

// The price list holds each product as a string of JSON inside the JSON reply, hence the two
// dumps; a reader has to parse twice. The price itself is text, not a number.
AwsReply price_reply(const std::string& usd) {
  const Json product = {
      {"terms", {{"OnDemand", {{"T", {{"priceDimensions", {{"D", {{"pricePerUnit", {{"USD", usd}}}}}}}}}}}}}};
  return AwsReply::json(Json{{"PriceList", Json::array({product.dump()})}}.dump());
}

// The store, vault and settings are declared before the cloud because it is built from them, and
// members are destroyed in reverse order.
struct Prices : test_env::CloudEnv {
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Settings settings{store};
  Cloud cloud{store, vault, settings, [] { return std::string("inst-0001"); },
              [] { return std::string("stable"); }, io.get_executor()};
  double now = NOW;

  Prices() {
    // The clock reads the member at each call, so assigning to now moves the time for the cloud
    // that already exists.
    cloud.clock = [this] { return now; };
    cloud.save_keys(test_env::KEY_ID, test_env::SECRET, "ap-south-1");
    // A reply set with on stands for every call, while one set with then is used once.
    fake.on("DescribeInstanceTypes",
            AwsReply::xml(test::read_file(test::fixture("cloud/describe_instance_types.xml"))));
  }
  // The four price list answers of a full pricing, in order.
  void price_list(const std::string& micro, const std::string& small, const std::string& disk, const std::string& ip) {
    for (const std::string& p : {micro, small, disk, ip}) fake.then(PRICING, price_reply(p));
  }
  Json prices(bool force = false) { return go(cloud.prices(force)); }
};

TEST_F(Prices, TheEstimateGivesTheWorkedFigures) {
  fake.on(PRICING, AwsReply::json(R"({"__type": "AccessDeniedException", "Message": "denied"})", 400));
  const Json sheet = prices();
  EXPECT_EQ(sheet["source"], "estimate");
  EXPECT_EQ(sheet["error"],
            "These AWS keys aren't allowed to do this. Give the user the policy shown here (AccessDeniedException: "
            "denied)");
  EXPECT_EQ(fake.requests(PRICING).size(), 1u);  // the price list stops at the first failure
  const Json& micro = sheet["sizes"]["t4g.micro"];
  // The server is 0.0056 x 730 hours = 4.088, the disk 8 GB x 0.0912 = 0.7296 and the address
  // 0.005 x 730 = 3.65, each rounded to cents. The unrounded sum is 8.4676, shown as 8.47.
  EXPECT_EQ(micro["usd"], Json({{"server", 4.09}, {"disk", 0.73}, {"ip", 3.65}}));
  EXPECT_EQ(micro["usd_month"], 8.47);
  EXPECT_EQ(micro["inr_month"], 800);
  const Json& small = sheet["sizes"]["t4g.small"];
  EXPECT_EQ(small["usd"], Json({{"server", 8.18}, {"disk", 0.73}, {"ip", 3.65}}));
  // 8.176 + 0.7296 + 3.65 = 12.5556; only the server's share differs from the smaller size.
  EXPECT_EQ(small["usd_month"], 12.56);
  EXPECT_EQ(small["inr_month"], 1190);
  EXPECT_EQ(small["memory_gb"], 2.0);
  EXPECT_EQ(small["vcpu"], 2);
  EXPECT_EQ(small["note"], "More headroom (many accounts, busy expiry days)");
  EXPECT_EQ(small["disk_gb"], 8);
  EXPECT_EQ(sheet["unit"], Json::parse(R"({"gp3_gb_month": 0.0912, "ipv4_hour": 0.005,
                                           "hour": {"t4g.micro": 0.0056, "t4g.small": 0.0112}})"));
  EXPECT_EQ(sheet["ts"], NOW);
  EXPECT_EQ(sheet["fetched_at"], "2026-01-05T09:15:30+05:30");
  // An estimate is stored as well, so status() can show it, although prices() will not serve it
  // again.
  EXPECT_EQ(store.kv().get("cloud_prices")["ap-south-1"], sheet);
  EXPECT_EQ(cloud.status()["prices"], sheet);
}

TEST_F(Prices, AnAwsSheetIsCachedForTwelveHours) {
  price_list("0.0084", "0.0168", "0.0912", "0.005");
  const Json sheet = prices();
  EXPECT_EQ(sheet["source"], "aws");
  EXPECT_EQ(sheet["error"], "");
  EXPECT_EQ(sheet["unit"]["hour"]["t4g.small"], 0.0168);
  const auto sent = fake.requests(PRICING);
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_TRUE(r.signature_ok);
  EXPECT_EQ(loads(sent[1].body)["Filters"][0]["Value"], "t4g.small");
  EXPECT_EQ(loads(sent[2].body)["Filters"][1], Json({{"Type", "TERM_MATCH"}, {"Field", "volumeApiName"}, {"Value", "gp3"}}));
  EXPECT_EQ(loads(sent[3].body)["ServiceCode"], "AmazonVPC");
  EXPECT_EQ(fake.requests("DescribeInstanceTypes").back().form,
            (std::vector<std::pair<std::string, std::string>>{{"Action", "DescribeInstanceTypes"},
                                                              {"InstanceType.1", "t4g.micro"},
                                                              {"InstanceType.2", "t4g.small"},
                                                              {"Version", "2016-11-15"}}));

  // Twelve hours are 43200 seconds, so this is the last second at which the sheet is fresh; at
  // 43200 it is asked for again.
  now = NOW + 43199;
  EXPECT_EQ(prices(), sheet);
  // One request for the sizes and four for prices, all from the first call.
  EXPECT_EQ(fake.requests().size(), 5u);  // nothing asked
  // Without keys a fresh AWS sheet is still served.
  cloud.forget_keys();
  EXPECT_EQ(prices(), sheet);
  // A forced call passes over the stored sheet and has to ask AWS, so it needs keys even while
  // that sheet is fresh.
  EXPECT_EQ(cloud_error([&] { prices(true); }), "Enter your AWS keys first");
  cloud.save_keys(test_env::KEY_ID, test_env::SECRET, "ap-south-1");
  now = NOW + 43200;
  price_list("0.0085", "0.0170", "0.0912", "0.005");
  EXPECT_EQ(prices()["unit"]["hour"]["t4g.micro"], 0.0085);
  // The clock has not moved since the last sheet, so only the force makes AWS be asked again; a
  // cached answer would still say 0.0085.
  price_list("0.0086", "0.0170", "0.0912", "0.005");
  EXPECT_EQ(prices(true)["unit"]["hour"]["t4g.micro"], 0.0086);
}

TEST_F(Prices, AnEstimateIsNeverServedFromTheCache) {
  fake.then(PRICING, price_reply("0.0084"));
  fake.then(PRICING, AwsReply::json(R"({"PriceList": []})"));  // no t4g.small
  const Json first = prices();
  EXPECT_EQ(first["source"], "estimate");
  EXPECT_EQ(first["error"], "No price for t4g.small in ap-south-1");
  EXPECT_EQ(first["unit"]["hour"]["t4g.micro"], 0.0056);  // what was had is dropped
  // A minute is far inside the twelve hours, so the "aws" answer that follows shows that the age
  // of an estimate does not count.
  now += 60;
  price_list("0.0000000000", "0.0168", "0.0912", "0.005");
  const Json second = prices();
  EXPECT_EQ(second["source"], "aws");
  EXPECT_EQ(second["unit"]["hour"]["t4g.micro"], 0.0);  // zero is a price
}

TEST_F(Prices, AMissingDiskOrAddressPriceFallsBack) {
  fake.then(PRICING, price_reply("0.0084"));
  fake.then(PRICING, price_reply("0.0168"));
  // An answer without a PriceList is a missing price, not a refused request, so the address is
  // still asked for and all four requests go out.
  fake.then(PRICING, AwsReply::json("{}"));
  fake.then(PRICING, price_reply("0.005"));
  const Json sheet = prices();
  EXPECT_EQ(sheet["error"], "The price list has no disk or IP price for this region");
  EXPECT_EQ(fake.requests(PRICING).size(), 4u);
}

TEST_F(Prices, OtherFailuresReachTheCallerAndLeaveTheCache) {
  price_list("0.0084", "0.0168", "0.0912", "0.005");
  const Json sheet = prices();
  // The force is needed to get past the fresh sheet. The text "abc" is no number, and this failure
  // is not turned into an estimate.
  fake.then(PRICING, price_reply("abc"));
  EXPECT_THROW(prices(true), std::invalid_argument);
  EXPECT_EQ(store.kv().get("cloud_prices")["ap-south-1"], sheet);
  // The outer reply is valid JSON; it is the product string inside it that does not parse.
  fake.then(PRICING, AwsReply::json(Json{{"PriceList", Json::array({"{not json"})}}.dump()));
  EXPECT_THROW(prices(true), JsonError);
  EXPECT_EQ(store.kv().get("cloud_prices")["ap-south-1"], sheet);
}

TEST_F(Prices, NoKeysAndNoFreshSheetIsRefusedAndStoresNothing) {
  cloud.forget_keys();
  EXPECT_EQ(cloud_error([&] { prices(); }), "Enter your AWS keys first");
  EXPECT_TRUE(store.kv().get("cloud_prices").is_null());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Prices, TheSizesFiguresComeFromAwsWhereItGivesThem) {
  // An empty body has no error code or message to quote, so the error can name just the HTTP
  // status.
  fake.on(PRICING, AwsReply::json("", 403));
  // The sizes are incomplete on purpose: t4g.small has no vCPU count, and the memory of t4g.micro
  // has a decimal point.
  fake.on("DescribeInstanceTypes", AwsReply::xml(
                                       "<r><instanceTypeSet><item><instanceType>t4g.micro</instanceType>"
                                       "<vCpuInfo><defaultVCpus>4</defaultVCpus></vCpuInfo>"
                                       "<memoryInfo><sizeInMiB>1.5</sizeInMiB></memoryInfo></item>"
                                       "<item><instanceType>t4g.small</instanceType><memoryInfo><sizeInMiB>3000"
                                       "</sizeInMiB></memoryInfo></item></instanceTypeSet></r>"));
  Json sheet = prices();
  EXPECT_EQ(sheet["error"], "AWS: HTTP 403");
  EXPECT_EQ(sheet["sizes"]["t4g.micro"]["vcpu"], 4);
  EXPECT_EQ(sheet["sizes"]["t4g.micro"]["memory_gb"], 1);  // not all digits: the built-in figure
  // 3000 MiB / 1024 = 2.93, which rounds to 2.9 at one place.
  EXPECT_EQ(sheet["sizes"]["t4g.small"]["memory_gb"], 2.9);
  // AWS refusing the request leaves the built-in figures.
  fake.on("DescribeInstanceTypes", AwsReply::xml(test::read_file(test::fixture("cloud/ec2_error.xml")), 403));
  sheet = prices();
  EXPECT_EQ(sheet["sizes"]["t4g.small"]["memory_gb"], 2);
  EXPECT_EQ(sheet["source"], "estimate");
}

TEST_F(Prices, EachRegionKeepsItsOwnSheet) {
  fake.on(PRICING, AwsReply::json("", 403));
  prices();
  // Saving the keys with another region switches the region that prices() asks about. The sheet of
  // the first region must stay beside the new one.
  cloud.save_keys(test_env::KEY_ID, test_env::SECRET, "ap-south-2");
  EXPECT_EQ(prices()["region"], "ap-south-2");
  const Json cache = store.kv().get("cloud_prices");
  EXPECT_TRUE(cache.contains("ap-south-1"));
  EXPECT_TRUE(cache.contains("ap-south-2"));
  EXPECT_NE(loads(fake.requests(PRICING).back().body)["Filters"].dump().find("ap-south-2"), std::string::npos);
}

TEST(Rounding, NearestTiesToEvenOnTheBinaryValue) {
  EXPECT_EQ(round_places(8.4676, 2), 8.47);
  EXPECT_EQ(round_places(0.125, 2), 0.12);   // an exact tie goes to even
  // Also an exact tie, but here the even neighbour lies above: 37.5 hundredths go to 38.
  EXPECT_EQ(round_places(0.375, 2), 0.38);
  // Multiplying by 100 first would give exactly 267.5 in floating point and then 2.68, so the
  // rounding must work on the value itself.
  EXPECT_EQ(round_places(2.675, 2), 2.67);   // the double lies below the tie
  EXPECT_EQ(round_places(2048.0 / 1024, 1), 2.0);
}

}  // namespace test_prices
}  // namespace executor::cloud
