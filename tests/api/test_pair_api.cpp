// The pair routes and the peer sync endpoint on the real application over
// loopback: who may do what, the settings' checks, the set-up, sync now with
// sharing off, and the endpoint's size limit, refusals and header reading.
#include <gtest/gtest.h>

#include "executor/store/journal_cap.h"

#include <boost/asio/io_context.hpp>

#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_serving.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_pair_api {

namespace asio = boost::asio;

const std::string PW = "correct horse";

// Member order matters here: env is built before core, so the environment is already set when Core
// starts, and io and dir come before the core and server that are built from them. Destruction
// runs in reverse. Each test gets its own directory and so starts unpaired, with only the two
// users SetUp makes.
class PairApi : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set("EXECUTOR_TLS", std::nullopt); }
  } env;
  TempDir dir;
  asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  // The entry's general body limit, which the peer endpoint's own exceeds.
  static net::ServerOptions options() {
    net::ServerOptions o;
    // 1u << 20 is 1,048,576 bytes. The size test relies on the peer endpoint answering by its own
    // limit instead of this one.
    o.max_body = 1u << 20;
    return o;
  }
  net::HttpServer server{io.get_executor(), options()};
  std::optional<AppServing> app;

  // The routes are registered before serving starts. The first setup call leaves the admin signed
  // in under the "admin" jar, which the call creating bob needs, and bob then signs in under a jar
  // of his own.
  void SetUp() override {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    app.emplace(io, server);
    ASSERT_EQ(post("admin", "/api/setup", Json{{"password", PW}}).status, 200);
    ASSERT_EQ(post("admin", "/api/users", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
    ASSERT_EQ(post("bob", "/api/login", Json{{"username", "bob"}, {"password", "bob password 1"}}).status, 200);
  }
  void TearDown() override { app.reset(); }

  // The caller's identity is just a jar file in the temp directory, named after who, so a later
  // call with the same name continues that session. An empty who passes no jar, which is how the
  // peer requests are sent without a login.
  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt, std::vector<std::string> headers = {}) {
    HttpCall c{method, path, std::move(headers), body, who.empty() ? fs::path() : dir.path() / (who + ".jar")};
    return app->send(c);
  }
  HttpReply post(const std::string& who, const std::string& path, const Json& body) {
    return as(who, "POST", path, std::optional<std::string>(body.dump()));
  }
  std::string detail(const HttpReply& r) { return reader::text_at(loads(r.body), "detail"); }
  // Reads the stored section straight from the core, past the routes, so a test sees what was
  // really saved and not what a reply claims.
  Json settings() { return core.settings().section("pair"); }
  // Counts only rows with status 'error'. The summary row of dropped requests has status 'dropped'
  // and stays out of this number.
  int refused_rows() {
    return static_cast<int>(
        core.store().sql().q("SELECT 1 FROM traffic WHERE channel='peer' AND status='error'").size());
  }
  // Parsing the shown code gives the id and secret a real peer would hold, which signed_headers
  // and seal need. The check is an EXPECT because gtest's ASSERT macros only work in functions
  // returning void.
  PairCode make_primary() {
    const HttpReply r = post("admin", "/api/pair/setup", Json{{"role", "primary"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_code(loads(r.body).at("code").get<std::string>());
  }
  // The signature covers the method, path, timestamp, nonce and body, so the body sent must be
  // byte for byte the one passed here. The timestamp is the current time in whole seconds, and the
  // same text goes into both the header and the signature.
  std::vector<std::string> signed_headers(const PairCode& c, const std::string& body, const std::string& nonce) {
    const std::string ts = std::to_string(static_cast<int64_t>(system_seconds()));
    // The names are spelled in mixed case on purpose, to show that the endpoint matches them
    // without regard to case.
    return {"X-PAIR-ID: " + c.id_hex, "x-pair-ts: " + ts, "X-Pair-Nonce: " + nonce,
            "X-Pair-Sig: " + peerlink::sign(c.secret, "POST", "/peer/v1/sync", ts, nonce, body)};
  }
};

// The admin's "{}" changes nothing in any row: settings has no key to store and setup is refused
// for want of a role. The executor therefore stays unpaired, which the 409 answers of the later
// rows depend on.
TEST_F(PairApi, AdminOnlyRoutesRefuseMembersBeforeAnythingChanges) {
  struct Case {
    const char* method;
    const char* path;
    const char* member_detail;  // nullptr: members may
    int admin_status;
    const char* admin_detail;
  } cases[] = {
      {"GET", "/api/pair", nullptr, 200, ""},
      {"POST", "/api/pair/sync_now", "Only an admin can do this", 409,
       "This executor isn't paired, so there is nothing to sync."},
      {"POST", "/api/pair/settings", "Only an admin can change the pair", 200, ""},
      {"POST", "/api/pair/setup", "Only an admin can change the pair", 400, "role must be single, primary or backup"},
      {"GET", "/api/pair/code", "Only an admin can see the pair code", 409, "Only the primary shows the pair code"},
      {"POST", "/api/pair/add_accounts", "Only an admin can add accounts", 409, "No state from the other executor yet"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> body =
        std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    // Unreadable for a route that read it: only the head decides.
    const HttpReply m = as("bob", c.method, c.path, body ? std::optional<std::string>("[broken") : body);
    if (c.member_detail) {
      EXPECT_EQ(m.status, 403) << c.path;
      EXPECT_EQ(detail(m), c.member_detail) << c.path;
    } else {
      EXPECT_EQ(m.status, 200) << c.path;
    }
    // The admin sends a readable body, so the status comes from the route's own checks and not
    // from parsing.
    const HttpReply a = as("admin", c.method, c.path, body);
    EXPECT_EQ(a.status, c.admin_status) << c.path << " " << a.body;
    if (*c.admin_detail) {
      EXPECT_EQ(detail(a), c.admin_detail) << c.path;
    }
  }
  // After all the refusals the link is still off, and asking for a code that was not shown left no
  // audit row.
  EXPECT_EQ(loads(as("bob", "GET", "/api/pair").body)["link"], (Json{{"state", "off"}}));
  EXPECT_TRUE(core.store().sql().q("SELECT 1 FROM audit WHERE what='pair_code_shown'").empty());
}

// The rows run in order against one store, so each expected address depends on those before it.
// The first is saved with its trailing slashes cut, the three 400s must leave it alone, and null
// clears it to an empty string. An upper-case scheme is refused.
TEST_F(PairApi, SettingsAreCheckedWholeBeforeAnyIsStored) {
  struct Case {
    Json body;
    int status;
    Json peer_address;  // as stored afterwards
  } cases[] = {
      {{{"peer_address", "https://host:8770///"}}, 200, "https://host:8770"},
      {{{"peer_address", "HTTPS://host"}}, 400, "https://host:8770"},
      {{{"peer_address", "host:8770"}}, 400, "https://host:8770"},
      {{{"my_address", "http://me:1"}, {"peer_address", "ftp://x"}}, 400, "https://host:8770"},
      {{{"share_logins", "false"}}, 200, "https://host:8770"},
      {{{"peer_address", nullptr}}, 200, ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = post("admin", "/api/pair/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(detail(r), "An address starts with https:// or http://");
    }
    EXPECT_EQ(settings()["peer_address"], c.peer_address) << c.body.dump();
  }
  // One row paired a valid my_address with a bad peer_address. Still being empty shows that the
  // good half was not stored either.
  EXPECT_EQ(reader::text_at(settings(), "my_address"), "");
  // The string "false" was answered with 200 but is not a boolean, so the setting kept its value.
  EXPECT_EQ(settings()["share_logins"], true);
  // This is valid JSON of the wrong type, a different case from a body that cannot be parsed.
  const HttpReply list = as("admin", "POST", "/api/pair/settings", std::optional<std::string>("[1]"));
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(detail(list), "The request body must be a JSON object");
  const HttpReply ok = post("admin", "/api/pair/settings", Json::object());
  EXPECT_TRUE(loads(ok.body).contains("link"));
}

TEST_F(PairApi, SetupShowsANewCodeOnceAndSyncNowStaysHomeWhileSharingIsOff) {
  EXPECT_EQ(detail(post("admin", "/api/pair/setup", Json{{"role", "Primary"}})),
            "role must be single, primary or backup");
  const HttpReply r = post("admin", "/api/pair/setup", Json{{"role", "primary"}});
  ASSERT_EQ(r.status, 200);
  const Json st = loads(r.body);
  EXPECT_EQ(st["role"], "primary");
  EXPECT_FALSE(st.contains("link"));
  const std::string code = st["code"];
  // The code route returns the same code and does not make a new one, while the general pair
  // status leaves it out.
  EXPECT_EQ(loads(as("admin", "GET", "/api/pair/code").body)["code"], code);
  EXPECT_FALSE(loads(as("admin", "GET", "/api/pair").body).contains("code"));
  // Sharing is off although an address is set, so the refusal below can only come from the switch.
  // Port 1 on loopback is expected to have no listener, which makes the later attempt fail to
  // connect.
  ASSERT_EQ(post("admin", "/api/pair/settings",
               Json{{"share_logins", false}, {"peer_address", "http://127.0.0.1:1"}})
                .status,
            200);
  // With nothing to sync, sync now is refused in words rather than answered
  // with the link's state.
  const HttpReply now = as("admin", "POST", "/api/pair/sync_now", std::optional<std::string>());
  EXPECT_EQ(now.status, 409);
  EXPECT_EQ(detail(now), "Nothing was synced: sharing broker logins is switched off.");
  EXPECT_TRUE(core.peerlink().out.empty());  // no exchange was made
  // A peer out of reach: the refusal and a notice say so.
  ASSERT_EQ(post("admin", "/api/pair/settings", Json{{"share_logins", true}}).status, 200);
  const HttpReply failed = as("admin", "POST", "/api/pair/sync_now", std::optional<std::string>());
  EXPECT_EQ(failed.status, 400) << failed.body;
  const std::string said = detail(failed);
  // Only the start is compared, because the rest of the text carries the cause of the failure.
  EXPECT_TRUE(said.starts_with("Couldn't sync with the other executor: http://127.0.0.1:1")) << said;
  const Json notices = core.store().kv().get("notices");
  // Must be an ASSERT: indexing an empty const array on the next line would be undefined.
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0]["text"], said);
}

TEST_F(PairApi, PeerSyncReadsLimitsAndRefuses) {
  // Single: refused, one traffic row with the client's address.
  HttpReply r = as("", "POST", "/peer/v1/sync", std::optional<std::string>("x"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "refused");
  ASSERT_EQ(refused_rows(), 1);
  const Json row = core.store().sql().q("SELECT ip, kind, detail FROM traffic WHERE channel='peer'").at(0);
  EXPECT_EQ(row["ip"], "127.0.0.1");
  EXPECT_EQ(loads(row["detail"].get<std::string>()), (Json{{"reason", "refused"}}));

  const PairCode c = make_primary();
  // Over the limit: 413 and nothing else; exactly the limit is read.
  r = as("", "POST", "/peer/v1/sync", std::optional<std::string>(std::string(PEER_MAX_BODY + 1, 'A')));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(detail(r), "too big");
  EXPECT_EQ(refused_rows(), 1);
  r = as("", "POST", "/peer/v1/sync", std::optional<std::string>(std::string(PEER_MAX_BODY, 'A')));
  EXPECT_EQ(r.status, 403);  // read, then refused unsigned
  EXPECT_EQ(refused_rows(), 2);

  // Signed in any letter case, a body that does not open: 400, no row.
  const std::string junk = "bm90IGEgc2VhbGVkIGJvZHkgYXQgYWxs";
  // The signature is made over this very text, so it passes and the request gets as far as
  // unsealing, where it fails. That is why the answer is 400 and not 403, and why the count stays
  // at 2.
  r = as("", "POST", "/peer/v1/sync", junk, signed_headers(c, junk, "n1"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "unreadable");
  EXPECT_EQ(refused_rows(), 2);

  // A good request; of a repeated header the last counts.
  const std::string body =
      peerlink::seal(Json{{"role", "backup"}, {"accounts", Json::object()}}, c.secret, c.id_hex + "|sync");
  std::vector<std::string> h = signed_headers(c, body, "n2");
  // The signature was made with "n2". If the endpoint took the first nonce header, the check would
  // fail and the request would not get its 200.
  h.insert(h.begin(), "X-Pair-Nonce: first");
  r = as("", "POST", "/peer/v1/sync", body, h);
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is sealed with the request's nonce in its associated data, so it opens only with
  // "n2" and cannot be taken for the answer to another request.
  EXPECT_EQ(peerlink::unseal(r.body, c.secret, peerlink::reply_aad(c.id_hex + "|sync", "n2"))["role"], "primary");
  const Json link = loads(as("admin", "GET", "/api/pair").body)["link"];
  EXPECT_EQ(link["state"], "syncing");
  // The role comes from the sealed body, so the accepted request was also recorded. A member sees
  // the same link state through the general state route.
  EXPECT_EQ(link["in"]["peer_role"], "backup");
  EXPECT_EQ(loads(as("bob", "GET", "/api/state").body)["pair"]["link"]["state"], "syncing");
}

// Refused syncs cost their sender nothing: on an unpaired and then a paired
// executor they write rows up to the journal's cap and one summary row of
// what the cap dropped.
TEST_F(PairApi, AFloodOfRefusedSyncsWritesBoundedRows) {
  // 20 refusals while unpaired and 25 once primary make 45 in all. They share one cap: becoming
  // primary in between does not start a new count.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(as("", "POST", "/peer/v1/sync", std::optional<std::string>("x")).status, 403);
  make_primary();
  for (int i = 0; i < 25; ++i) ASSERT_EQ(as("", "POST", "/peer/v1/sync", std::optional<std::string>("x")).status, 403);
  EXPECT_EQ(refused_rows(), JournalCap::MAX);
  // The summary row is looked up only after this flush. It counts what went past the cap, so a cap
  // of 30, for example, would give 45 - 30 = 15. The test needs a cap below 45, or nothing would
  // be dropped.
  core.journal_cap().flush(true);
  const auto dropped = core.store().sql().q("SELECT ip, detail FROM traffic WHERE channel='peer' AND status='dropped'");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["ip"], "127.0.0.1");
  EXPECT_EQ(loads(dropped[0]["detail"].get<std::string>())["dropped"], 45 - JournalCap::MAX);
}

}  // namespace test_pair_api
}  // namespace executor::test
