// Paper place -> fill round trips through the paper driver and the exchange's
// "paper://" routes, with the state saved to a real store (WAL, synchronous
// FULL) at every change, as in the running server. The book is read as the
// order desk reads it (only the changes since its last read, merged into its
// copy) and, for comparison, whole. Target: < 0.5 ms with 1,000 orders in
// the book; the save's disk sync is most of what remains.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "executor/brokers/paper/paper.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace {

using namespace executor;
using namespace executor::brokers;

const Instrument NIFTY("NFO", "NIFTY", "CE", "2025-01-30", "23000", 75);

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_paper.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// One round trip: place a buy that the held quote crosses, then bring the
// reader's copy of the book up to date and find it filled there; `changes`:
// by reading only what changed since the last read, else the whole book.
void place_and_fill(PaperExchange& ex, const Paper& drv, const Account& acct, const Order& order,
                    const MasterRow& sym, BookCopy& copy, bool changes, benchmark::State& state) {
  OrderAck ack = drv.parse_place(ex.handle(drv.place(acct, order, sym)));
  if (changes)
    copy.take(drv.parse_order_book_since(ex.handle(*drv.order_book_since(acct, copy.mark()))));
  else
    copy.replace(drv.parse_order_book(ex.handle(drv.order_book(acct))), "");
  const auto& book = copy.orders();
  if (!ack.ok || book.empty() || book.back().broker_order_id != *ack.broker_order_id ||
      book.back().status != BrokerStatus::complete) {
    state.SkipWithError("the order did not fill");
  }
}

// Arg 0: finished orders of today already in the account's book; arg 1: 1
// to read the book's changes only, 0 to read it whole.
void BM_PaperRoundTrip(benchmark::State& state) {
  auto dir = temp_dir();
  {
    Store store((dir / "executor.db").string());
    PaperExchange ex;
    ex.attach(store);
    Paper drv;
    Account acct{"acc-1", "paper"};
    Quote q;
    q.bid = Decimal("99.95");
    q.ask = Decimal("100.05");
    ex.set_quote(NIFTY.key(), q);
    MasterRow sym = drv.symbol_for(NIFTY, {});
    Order order{"ref", NIFTY, Side::buy, 75, Decimal("101"), "NRML", "bench-tag"};
    for (int64_t i = 0; i < state.range(0); ++i) {
      drv.parse_place(ex.handle(drv.place(acct, order, sym)));
    }
    const bool changes = state.range(1) != 0;
    BookCopy copy;
    copy.take(drv.parse_order_book_since(ex.handle(*drv.order_book_since(acct, ""))));
    for (auto _ : state) {
      place_and_fill(ex, drv, acct, order, sym, copy, changes, state);
      // Keep the book at its starting size so that every round trip costs the
      // same: the exchange's book and the reader's copy lose the new order.
      state.PauseTiming();
      auto* book = ex.orders.find("acc-1");
      std::string last = (book->end() - 1)->first;
      book->erase_if([&](const std::string& id, const Json&) { return id == last; });
      std::vector<OrderState> kept = copy.orders();
      kept.pop_back();
      copy.replace(std::move(kept), copy.mark());
      copy.merge({}, copy.mark());  // indexed here, as a copy kept between merges is
      state.ResumeTiming();
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
    state.counters["state_bytes"] = static_cast<double>(
        store.sql().one("SELECT length(v) AS n FROM kv WHERE k='paper_exchange'")->at("n").get<int64_t>());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PaperRoundTrip)
    ->ArgsProduct({{0, 100, 1000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
