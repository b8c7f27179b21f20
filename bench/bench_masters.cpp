// Streaming read of a CSV symbol master: rows per second, and the peak
// memory of the read, which must not grow with the file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "executor/brokers/kit/master.h"

namespace {

namespace kit = executor::brokers::kit;

// A master shaped like the brokers' own: quoted names, empty cells, expiries.
std::string make_master(int rows) {
  // The name carries only the row count, and a file that exists is reused as it is. After a change
  // to the rows below, delete the old files, or the next run still reads them.
  auto path = std::filesystem::temp_directory_path() / ("bench-master-" + std::to_string(rows) + ".csv");
  if (std::filesystem::exists(path)) return path.string();
  std::ofstream out(path, std::ios::binary);
  // The byte order mark, the CRLF line ends and, below, a comma inside a quoted name are there for
  // the reader to cope with. Row 2 is a future, so its strike cell is empty; row 0 has 20000.00.
  out << "\xEF\xBB\xBFToken,Exchange,Symbol,Name,Expiry,Strike,LotSize,TickSize,InstrumentType\r\n";
  for (int i = 0; i < rows; ++i) {
    int strike = 20000 + (i % 400) * 50;
    const char* type = i % 3 == 0 ? "CE" : i % 3 == 1 ? "PE" : "FUT";
    out << (35000 + i) << ",NFO,NIFTY25JAN" << strike << type << ",\"NIFTY, index " << i % 7 << "\",30-Jan-2025,"
        << (i % 3 == 2 ? std::string() : std::to_string(strike) + ".00") << ",75,0.05," << type << "\r\n";
  }
  return path.string();
}

// Gives the number after `field`: stol skips the blanks before it and stops at the unit. Returns 0
// when no line starts with `field` or the file cannot be opened.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// On Linux, writing 5 here lowers VmHWM to the present resident size. Without it the peak would
// still hold that of earlier passes and benchmarks.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_CsvMaster(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string path = make_master(rows);
  long peak_growth = 0;
  std::int64_t kept = 0;
  for (auto _ : state) {
    reset_peak();
    long before = status_kb("VmRSS:");
    kit::CsvTable table(kit::CsvReader(kit::file_chunks(path)));
    // The names must match the header make_master writes, since the loop dereferences the results
    // untested.
    auto symbol = table.column("Symbol"), expiry = table.column("Expiry"), strike = table.column("Strike");
    std::int64_t n = 0;
    while (table.next()) {
      // The work a master reader does per row, short of keeping it.
      auto date = kit::read_date(table.at(*expiry), {"%d-%b-%Y"});
      n += date.has_value() + !table.at(*symbol).empty() + !table.at(*strike).empty();
    }
    kept = n;
    // The largest growth of all passes is kept, not the last.
    peak_growth = std::max(peak_growth, status_kb("VmHWM:") - before);
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["peak_growth_kb"] = static_cast<double>(peak_growth);
  state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(path) / 1024);
}

// The same file without column lookup or date parsing, so the gap to BM_CsvMaster at 200,000 rows
// is the cost of those.
void BM_CsvSplitOnly(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::string path = make_master(rows);
  for (auto _ : state) {
    kit::CsvReader reader(kit::file_chunks(path));
    std::vector<std::string> cells;
    std::int64_t n = 0;
    while (reader.next(cells)) n += static_cast<std::int64_t>(cells.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

// Two sizes, four times apart: file_kb grows with the rows while peak_growth_kb should stay level.
BENCHMARK(BM_CsvMaster)->Arg(50'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CsvSplitOnly)->Arg(200'000)->Unit(benchmark::kMillisecond);
