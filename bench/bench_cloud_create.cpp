// A whole creation of the cloud executor against the loopback AWS fake with
// its EC2 model and a ready stand-in server, pauses at zero: about fourteen
// signed calls, each on a fresh TLS connection, and one probe. And the
// removal of two servers with their address and firewall rule.
//
// Targets: creation median < 300 ms; removal of two servers < 300 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "executor/cloud/cloud.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/support/aws_fake.h"
#include "tests/support/cloud_standin.h"
#include "tests/support/ec2_model.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace {

using namespace executor;
using namespace executor::cloud;

constexpr char KEY_ID[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char SECRET[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char IID[] = "0f1e2d3c-4b5a-4697-8877-665544332211";

struct World {
  test::TempDir dir;
  test::TestCa ca = test::make_test_ca(dir.path());
  test::AwsFake fake{ca, KEY_ID, SECRET};
  test::Ec2Model ec2{fake};
  test::CloudStandIn standin{ca};
  test::ScopedEnv env;
  boost::asio::io_context io;
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Settings settings{store};
  Cloud cloud{
      store, vault, settings, [] { return std::string(IID); }, [] { return std::string("stable"); }, io.get_executor()};
  World() {
    env.set("SSL_CERT_FILE", ca.ca_cert.string()).set(AWS_URL_ENV, fake.origin());
    ec2.readings_to_run = 0;
    ec2.readings_to_end = 0;
    cloud.pauses = CloudPauses{.poll_s = 0, .probe_s = 0, .firewall_s = 0, .ready_wait_s = 30};
    cloud.save_keys(KEY_ID, SECRET, "ap-south-1");
  }
  void clear() {
    std::lock_guard guard(ec2.mu);
    ec2.groups.clear();
    ec2.addresses.clear();
    ec2.instances.clear();
  }
};

void BM_CreateFromNothing(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    w.clear();
    w.store.kv().put("cloud", Json{{"status", "none"}, {"region", "ap-south-1"}});
    state.ResumeTiming();
    test::run(w.io, w.cloud.create());
    if (w.cloud.state()["status"] != "ready") state.SkipWithError("creation did not end ready");
  }
}
BENCHMARK(BM_CreateFromNothing)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RemoveTwoServers(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    w.clear();
    {
      std::lock_guard guard(w.ec2.mu);
      w.ec2.groups = {{"sg-0aaa", "zentrovia-executor-0f1e2d3c", "vpc-1a2b3c4d", IID, {8770, 80}}};
      w.ec2.addresses = {{"eipalloc-0aaa", "127.0.0.2", IID}};
      w.ec2.instances = {{.id = "i-0aaa", .state = "running", .tag = IID, .group = "sg-0aaa"},
                         {.id = "i-0bbb", .state = "running", .tag = IID, .group = "sg-0aaa"}};
    }
    state.ResumeTiming();
    test::run(w.io, w.cloud.remove());
    if (w.cloud.state()["status"] != "none") state.SkipWithError("removal did not end");
  }
}
BENCHMARK(BM_RemoveTwoServers)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
