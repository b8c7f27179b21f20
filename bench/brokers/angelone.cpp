// The Angel One driver's big read: the one JSON scrip master, 200,000 rows
// and about 37 MB (target under 600 ms and under 120 MB at its peak above
// the file itself).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sys/resource.h>
#include <string>

#include "bench/brokers/peak_memory.h"
#include "executor/brokers/registry.h"

namespace bench_angelone {

namespace brokers = executor::brokers;

// A scrip master in the broker's layout: four rows in five are NFO options
// and futures, the rest equities of another segment.
std::string scrip_master(int rows) {
  std::string out = "[";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP"};
  for (int i = 0; i < rows; ++i) {
    if (i) out += ",\n";
    const std::string name = names[i % 3];
    const std::string day = std::to_string(10 + i % 18);
    const std::string expiry = day + months[i % 9] + "2025";
    if (i % 5 == 4) {
      out += R"({"token":")" + std::to_string(1000 + i) + R"(","symbol":"EQ)" + std::to_string(i) +
             R"(-EQ","name":"EQ)" + std::to_string(i) +
             R"(","expiry":"","strike":"-1.000000","lotsize":"1","instrumenttype":"","exch_seg":"NSE","tick_size":"5.000000"})";
      continue;
    }
    const bool fut = i % 100 == 0;
    const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50);
    const std::string kind = i % 2 ? "CE" : "PE";
    out += R"({"token":")" + std::to_string(40000 + i) + R"(","symbol":")" + name + day + months[i % 9] + "25" +
           (fut ? "FUT" : strike + kind) + R"(","name":")" + name + R"(","expiry":")" + expiry + R"(","strike":")" +
           (fut ? "-1" : strike + "00") + R"(.000000","lotsize":")" + std::to_string(25 + i % 3 * 25) +
           R"(","instrumenttype":")" + (fut ? "FUTIDX" : "OPTIDX") + R"(","exch_seg":"NFO","tick_size":"5.000000"})";
  }
  return out + "]";
}

// User and system CPU seconds of this process so far.
std::pair<double, double> cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

void BM_AngelOneParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& ao = brokers::get("angelone");
  const std::string file = scrip_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  double peak_mb = 0, user_s = 0, system_s = 0;
  for (auto _ : state) {
    // The peak is measured from the resident size with the file in memory:
    // resetting the high-water mark first leaves only this parse's own.
    const bench_memory::PeakMemory peak;
    const auto [user0, system0] = cpu_seconds();
    rows = ao.parse_master("", file).size();
    const auto [user1, system1] = cpu_seconds();
    user_s += user1 - user0;
    system_s += system1 - system0;
    peak_mb = std::max(peak_mb, peak.mb_above_start());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_mb"] = static_cast<double>(file.size()) / (1024.0 * 1024.0);
  state.counters["peak_mb_above_input"] = peak_mb;
  // The system share is the kernel faulting in fresh pages for the rows; on
  // a virtual machine with paravirtualised page tables it is most of it.
  state.counters["user_ms"] = user_s * 1000 / static_cast<double>(state.iterations());
  state.counters["system_ms"] = system_s * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AngelOneParseMaster)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_angelone
