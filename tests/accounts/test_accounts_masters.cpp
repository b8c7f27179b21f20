// Symbol masters: downloads from real web servers, the day's cache file,
// damaged files, background loads and their retry window, reverse lookups by
// token, and symbol resolution.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/registry.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/accounts_env.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts_masters {

namespace fs = std::filesystem;
namespace kit = brokers::kit;
using test::AccountsEnv;

// Ten in the morning on 2025-01-31, a time well inside the date. DAY2 is 86400 seconds later, so
// the date text changes and whatever was loaded on DAY1 counts as an earlier day's list.
const double DAY1 = DateTime::from_local(2025, 1, 31, 10).timestamp();
const double DAY2 = DAY1 + 86400;
const std::string BROKER = "tbroker";

// The last field, the freeze quantity, is fixed at 0. A null tick text stands for a row without a
// tick, which the day's file stores as null.
MasterRow row(std::string key, std::string sym, std::string tok, std::string exch_tok, std::int64_t lot,
              const char* tick) {
  return MasterRow{std::move(key), std::move(sym), std::move(tok), std::move(exch_tok), lot, dec(tick), 0};
}

// CE and CE_NEW share one key and one exchange token but differ in broker symbol and broker token.
// With CE in the first list and CE_NEW in the second, the merged master shows which row wins and
// at which position it stays.
const MasterRow CE = row("NFO|NIFTY|CE|2025-01-30|21000", "NIFTY25JAN21000CE", "35001", "35001", 75, "0.05");
const MasterRow CE_NEW = row("NFO|NIFTY|CE|2025-01-30|21000", "NIFTY25JAN21000CE-N", "35002", "35001", 75, "0.05");
const MasterRow FUT = row("NFO|NIFTY|FUT|2025-01-30|", "NIFTY25JANFUT", "35", "", 75, nullptr);
// The accented letter takes the row through the CSV, the escaped JSON of the day's file and back,
// so a slip in the text encoding shows up as an unequal row.
const MasterRow CAFE = row("NSE|CAF\u00c9|EQ||", "CAF\u00c9-EQ", "9", "9", 1, "0.01");
const MasterRow SENSEX = row("BFO|SENSEX|PE|2025-01-31|80000", "SENSEX25JAN80000PE", "101", "", 20, "0.05");

std::vector<MasterRow> rows_of(const Master& m) { return {m.begin(), m.end()}; }

std::string gzip(const std::string& text) {
  z_stream zs{};
  // Window bits of 31 mean the largest window (15) plus 16, which asks zlib for a gzip header and
  // trailer instead of the zlib wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so the single deflate call with Z_FINISH below can
  // take the whole input and finish. With a smaller buffer it would have to be called in a loop.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the real compressed length; without this cut the unused zero bytes of the buffer
  // would follow the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string cat_gz(const std::string& path) { return kit::gunzip(test::read_file(path)); }

Request get(const std::string& url) {
  Request req;
  req.method = "GET";
  req.url = url;
  return req;
}

test::NginxConfig web_config() {
  test::NginxConfig c;
  // The redirect points at a list that would load well, so a client that followed it would
  // succeed. The failed load in the redirect case therefore proves that it is not followed.
  c.server = "location = /moved.csv { return 302 /a.csv; }\n";
  return c;
}

// Waits for the background tasks of the broker client.
awaitable<void> join(BrokerClient& client) { co_await client.tasks().join(); }

// Like brokers that publish "<name>.csv.gz": such files are unpacked by the driver.
class GzipDriver : public test::TestDriver {
 public:
  using TestDriver::TestDriver;
  // The choice depends on the address alone, not on the bytes. An error thrown while unpacking
  // leaves through parse_master, so a damaged archive fails the load just as a bad row does.
  std::vector<MasterRow> parse_master(const std::string& url, const std::string& content) const override {
    if (!url.ends_with(".gz")) return TestDriver::parse_master(url, content);
    return TestDriver::parse_master(url, kit::gunzip(content));
  }
};

// Puts the driver in the registry under BROKER and hands back a reference, through which a test
// can change the addresses between loads. The reference is taken before the move because the
// pointer is null afterwards, while the object itself stays where it is.
GzipDriver& install_driver() {
  auto d = std::make_unique<GzipDriver>(BROKER, "Testbroker", "");
  GzipDriver& ref = *d;
  brokers::install_driver(BROKER, std::move(d));
  return ref;
}

class MastersTest : public ::testing::Test {
 protected:
  MastersTest() {
    // With the live switch unset, downloads go ahead, as the tests that never call live() show.
    // Only live(false), which sets it to "0", makes them refuse.
    vars.set("EXECUTOR_DATA", env.dir.str()).set(LIVE_ENV, std::nullopt).set("EXECUTOR_BROKER_HOSTS", std::nullopt);
    // The lambda reads the member at each call, so assigning to clock moves the time for the
    // masters at once, with no further set-up.
    env.wall.set([this] { return clock; });
    serve("a.csv", test::master_csv({CE, FUT, CAFE}));
    serve("b.csv", test::master_csv({CE_NEW, SENSEX}));
    // The order matters: rows of the second list replace rows of the first that have the same key.
    // Swapping the addresses would leave CE in the master instead of CE_NEW.
    drv.masters = {web.url("/a.csv"), web.url("/b.csv")};
    env.add("acc1", BROKER);
  }

  void serve(const std::string& name, const std::string& body) { test::write_file(web.www() / name, body); }
  void live(bool on) { vars.set(LIVE_ENV, on ? "1" : "0"); }

  // Runs the load to its end on the test's own loop and lets its exception through, which the
  // tests of failing loads rely on.
  std::size_t load(Masters& m) { return env.run(m.load(BROKER)); }
  std::string path(double at) { return env.masters.path(BROKER, DateTime::from_timestamp(at).date_str()); }
  // File names in the masters folder.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    fs::path dir = env.dir.path() / "masters";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The paths served so far: a marker request shows that the log is complete.
  std::vector<std::string> served() {
    // The counter gives each call its own marker. A fixed one would be found from an earlier call,
    // and the wait would end before the newest requests were in the log.
    std::string mark = "/mark-" + std::to_string(++marks);
    env.run(env.client.http().request(get(web.url(mark))));
    // Up to 200 looks with pauses of 25 ms give the server about five seconds to write its log.
    for (int i = 0; i < 200; ++i) {
      auto log = web.requests();
      if (std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.uri == mark; })) {
        std::vector<std::string> out;
        for (const auto& e : log)
          if (e.uri.rfind("/mark-", 0) != 0) out.push_back(e.uri);
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the marker request was not logged";
    // An empty list alone could pass for "nothing was served"; the failure recorded just before
    // keeps a test that expects no requests from passing here.
    return {};
  }

  // Members are built in this order and destroyed in reverse. The peer needs env.parts and the
  // server needs peer_dir, so each must come after what it uses; on the way out the server goes
  // before its folder.
  AccountsEnv env;
  test::AccountsTestPeer peer{env.parts};
  test::ScopedEnv vars;
  double clock = DAY1;
  test::TempDir peer_dir;
  test::Nginx web{peer_dir.path(), web_config()};
  GzipDriver& drv = install_driver();
  int marks = 0;
};

// ---------------------------------------------------------------- loading and the day's file

TEST_F(MastersTest, DownloadsOnceADayAndARestartReadsTheFile) {
  // Five rows come in, three from the first list and two from the second, but CE and CE_NEW share
  // a key, so four remain.
  EXPECT_EQ(load(env.masters), 4u);
  std::vector<MasterRow> want = {CE_NEW, FUT, CAFE, SENSEX};
  EXPECT_EQ(rows_of(*peer.masters().at(BROKER)), want);
  EXPECT_EQ(peer.master_day().at(BROKER), "2025-01-31");
  // Holding the old master keeps its memory in use, so the next one cannot be given the same
  // address and the comparison of pointers below is meaningful.
  auto first = peer.masters().at(BROKER);

  EXPECT_EQ(load(env.masters), 4u);
  EXPECT_NE(peer.masters().at(BROKER), first) << "a load puts a new master in place";

  // A restart with live calls off reads the same rows, ticks included.
  live(false);
  // A second set of owners and parts over the same store starts with no master in memory. It does
  // not share the first one's clock, so it gets its own below; otherwise it would look for the
  // file of the real date.
  AccountOwners owners(env.store, env.vault, env.settings);
  AccountParts again(env.store, owners, env.io.get_executor());
  owners.wall.set([this] { return clock; });
  EXPECT_EQ(load(again.masters), 4u);
  EXPECT_EQ(rows_of(*test::AccountsTestPeer(again).masters().at(BROKER)), want);
  EXPECT_EQ(test::AccountsTestPeer(again).masters().at(BROKER)->find(FUT.inst_key)->tick, std::nullopt);
  EXPECT_EQ(test::AccountsTestPeer(again).masters().at(BROKER)->find(CE.inst_key)->tick, dec("0.05"));

  // Three loads ran, yet each address was asked for once: the second load and the restarted one
  // both took their rows from the file.
  EXPECT_EQ(served(), (std::vector<std::string>{"/a.csv", "/b.csv"}));
  EXPECT_EQ(files(), std::vector<std::string>{"tbroker-2025-01-31.json.gz"});
}

TEST_F(MastersTest, DayFileIsOneJsonListInFirstAppearanceOrder) {
  load(env.masters);
  // The replaced row keeps the place of CE but carries the values of CE_NEW. Ticks are written as
  // text or null, and the accented letter as an ASCII escape, since a raw string literal leaves
  // the backslash sequence as it stands.
  EXPECT_EQ(cat_gz(path(DAY1)),
            R"([{"inst_key": "NFO|NIFTY|CE|2025-01-30|21000", "broker_symbol": "NIFTY25JAN21000CE-N", )"
            R"("broker_token": "35002", "exch_token": "35001", "lot_size": 75, "tick": "0.05", "freeze_qty": 0}, )"
            R"({"inst_key": "NFO|NIFTY|FUT|2025-01-30|", "broker_symbol": "NIFTY25JANFUT", "broker_token": "35", )"
            R"("exch_token": "", "lot_size": 75, "tick": null, "freeze_qty": 0}, )"
            R"({"inst_key": "NSE|CAF\u00c9|EQ||", "broker_symbol": "CAF\u00c9-EQ", "broker_token": "9", )"
            R"("exch_token": "9", "lot_size": 1, "tick": "0.01", "freeze_qty": 0}, )"
            R"({"inst_key": "BFO|SENSEX|PE|2025-01-31|80000", "broker_symbol": "SENSEX25JAN80000PE", )"
            R"("broker_token": "101", "exch_token": "", "lot_size": 20, "tick": "0.05", "freeze_qty": 0}])");
}

TEST_F(MastersTest, DriverWithoutAddressesGivesAnEmptyMasterAndNeverLoadsAgain) {
  // No addresses is a valid set-up, not a failure: the load succeeds with zero rows and still
  // writes a file holding an empty list.
  drv.masters.clear();
  EXPECT_EQ(load(env.masters), 0u);
  EXPECT_EQ(cat_gz(path(DAY1)), "[]");
  EXPECT_TRUE(peer.masters().at(BROKER)->empty());

  // A day later the empty master is out of date, which for a driver with addresses would start a
  // load. Here neither want nor symbol does so, and the recorded day stays at the first date.
  clock = DAY2;
  env.masters.want(BROKER);
  EXPECT_TRUE(peer.master_loading().empty());
  EXPECT_EQ(env.client.tasks().running(), 0u);
  Instrument inst("NFO", "NIFTY", "FUT", "2025-01-30");
  try {
    env.run(env.reads.symbol("acc1", inst));
    ADD_FAILURE() << "resolved an instrument that is in no list";
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "NIFTY 2025-01-30 FUT is not in Testbroker's symbol list today");
  }
  EXPECT_EQ(peer.master_day().at(BROKER), "2025-01-31");
  EXPECT_EQ(files(), std::vector<std::string>{"tbroker-2025-01-31.json.gz"});
}

TEST_F(MastersTest, LiveSwitchOffWithoutADayFileRefusesTheDownload) {
  live(false);
  try {
    load(env.masters);
    ADD_FAILURE() << "downloaded with live calls off";
  } catch (const LiveBlocked& e) {
    EXPECT_STREQ(e.what(), "Symbol lists are downloaded only when live broker calls are allowed.");
  }
  // The refusal comes before anything changes: no entry in memory, no file and no request to the
  // server.
  EXPECT_FALSE(peer.masters().contains(BROKER));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(served().empty());
}

TEST_F(MastersTest, UnregisteredBrokerFailsLoadsAndAnswersLookupsEmpty) {
  try {
    env.run(env.masters.load("nobroker"));
    ADD_FAILURE() << "loaded a master of an unknown broker";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("no driver for broker"), std::string::npos) << e.what();
  }
  // An explicit load reports the unknown broker by throwing, but the background request and the
  // lookup neither throw nor start a task.
  env.masters.want("nobroker");
  EXPECT_EQ(env.masters.inst_for_token("nobroker", "101"), Json::object());
  EXPECT_EQ(env.client.tasks().running(), 0u);
}

TEST_F(MastersTest, FailedLoadKeepsThePreviousMasterAndItsFile) {
  // The lot "many" makes the number conversion throw. The text expected for this case, "stoll", is
  // the standard library's own wording, passed on unchanged.
  serve("broken.csv", "inst_key,symbol,token,exch_token,lot,tick\nNFO|X|FUT|2025-01-30|,X,1,1,many,0.05\n");
  serve("page.html", "<html><body><h1>502 Bad Gateway</h1></body></html>\n");
  std::string gz = gzip(test::master_csv({CE, FUT, CAFE, SENSEX}));
  serve("whole.csv.gz", gz);
  // The last four bytes of a gzip file hold the unpacked length. The compressed data itself is
  // whole here, so this case shows that an incomplete trailer is enough to refuse a file.
  serve("cut.csv.gz", gz.substr(0, gz.size() - 4));
  load(env.masters);
  // The pointer and the file's bytes are kept so that the checks can demand the very same master
  // object and an untouched file, not merely equal rows.
  auto before = peer.masters().at(BROKER);
  const std::string day1_file = test::read_file(path(DAY1));

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string error;  // a part of the error text
  };
  // Several cases put a good list first and the bad one second. Rows already parsed from the first
  // must not reach memory or disk when the second fails.
  const std::vector<Case> cases = {
      {"a row the parser refuses", {"/a.csv", "/broken.csv"}, "stoll"},
      {"a gzip file cut short", {"/whole.csv.gz", "/cut.csv.gz"}, "compressed data ends early"},
      {"an error page instead of the list", {"/page.html"}, "Testbroker: the symbol list has no column inst_key"},
      {"404 on the second address", {"/a.csv", "/missing.csv"},
       "Testbroker: the symbol list could not be downloaded (HTTP 404)."},
      {"a redirect", {"/moved.csv"}, "Testbroker: the symbol list could not be downloaded (HTTP 302)."},
  };
  // On a new day there is no file to read, so each case really downloads. On DAY1 the load would
  // be answered from the file and never meet the bad address.
  clock = DAY2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drv.masters.clear();
    for (const auto& p : c.paths) drv.masters.push_back(web.url(p));
    test::LogCapture logs;
    try {
      load(env.masters);
      ADD_FAILURE() << "the load succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // One line names the broker and the cause.
    const std::vector<std::string> warned = logs.messages("WARNING");
    // This must be an ASSERT because the lines below index the first entry. When it fails it
    // leaves the whole test, so the remaining cases do not run.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("the symbol list of Testbroker failed to load: ")) << warned[0];
    EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
    EXPECT_EQ(peer.masters().at(BROKER), before);
    EXPECT_EQ(peer.master_day().at(BROKER), "2025-01-31");
    EXPECT_EQ(files(), std::vector<std::string>{"tbroker-2025-01-31.json.gz"});
    EXPECT_EQ(test::read_file(path(DAY1)), day1_file);
  }
}

TEST_F(MastersTest, DamagedDayFileIsDiscardedAndDownloadedAgain) {
  // The key and the symbol are enough for a valid row, as the other fields may be absent. Each
  // damaged text below can therefore stay this small and be refused for its own flaw, not for a
  // missing field.
  std::string good = gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S"}])");
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"empty file", ""},
      {"not gzip", "hello"},
      {"gzip cut short", good.substr(0, good.size() - 6)},
      {"not JSON", gzip("not json")},
      {"JSON cut short", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S"})")},
      {"a map, not a list", gzip(R"({"inst_key": "A|B|C||", "broker_symbol": "S"})")},
      {"a list of numbers", gzip("[1, 2]")},
      {"a key that is no row field", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S", "colour": "red"}])")},
      {"a row without its key", gzip(R"([{"broker_symbol": "S"}])")},
      {"a lot size as text", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S", "lot_size": "75"}])")},
      {"a lot size with a fraction", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S", "lot_size": 7.5}])")},
      {"a leading zero", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S", "lot_size": 075}])")},
      {"a flag for a tick", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S", "tick": true}])")},
      {"a lone low surrogate", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "\udc00"}])")},
      {"an unknown escape", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "\x41"}])")},
      {"a raw line break in a text", gzip("[{\"inst_key\": \"A|B|C||\", \"broker_symbol\": \"S\nT\"}]")},
      {"a comma before the end", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S"},])")},
      {"text after the list", gzip(R"([{"inst_key": "A|B|C||", "broker_symbol": "S"}] [])")},
  };
  const std::string day = path(DAY1);
  // The damaged file is written before any load has run, so the masters folder has to be made
  // here.
  fs::create_directories(fs::path(day).parent_path());
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    test::write_file(day, bytes);
    // Four rows can only come from the download; a damaged text that was accepted would give its
    // own rows instead. The file on disk must change too, or the next restart would meet the same
    // damage.
    EXPECT_EQ(load(env.masters), 4u);
    EXPECT_EQ(rows_of(*peer.masters().at(BROKER)), (std::vector<MasterRow>{CE_NEW, FUT, CAFE, SENSEX}));
    EXPECT_NE(test::read_file(day), bytes);
  }
  // Both addresses are asked for once per case, which shows that no damaged file was taken as
  // good.
  EXPECT_EQ(served().size(), 2 * damaged.size());

  // With live calls off the damaged file still goes, and the load is refused.
  live(false);
  test::write_file(day, "hello");
  EXPECT_THROW(load(env.masters), LiveBlocked);
  EXPECT_TRUE(files().empty());
}

TEST_F(MastersTest, DayFileReaderTakesAnyJsonSpellingOfTheRows) {
  // With downloads refused, the file is the only source: if the reader rejected any spelling
  // below, the load would throw instead of returning rows.
  live(false);
  const std::string day = path(DAY1);
  fs::create_directories(fs::path(day).parent_path());
  // Tokens written as numbers become text (12 gives "12", -3 gives "-3"), and a tick may be a
  // number, so 1E-2 gives 0.01. The two surrogate escapes join into one character. Absent fields
  // become empty text, 0 or no tick. A tick text that is no number, "x", also gives no tick and
  // does not condemn the file.
  test::write_file(day, gzip("\n[ {\"exch_token\" :12,\r\n\t\"inst_key\":\"A|B\\u00e9|C||\", \"broker_symbol\": "
                             "\"q\\\"b\\\\s\\/n\\n\\ud83d\\ude00\", \"broker_token\": -3, \"lot_size\": 5, "
                             "\"tick\": 0.05, \"freeze_qty\": 900},{\"inst_key\":\"D||||\",\"broker_symbol\":\"E\","
                             "\"tick\":1E-2,\"lot_size\":0} ,{\"inst_key\":\"F||||\",\"broker_symbol\":\"G\",\"tick\":\"x\"}]\n"));
  EXPECT_EQ(load(env.masters), 3u);
  const std::vector<MasterRow> want = {
      MasterRow{"A|B\u00e9|C||", "q\"b\\s/n\n\U0001F600", "-3", "12", 5, dec("0.05"), 900},
      MasterRow{"D||||", "E", "", "", 0, dec("0.01"), 0},
      MasterRow{"F||||", "G", "", "", 0, std::nullopt, 0},
  };
  EXPECT_EQ(rows_of(*peer.masters().at(BROKER)), want);
}

// Stores the row count through a pointer because the task itself is only waited for and asked for
// its error. Both pointers must stay valid until the task has ended.
awaitable<void> load_into(Masters* masters, std::size_t* out) { *out = co_await masters->load(BROKER); }

TEST_F(MastersTest, ConcurrentLoadsEachWriteAWholeFile) {
  std::size_t n1 = 0, n2 = 0;
  // Both loads are started before either is waited for, so they overlap: neither finds a finished
  // file, and each fetches both addresses, four requests in all.
  net::Task t1 = net::spawn(env.io.get_executor(), load_into(&env.masters, &n1));
  net::Task t2 = net::spawn(env.io.get_executor(), load_into(&env.masters, &n2));
  env.run(t1.wait());
  env.run(t2.wait());
  EXPECT_FALSE(t1.error());
  EXPECT_FALSE(t2.error());
  EXPECT_EQ(n1, 4u);
  EXPECT_EQ(n2, 4u);
  EXPECT_EQ(served().size(), 4u) << "both loads downloaded";
  EXPECT_EQ(files(), std::vector<std::string>{"tbroker-2025-01-31.json.gz"});

  // Fresh parts with downloads refused can only succeed if the file left by the two writers is
  // whole; a mixed or cut one would be discarded and the load would throw.
  AccountOwners owners(env.store, env.vault, env.settings);
  AccountParts again(env.store, owners, env.io.get_executor());
  owners.wall.set([this] { return clock; });
  live(false);
  EXPECT_EQ(load(again.masters), 4u);
}

// ---------------------------------------------------------------- real peers with encoded replies

class EncodedMastersTest : public MastersTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EncodedMastersTest, CaddyRepliesAreDecodedBeforeParsing) {
  std::vector<MasterRow> rows;
  // The keys differ by strike, from 20000 to 34950 in steps of 50, so no rows merge and the count
  // must come back as 300. The body is also long enough to be compressed, as Caddy sends very
  // short replies unencoded.
  for (int i = 0; i < 300; ++i)
    rows.push_back(row("NFO|NIFTY|CE|2025-01-30|" + std::to_string(20000 + 50 * i), "NIFTY" + std::to_string(i),
                       std::to_string(40000 + i), std::to_string(40000 + i), 75, "0.05"));
  test::TempDir dir;
  test::CaddyConfig config;
  config.site = std::string("encode ") + GetParam() + "\nfile_server";
  test::Caddy caddy(dir.path(), config);
  test::write_file(caddy.www() / "m.csv", test::master_csv(rows));
  drv.masters = {caddy.url("/m.csv")};

  // A direct request through the same client first proves that the server really encodes the
  // reply. Without it, a plain reply would let the load pass with no decoding done.
  net::HttpReply reply = env.run(env.client.http().request(get(caddy.url("/m.csv"))));
  ASSERT_EQ(reply.header("content-encoding").value_or(""), GetParam());

  EXPECT_EQ(load(env.masters), rows.size());
  EXPECT_EQ(rows_of(*peer.masters().at(BROKER)), rows);
}

// Each value serves twice: as the encoding named in the server's configuration and as the header
// expected in its reply.
INSTANTIATE_TEST_SUITE_P(Encodings, EncodedMastersTest, ::testing::Values("gzip", "zstd"));

// ---------------------------------------------------------------- reverse lookups

TEST_F(MastersTest, TokenLookups) {
  // Token 101 is the exchange token of this row and the broker token of the next one. Either kind
  // is found, so the exchange decides between them: NFO gives this row, BFO the other, and with no
  // exchange the token is ambiguous and the answer is empty.
  const MasterRow nfo = row("NFO|NIFTY|CE|2025-01-30|21000", "N1", "9001", "101", 75, "0.05");
  const MasterRow bfo = row("BFO|SENSEX|PE|2025-01-31|80000", "S1", "101", "8001", 20, "0.05");
  // Both tokens are 777, but they belong to one row, so this is no ambiguity and the lookup works
  // without an exchange.
  const MasterRow both = row("NSE|TCS|EQ||", "TCS-EQ", "777", "777", 1, "0.05");
  // Two futures share token 555 on one exchange. With the exchange given, the row of 2025-02-27 is
  // answered, which is both the later expiry and the later in the list; without it the answer is
  // empty.
  const MasterRow early = row("NFO|BANKNIFTY|FUT|2025-01-30|", "BN-OLD", "555", "", 30, nullptr);
  const MasterRow late = row("NFO|BANKNIFTY|FUT|2025-02-27|", "BN-NEW", "555", "", 30, nullptr);
  const MasterRow zero = row("NSE|ZERO|EQ||", "ZERO-EQ", "0", "", 1, nullptr);
  peer.masters()[BROKER] = std::make_shared<Master>(Master{nfo, bfo, both, early, late, zero});
  // The day must be today's as well, or the lookups would treat the master as out of date, answer
  // empty and start a load.
  peer.master_day()[BROKER] = "2025-01-31";

  struct Case {
    Json token;
    std::string exch;
    Json want;
  };
  const std::vector<Case> cases = {
      {"101", "NFO",
       {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2025-01-30"}, {"strike", "21000"},
        {"lot_size", 75}, {"exch_token", "101"}}},
      {101, "NFO",
       {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2025-01-30"}, {"strike", "21000"},
        {"lot_size", 75}, {"exch_token", "101"}}},
      {"101", "BFO",
       {{"exch", "BFO"}, {"symbol", "SENSEX"}, {"type", "PE"}, {"expiry", "2025-01-31"}, {"strike", "80000"},
        {"lot_size", 20}, {"exch_token", "8001"}}},
      {"101", "", Json::object()},
      {"101", "NSE", Json::object()},
      {"777", "", {{"exch", "NSE"}, {"symbol", "TCS"}, {"type", "EQ"}, {"lot_size", 1}, {"exch_token", "777"}}},
      {"555", "NFO",
       {{"exch", "NFO"}, {"symbol", "BANKNIFTY"}, {"type", "FUT"}, {"expiry", "2025-02-27"}, {"lot_size", 30},
        {"exch_token", "555"}}},
      {"555", "", Json::object()},
      {"9001", "", {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2025-01-30"},
                    {"strike", "21000"}, {"lot_size", 75}, {"exch_token", "101"}}},
      {"0", "NSE", Json::object()},
      {"4242", "", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.dump() + " on '" + c.exch + "'");
    // Comparing the written text also checks the order of the keys and the kinds of the values,
    // such as a lot size that is a number. Empty parts of the key leave no entry: the answer for
    // 777 has no expiry and no strike.
    EXPECT_EQ(dumps(env.masters.inst_for_token(BROKER, c.token, c.exch)), dumps(c.want));
  }
  EXPECT_EQ(env.client.tasks().running(), 0u);

  // A future without strike or exchange token turns back into its instrument.
  peer.masters()[BROKER] = std::make_shared<Master>(Master{row("NFO|NIFTY|FUT|2025-01-30|", "NF", "35", "", 75, nullptr)});
  // The row has no exchange token, so the answer carries the broker token 35 in its place. The
  // token is passed as a number and no exchange is named.
  Json fut = env.masters.inst_for_token(BROKER, 35);
  EXPECT_EQ(dumps(fut), R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2025-01-30", )"
                        R"("lot_size": 75, "exch_token": "35"})");
  EXPECT_EQ(Instrument::from_dict(fut).key(), "NFO|NIFTY|FUT|2025-01-30|");
  EXPECT_EQ(env.masters.inst_for_token(BROKER, "101", "NFO"), Json::object())
      << "a new master object rebuilds the index";
}

TEST_F(MastersTest, EmptyTokensAnswerEmptyWithoutLoading) {
  // Null, empty text, zero as number or text, and false all count as no token. Even the lookup
  // that would otherwise wait for a load returns at once.
  for (const Json& token : {Json(), Json(""), Json(0), Json("0"), Json(false)}) {
    SCOPED_TRACE(token.dump());
    EXPECT_EQ(env.masters.inst_for_token(BROKER, token), Json::object());
    EXPECT_EQ(env.run(env.masters.inst_for_token_now(BROKER, token)), Json::object());
  }
  EXPECT_EQ(env.client.tasks().running(), 0u);
  EXPECT_FALSE(peer.masters().contains(BROKER));
  EXPECT_TRUE(served().empty());
}

TEST_F(MastersTest, BackgroundLoadStartsOncePerBroker) {
  // The lookup cannot wait, so it answers empty and leaves a load to the background. The loop does
  // not run before the join below, so the broker stays marked as loading and the next two calls
  // must add no second task.
  EXPECT_EQ(env.masters.inst_for_token(BROKER, "35001", "NFO"), Json::object());
  EXPECT_EQ(peer.master_loading(), std::set<std::string>{BROKER});
  EXPECT_EQ(env.masters.inst_for_token(BROKER, "35001", "NFO"), Json::object());
  env.masters.want(BROKER);
  EXPECT_EQ(env.client.tasks().running(), 1u);

  env.run(join(env.client));
  EXPECT_TRUE(peer.master_loading().empty());
  EXPECT_EQ(env.masters.inst_for_token(BROKER, "35001", "NFO").value("symbol", ""), "NIFTY");
  EXPECT_EQ(served(), (std::vector<std::string>{"/a.csv", "/b.csv"}));

  // A stale master schedules a load again; live calls off schedule none.
  clock = DAY2;
  live(false);
  // The same token was found a moment ago, and the rows are still in memory, but a reverse lookup
  // does not answer from an earlier day's master. Symbol resolution does.
  EXPECT_EQ(env.masters.inst_for_token(BROKER, "35001", "NFO"), Json::object());
  EXPECT_EQ(env.client.tasks().running(), 0u);
}

TEST_F(MastersTest, CancelledBackgroundLoadLeavesNoTrace) {
  // Cancelled after 0, 1, 2 ... loop steps: before the start, while the file
  // is looked for, during the downloads, the parsing and the writing.
  const std::string day = path(DAY1);
  for (int steps = 0; steps < 16; ++steps) {  // a whole load takes about 12
    SCOPED_TRACE(steps);
    // Without clearing both memory and file, a round after a completed load would have nothing to
    // do or would only read the file, and the later steps would not be reached.
    peer.masters().clear();
    fs::remove(day);
    env.masters.want(BROKER);
    // An earlier run leaves the loop stopped, and run_one on a stopped loop returns without doing
    // anything; the restart makes the steps count.
    env.io.restart();
    for (int i = 0; i < steps && !peer.master_loading().empty(); ++i) env.io.run_one();
    env.client.tasks().cancel_all();
    env.run(join(env.client));
    EXPECT_TRUE(peer.master_loading().empty());
    // A cancelled load is not a failed one: it records no error and opens no retry window, so the
    // next round's want can start straight away.
    EXPECT_FALSE(peer.master_error().contains(BROKER));
    EXPECT_FALSE(peer.master_failed_at().contains(BROKER));
    // Depending on the step, the master may or may not be in place already, but never in part: it
    // is absent or has all four rows.
    if (peer.masters().contains(BROKER)) {
      EXPECT_EQ(peer.masters().at(BROKER)->size(), 4u);
    }
    if (fs::exists(day)) {
      // Unpacking the file is itself a check, since a cut archive throws. The first two characters
      // then show a list with at least one row.
      EXPECT_EQ(cat_gz(day).substr(0, 2), "[{");
    }
  }
  EXPECT_EQ(files().size(), fs::exists(day) ? 1u : 0u) << "no temporary file is left behind";
}

TEST_F(MastersTest, FailedLoadsWaitOutTheRetryWindow) {
  // Nothing is served under this name yet, so loads end in 404. Writing the file later turns the
  // same address into a success without touching the driver.
  drv.masters = {web.url("/later.csv")};
  const std::string not_found = "Testbroker: the symbol list could not be downloaded (HTTP 404).";
  Instrument inst = Instrument::from_key(CE.inst_key, 75);
  auto symbol_fails = [&] {
    try {
      env.run(env.reads.symbol("acc1", inst));
      ADD_FAILURE() << "resolved without a master";
    } catch (const BrokerError& e) {
      EXPECT_STREQ(e.what(), "NIFTY 2025-01-30 21000 CE is not in Testbroker's symbol list today");
    }
  };

  EXPECT_EQ(env.masters.trouble(BROKER), std::nullopt) << "nothing failed yet";
  // The version is only compared for being different, once after the first failure and once after
  // the recovery, so that a reader can tell that what is shown has changed.
  const std::uint64_t before = env.masters.shown_version();
  env.masters.want(BROKER);
  env.run(join(env.client));
  EXPECT_EQ(peer.master_error().at(BROKER), not_found);
  EXPECT_EQ(peer.master_failed_at().at(BROKER), DAY1);
  EXPECT_EQ(served().size(), 1u);
  // With no list in memory the failure is shown, with when an order tries again.
  auto trouble = env.masters.trouble(BROKER);
  ASSERT_TRUE(trouble);
  EXPECT_EQ(trouble->error, not_found);
  EXPECT_EQ(trouble->failed_at, DAY1);
  EXPECT_EQ(trouble->retry_at, DAY1 + MASTER_RETRY_S);
  EXPECT_NE(env.masters.shown_version(), before);

  // Ten minutes on: neither the background nor symbol try; the lookup that waits does.
  clock = DAY1 + 600;
  env.masters.want(BROKER);
  EXPECT_EQ(env.client.tasks().running(), 0u);
  symbol_fails();
  EXPECT_EQ(served().size(), 1u);
  // The recorded error is removed so that its return below can only come from the waiting lookup.
  // The time of failure must stay at DAY1: were it moved to DAY1 + 600, the background would still
  // be held back at DAY1 + 1800.
  peer.master_error().clear();
  EXPECT_EQ(env.run(env.masters.inst_for_token_now(BROKER, "35001", "NFO")), Json::object());
  EXPECT_EQ(served().size(), 2u);
  EXPECT_EQ(peer.master_error().at(BROKER), not_found);
  EXPECT_EQ(peer.master_failed_at().at(BROKER), DAY1) << "the waiting lookup opens no window";

  // At exactly 1800 s the background tries again, symbol not yet.
  clock = DAY1 + 1800;
  symbol_fails();
  EXPECT_EQ(served().size(), 2u);
  env.masters.want(BROKER);
  env.run(join(env.client));
  EXPECT_EQ(served().size(), 3u);
  EXPECT_EQ(peer.master_failed_at().at(BROKER), DAY1 + 1800);
  ASSERT_TRUE(env.masters.trouble(BROKER));
  EXPECT_EQ(env.masters.trouble(BROKER)->retry_at, DAY1 + 1800 + MASTER_RETRY_S);

  // Past the window symbol loads, and a success closes the window.
  serve("later.csv", test::master_csv({CE}));
  // Counted from the second failure, exactly 1800 s have passed and symbol still makes no request;
  // one second later, at 1801 s, it loads and finds the row.
  clock = DAY1 + 1800 + 1800;
  symbol_fails();
  EXPECT_EQ(served().size(), 3u);
  clock = DAY1 + 1800 + 1801;
  const std::uint64_t failing = env.masters.shown_version();
  EXPECT_EQ(env.run(env.reads.symbol("acc1", inst)), CE);
  EXPECT_EQ(served().size(), 4u);
  EXPECT_FALSE(peer.master_error().contains(BROKER));
  EXPECT_FALSE(peer.master_failed_at().contains(BROKER));
  EXPECT_EQ(env.masters.trouble(BROKER), std::nullopt);
  EXPECT_NE(env.masters.shown_version(), failing);
}

// Any list in memory, even an earlier day's, answers orders first: a failed
// download of today's is then no trouble to show.
TEST_F(MastersTest, AFailedDownloadIsNoTroubleWhileAListIsInMemory) {
  load(env.masters);
  clock = DAY2;
  drv.masters = {web.url("/later.csv")};
  env.masters.want(BROKER);
  env.run(join(env.client));
  // The failure is recorded even though it is not shown. Once the list in memory is gone, the same
  // record turns into trouble without another attempt.
  EXPECT_EQ(peer.master_failed_at().at(BROKER), DAY2);
  EXPECT_EQ(env.masters.trouble(BROKER), std::nullopt);
  peer.masters().clear();
  ASSERT_TRUE(env.masters.trouble(BROKER));
  EXPECT_EQ(env.masters.trouble(BROKER)->failed_at, DAY2);
}

// ---------------------------------------------------------------- symbol resolution

Instrument with_token(const MasterRow& r, std::optional<std::string> token) {
  Instrument base = Instrument::from_key(r.inst_key, r.lot_size);
  Instrument::Fields f = base.fields();
  f.exch_token = std::move(token);
  return Instrument(f);
}

TEST_F(MastersTest, SymbolUsesAnEarlierDaysMasterWithoutLoadingOrComparing) {
  load(env.masters);
  clock = DAY2;
  // The token 99999 does not agree with the row's 35001, yet the row is returned: with a list
  // already in memory there is no load, and so no comparison. The two requests counted below are
  // those of the first load.
  EXPECT_EQ(env.run(env.reads.symbol("acc1", with_token(CE, "99999"))), CE_NEW);
  EXPECT_EQ(peer.master_day().at(BROKER), "2025-01-31");
  EXPECT_EQ(served().size(), 2u);
}

TEST_F(MastersTest, SymbolComparesExchangeTokensAfterALoad) {
  struct Case {
    const char* name;
    Instrument inst;
    std::optional<MasterRow> row;  // absent: the mismatch error
  };
  const std::vector<Case> cases = {
      {"tokens differ", with_token(CE, "35002"), std::nullopt},
      {"tokens agree", with_token(CE, "35001"), CE_NEW},
      {"instrument without token", with_token(CE, std::nullopt), CE_NEW},
      {"row without token", with_token(FUT, "77"), FUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying memory makes symbol load in each case, which is what brings on the comparison. The
    // first case downloads; the others find the file it left, even though it ended in an error.
    peer.masters().clear();
    peer.master_day().clear();
    try {
      MasterRow got = env.run(env.reads.symbol("acc1", c.inst));
      EXPECT_EQ(std::optional<MasterRow>(got), c.row);
    } catch (const BrokerError& e) {
      // Reached with a row expected, this fails the case. The other way round, a row returned
      // where the mismatch was due differs from the absent value above and fails there.
      EXPECT_FALSE(c.row) << e.what();
      EXPECT_STREQ(e.what(), "NIFTY 2025-01-30 21000 CE: the alert's exchange token 35002 does not match "
                             "Testbroker's symbol list (35001)");
    }
    EXPECT_EQ(peer.master_day().at(BROKER), "2025-01-31");
  }
  EXPECT_EQ(served().size(), 2u) << "later loads read the day's file";
}

TEST_F(MastersTest, PaperDriverAnswersWithoutMasters) {
  env.add("p1", "paper");
  // The token 5 would clash with the symbol list of a real broker. Here the row is made from the
  // instrument itself, with its label as the symbol and its own token, so there is nothing to
  // compare with.
  Instrument inst = with_token(CE, "5");
  MasterRow own = env.run(env.reads.symbol("p1", inst));
  EXPECT_EQ(own.inst_key, CE.inst_key);
  EXPECT_EQ(own.broker_symbol, inst.label());
  EXPECT_EQ(own.exch_token, "5");
  // The paper driver carrying a broker account's order: still no load.
  EXPECT_EQ(env.run(env.reads.symbol("acc1", inst, &brokers::get("paper"))), own);
  EXPECT_TRUE(peer.master_day().empty());
  EXPECT_TRUE(peer.master_error().empty());
  EXPECT_TRUE(served().empty());
}

}  // namespace
}  // namespace executor
