// The HDFC drivers' hot paths: every order-stream message goes through
// stream_event (target: a 51-byte ORDER packet at 1,000,000 calls a second
// or more), and HDFC Sky's master arrives as a ZIP of some 100,000 rows
// (target: parsed in under 500 ms).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "executor/brokers/hdfc/hdfc.h"
#include "executor/brokers/hdfcsky/hdfcsky.h"

namespace bench_hdfc {

namespace brokers = executor::brokers;

// protoc --encode=GenericDTOList of tests/brokers/hdfc/fixtures/order_packet.txtpb
const std::vector<std::uint8_t> ORDER_PACKET = {
    0x0a, 0x31, 0x0a, 0x08, 0x41, 0x42, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x10, 0xd0, 0x91, 0x8f, 0xca,
    0x06, 0x2a, 0x1d, 0x0a, 0x0f, 0x32, 0x30, 0x32, 0x31, 0x31, 0x31, 0x30, 0x33, 0x30, 0x30, 0x30, 0x35,
    0x30, 0x30, 0x30, 0x12, 0x08, 0x43, 0x4f, 0x4d, 0x50, 0x4c, 0x45, 0x54, 0x45, 0x18, 0x4b, 0x48, 0x08};

void BM_StreamEventOrderPacket(benchmark::State& state) {
  const brokers::Hdfc h;
  const brokers::StreamMessage msg(ORDER_PACKET);
  for (auto _ : state) benchmark::DoNotOptimize(h.stream_event(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamEventOrderPacket);

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, unsigned long v) {
  put16(out, static_cast<unsigned>(v & 0xffff));
  put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

// A one-member ZIP archive of `text`, deflated, as the broker serves it.
std::string zip_of(const std::string& name, const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  std::string out;
  put32(out, 0x04034b50);
  for (unsigned v : {20u, 0u, 8u, 0u, 0u}) put16(out, v);  // version, flags, deflate, time, date
  put32(out, crc);
  put32(out, packed.size());
  put32(out, text.size());
  put16(out, static_cast<unsigned>(name.size()));
  put16(out, 0);
  out += name;
  out += packed;
  const std::size_t central_at = out.size();
  std::string central;
  central.reserve(64);
  put32(central, 0x02014b50);
  for (unsigned v : {20u, 20u, 0u, 8u, 0u, 0u}) put16(central, v);
  put32(central, crc);
  put32(central, packed.size());
  put32(central, text.size());
  put16(central, static_cast<unsigned>(name.size()));
  for (unsigned v : {0u, 0u, 0u, 0u}) put16(central, v);  // extra, comment, disk, internal attributes
  put32(central, 0);                                        // external attributes
  put32(central, 0);                                        // the local header's offset
  central += name;
  out += central;
  put32(out, 0x06054b50);
  for (unsigned v : {0u, 0u, 1u, 1u}) put16(out, v);
  put32(out, central.size());
  put32(out, central_at);
  put16(out, 0);
  return out;
}

// Sky's compact master: options of three underlyings over a few expiries,
// a future every hundredth row, an equity row every fiftieth.
std::string master_csv(int rows) {
  std::string out =
      "exchange,segment,instrument_name,option_type,expiry,strike,company_name,exchange_token,trading_symbol,"
      "lot_size,tick_size\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  const char* expiries[] = {"02-Dec-2025", "09-Dec-2025", "16-Dec-2025", "30-Dec-2025", "27-Jan-2026"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    if (i % 50 == 49) {
      out += "NSE,NSE_EQ,EQ,,,,INFY," + std::to_string(1594 + i) + ",INFY-EQ,1,0.05\n";
      continue;
    }
    const bool fut = i % 100 == 0;
    const std::string strike = fut ? "" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00";
    out += std::string("NFO,NSE_FO,") + (fut ? "FUTIDX," : "OPTIDX,") + (fut ? "XX," : i % 2 ? "CE," : "PE,") +
           expiries[i % 5] + "," + strike + "," + name + "," + std::to_string(40000 + i) + "," + name + "25DEC" +
           strike + (fut ? "FUT" : i % 2 ? "CE" : "PE") + "," + std::to_string(25 + i % 3 * 25) + ",0.05\n";
  }
  return out;
}

void BM_HdfcSkyParseZippedMaster(benchmark::State& state) {
  const brokers::HdfcSky sky;
  const std::string zipped = zip_of("Compact.csv", master_csv(static_cast<int>(state.range(0))));
  std::size_t rows = 0;
  for (auto _ : state) rows = sky.parse_master(std::string(brokers::hdfcsky::MASTER), zipped).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_HdfcSkyParseZippedMaster)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace bench_hdfc
