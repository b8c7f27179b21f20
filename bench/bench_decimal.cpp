// Decimal arithmetic against plain doubles rounded through text, on
// price-sized values (the engine's everyday work).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "executor/core/decimal.h"
#include "executor/core/util.h"

using executor::Decimal;

namespace {

// Formats to two decimals and parses the text back, so the result is the double closest to that
// text: 1391203.1875 becomes "1391203.19". The 64 bytes are ample for price-sized values; snprintf
// would cut a longer text and strtod would read just the part that fits.
double round_by_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

void BM_DecimalAdd(benchmark::State& st) {
  Decimal a("18412.50"), b("75.25");
  for (auto _ : st) benchmark::DoNotOptimize(a + b);
}

void BM_DecimalMul(benchmark::State& st) {
  Decimal a("18412.50"), b("75");
  for (auto _ : st) benchmark::DoNotOptimize(a * b);
}

void BM_DecimalDiv(benchmark::State& st) {
  Decimal a("18412.50"), b("75");
  // 18412.50 / 75 is exactly 245.5, so this times a quotient that ends, not a repeating one.
  for (auto _ : st) benchmark::DoNotOptimize(a / b);
}

void BM_DecimalQuantize(benchmark::State& st) {
  Decimal a("1384115.6875"), q("0.01");
  for (auto _ : st) benchmark::DoNotOptimize(a.quantize(q));
}

// One money step: (price + fee) * qty, rounded to paise.
void BM_DecimalAddMulQuantize(benchmark::State& st) {
  Decimal a("18412.50"), b("75.25"), q("0.01");
  for (auto _ : st) benchmark::DoNotOptimize(((a + b) * b).quantize(q));
}

void BM_DoubleAddMulTextRound(benchmark::State& st) {
  double a = 18412.50, b = 75.25;
  // Hides the constants from the compiler, which could otherwise work out the sum and product
  // once, ahead of the loop.
  benchmark::DoNotOptimize(a);
  benchmark::DoNotOptimize(b);
  for (auto _ : st) benchmark::DoNotOptimize(round_by_text((a + b) * b));
}

void BM_DecimalRoundTick(benchmark::State& st) {
  Decimal p("102.27"), t("0.05");
  // 102.27 lies between the ticks 102.25 and 102.30, so the price starts off the grid.
  for (auto _ : st) benchmark::DoNotOptimize(executor::round_tick(p, t, true));
}

void BM_DecimalTextRoundTrip(benchmark::State& st) {
  // Parsing stays inside the loop, so both directions are timed.
  for (auto _ : st) benchmark::DoNotOptimize(executor::dec_str(executor::dec("23500.50")));
}

}  // namespace

BENCHMARK(BM_DecimalAdd);
BENCHMARK(BM_DecimalMul);
BENCHMARK(BM_DecimalDiv);
BENCHMARK(BM_DecimalQuantize);
BENCHMARK(BM_DecimalAddMulQuantize);
BENCHMARK(BM_DoubleAddMulTextRound);
BENCHMARK(BM_DecimalRoundTick);
BENCHMARK(BM_DecimalTextRoundTrip);
