// The cloud client's hot spots: signing one request, reading a large EC2
// reply, and the status map the cloud page polls.
//
// Targets: sign_v4 of a 2 KB body median < 20 us; parsing and walking a
// DescribeInstances reply of 100 instances < 5 ms; Cloud.status() with 31
// steps, 10 listed servers and a price sheet < 300 us.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "executor/cloud/cloud.h"
#include "executor/cloud/replies.h"
#include "executor/cloud/sigv4.h"
#include "executor/store/kv/kv.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace {

using namespace executor;
using namespace executor::cloud;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_SignV4TwoKilobytes(benchmark::State& state) {
  const std::string body(2048, 'a');
  const Headers headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  const SysTime now = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
  for (auto _ : state)
    benchmark::DoNotOptimize(sign_v4("POST", "ec2.ap-south-1.amazonaws.com", "/", "", body, headers, "ap-south-1",
                                     "ec2", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", now));
}
BENCHMARK(BM_SignV4TwoKilobytes)->Repetitions(5)->ReportAggregatesOnly(true);

std::string describe_instances(int n) {
  const std::string item = read(fs::path(EXECUTOR_SOURCE_DIR) / "tests/fixtures/cloud/describe_instances_item.xml");
  std::string out =
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
      "<requestId>8f7724cf-496f-496e-8fe3-example</requestId><reservationSet>";
  for (int i = 0; i < n; ++i)
    out += "<item><reservationId>r-" + std::to_string(i) + "</reservationId><ownerId>123456789012</ownerId>"
           "<instancesSet>" + item + "</instancesSet></item>";
  return out + "</reservationSet></DescribeInstancesResponse>";
}

void BM_ParseAndWalkHundredInstances(benchmark::State& state) {
  const std::string reply = describe_instances(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto root = parse_xml(reply);
    size_t found = 0;
    for (const XmlElement* reservation : kids(&*root, "reservationSet"))
      for (const XmlElement* instance : kids(reservation, "instancesSet")) {
        found += child_text(instance, {"instanceId"}).size() + child_text(instance, {"instanceState", "name"}).size() +
                 child_text(instance, {"placement", "availabilityZone"}).size() + kids(instance, "tagSet").size();
      }
    found += xml_find(*root, "item").size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
// 100 instances of AWS's sample instance (about 470 KB), and as many as make
// the reply 250 KB.
BENCHMARK(BM_ParseAndWalkHundredInstances)
    ->Arg(100)
    ->Arg(53)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatusWithStepsServersAndPrices(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("bench_cloud_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    Store store((dir / "executor.db").string());
    Vault vault(dir.string());
    Settings settings(store);
    boost::asio::io_context io;
    Cloud cloud(store, vault, settings, [] { return std::string("inst-0001"); },
                [] { return std::string("stable"); }, io.get_executor());
    cloud.save_keys("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "ap-south-1");
    for (int i = 0; i < 40; ++i) cloud._step("Step " + std::to_string(i) + ": something happened on the way");
    Json servers = Json::array();
    for (int i = 0; i < 10; ++i)
      servers.push_back(Json{{"instance_id", "i-0" + std::to_string(i)}, {"state", "running"},
                             {"ip", "13.200.1." + std::to_string(i)}, {"type", "t4g.micro"},
                             {"zone", "ap-south-1a"}, {"checks", {{"system", "ok"}, {"instance", "ok"}}},
                             {"alarms", Json::array()}, {"events", Json::array()}});
    cloud._save(Json{{"status", "ready"}, {"ip", "13.200.1.2"}, {"servers", servers},
                     {"servers_read", cloud._now_iso()}, {"cert_sha256", std::string(64, 'a')}});
    Json sizes = Json::object();
    for (const Size& s : SIZES)
      sizes[std::string(s.name)] = Json{{"vcpu", 2}, {"memory_gb", 1}, {"note", s.note}, {"disk_gb", 8},
                                        {"usd", {{"server", 4.09}, {"disk", 0.73}, {"ip", 3.65}}},
                                        {"usd_month", 8.47}, {"inr_month", 800}};
    store.kv().put("cloud_prices", Json{{"ap-south-1", {{"region", "ap-south-1"}, {"source", "aws"}, {"sizes", sizes}}}});
    for (auto _ : state) benchmark::DoNotOptimize(cloud.status());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StatusWithStepsServersAndPrices)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
