// The cap on failure rows per route and caller, with its summary rows.
#include "executor/store/journal_cap.h"

#include <gtest/gtest.h>

#include "executor/core/json.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

using namespace executor;

namespace test_journal_cap {

const JournalCap::Route HOOK{"/hook/tv", "webhook", "tradingview"};
const JournalCap::Route NOTIFIER{"/notifier", "broker", ""};

struct CapEnv {
  test::TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
  double now = 1000;
  JournalCap cap{store, [this] { return now; }};

  int admitted(const JournalCap::Route& route, const std::string& caller, int calls) {
    int n = 0;
    for (int i = 0; i < calls; ++i) n += cap.admit(route, caller) ? 1 : 0;
    return n;
  }
  std::vector<Row> summaries() {
    auto rows = store.sql().q(
        "SELECT channel, platform, source, status, ip, detail FROM traffic WHERE status='dropped' "
        "ORDER BY id");
    for (Row& r : rows) r["detail"] = loads(r["detail"].get<std::string>());
    return rows;
  }
};

Json summary(const std::string& channel, const std::string& platform, const std::string& route,
             const std::string& ip, int dropped) {
  return Json{{"channel", channel},
              {"platform", platform},
              {"source", route},
              {"status", "dropped"},
              {"ip", ip},
              {"detail", Json{{"dropped", dropped}, {"cap", 30}, {"window_s", 60}}}};
}

TEST(JournalCap, EachRouteAndCallerHasItsOwnWindowAndOneSummaryOfWhatItDropped) {
  CapEnv env;
  EXPECT_EQ(env.admitted(HOOK, "10.0.0.1", 1000), 30);
  EXPECT_EQ(env.admitted(HOOK, "10.0.0.2", 5), 5) << "another caller";
  EXPECT_EQ(env.admitted(NOTIFIER, "10.0.0.1", 31), 30) << "another route";
  env.cap.flush();
  EXPECT_TRUE(env.summaries().empty()) << "the windows are still open";

  // The window ends: its summary is written by the next failure, which opens
  // a new window, or by the flush, whichever comes first.
  env.now += 61;
  EXPECT_EQ(env.admitted(HOOK, "10.0.0.1", 40), 30);
  auto rows = env.summaries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], summary("webhook", "tradingview", "/hook/tv", "10.0.0.1", 970));
  env.cap.flush();
  rows = env.summaries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], summary("broker", "", "/notifier", "10.0.0.1", 1));
  EXPECT_EQ(env.cap.windows(), 1u) << "ended windows are forgotten";

  // At stop the open window's drops are written too, once.
  env.cap.flush(true);
  env.cap.flush(true);
  rows = env.summaries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], summary("webhook", "tradingview", "/hook/tv", "10.0.0.1", 10));
}

TEST(JournalCap, CallersPastTheLimitShareOneWindow) {
  CapEnv env;
  for (std::size_t i = 0; i < JournalCap::CALLERS; ++i) env.cap.admit(HOOK, "c" + std::to_string(i));
  // The route's total ends with its window; the callers' windows stay in
  // memory until a flush, so the newcomers find no room of their own.
  env.now += 61;
  EXPECT_EQ(env.admitted(HOOK, "new-1", 20) + env.admitted(HOOK, "new-2", 20), 30);
  EXPECT_EQ(env.admitted(HOOK, "c1", 29), 29) << "a caller with a window keeps it";
  env.cap.flush(true);
  const auto rows = env.summaries();
  ASSERT_EQ(rows.size(), 2u) << "the first window's total, and the shared window";
  EXPECT_EQ(rows[1]["ip"], "*");
  EXPECT_EQ(rows[1]["detail"]["dropped"], 10);
}

// Many addresses together write no more than the route's total; one summary
// row tells what the total dropped, and no caller gets a summary of its own
// for failures the total took.
TEST(JournalCap, ARouteWritesAtMostItsTotalFromAllCallersAndSumsUpTheRest) {
  CapEnv env;
  int admitted = 0;
  for (int round = 0; round < 30; ++round)
    for (int i = 0; i < 200; ++i) admitted += env.cap.admit(HOOK, "10.1." + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(admitted, JournalCap::ROUTE_MAX);
  EXPECT_EQ(env.admitted(NOTIFIER, "10.1.0", 5), 5) << "another route has a total of its own";
  env.now += 61;
  env.cap.flush();
  const auto rows = env.summaries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Json{{"channel", "webhook"},
                           {"platform", "tradingview"},
                           {"source", "/hook/tv"},
                           {"status", "dropped"},
                           {"ip", ""},
                           {"detail", Json{{"dropped", 30 * 200 - JournalCap::ROUTE_MAX},
                                           {"cap", JournalCap::ROUTE_MAX},
                                           {"window_s", 60},
                                           {"callers", "all"}}}}));
  EXPECT_EQ(env.admitted(HOOK, "10.1.7", 40), 30) << "a new window, a new total";
}

TEST(JournalCap, AGateAsksOncePerRequest) {
  CapEnv env;
  EXPECT_EQ(env.admitted(HOOK, "10.0.0.1", 29), 29);
  JournalCap::Gate first(&env.cap, HOOK, "10.0.0.1");
  EXPECT_TRUE(first());
  EXPECT_TRUE(first()) << "a second row of the same request";
  JournalCap::Gate second(&env.cap, HOOK, "10.0.0.1");
  EXPECT_FALSE(second());
  EXPECT_TRUE(JournalCap::Gate(nullptr, HOOK, "10.0.0.1")()) << "no cap";
}

}  // namespace
