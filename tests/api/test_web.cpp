// The web core as a browser and other programs meet it: the real server
// program on loopback, driven with curl (cookies, Origin, Host and fetch
// metadata set by hand where a browser would send them).
#include <gtest/gtest.h>

#include "executor/brokers/kit/master.h"
#include "executor/core/json.h"
#include "executor/core/link_token.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/compression.h"
#include "executor/server/sessions/sessions.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_web {

const std::string PW = "correct horse";

// Header names and values in lower case, for searching.
HttpReply lower_headers(HttpReply r) {
  // Values are lowered along with the names, so a cookie or tag taken from this copy may no longer
  // match the real one. Tests that need the exact value read the cookie jar or the untouched
  // reply.
  r.headers = to_lower(r.headers);
  return r;
}

// Each test gets its own folder, port and server process. The server's state can therefore be seen
// only through its answers or its database file. The run is declared last and so is destroyed
// first, while the folder it works in still exists.
class WebCore : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  int port = free_port();
  std::unique_ptr<ServerRun> run;

  void SetUp() override {
    run = std::make_unique<ServerRun>(std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port)});
    // Requests sent before the server listens would fail for the wrong reason, so the test stops
    // here with the server's output if it does not come up.
    ASSERT_TRUE(wait_serving(data, port)) << run->output();
  }
  // One cookie file stands for one browser: calls with the same name share a session, and a new
  // name starts signed out.
  fs::path jar(const std::string& name) { return tmp.path() / (name + ".jar"); }
  // An empty name sends the request without a jar, as a stranger. A missing body is sent as no
  // body at all, which differs from an empty JSON object.
  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
           const std::optional<Json>& body = std::nullopt, std::vector<std::string> headers = {}) {
    return lower_headers(request(port, HttpCall{method, path, std::move(headers),
                                                body ? std::optional(body->dump()) : std::nullopt,
                                                who.empty() ? fs::path() : jar(who)}));
  }
  // The first argument picks the browser, the second the user, so one user can hold several
  // sessions at once.
  HttpReply sign_in(const std::string& who, const std::string& name, const std::string& pw = PW) {
    return as(who, "POST", "/api/login", Json{{"username", name}, {"password", pw}});
  }
  // No user name is given, and the first user is then called "admin", the name the tests below
  // sign in with. A failed assertion leaves only this helper, not the calling test.
  void set_up_admin() { ASSERT_EQ(as("admin", "POST", "/api/setup", Json{{"password", PW}}).status, 200); }
  // Opens the database beside the running server and closes it again on return, so the server has
  // to pick the new value up without a restart.
  void put(const std::string& key, const Json& value) {
    Store store((data / "executor.db").string());
    store.kv().put(key, value);
  }
  std::vector<Row> db(const std::string& sql) {
    Store store((data / "executor.db").string());
    return store.sql().q(sql);
  }
  // Gives null when the users row was never written, which tells a server that is not set up from
  // one with an empty map.
  Json users() {
    auto rows = db("SELECT v FROM kv WHERE k = 'ui_users'");
    return rows.empty() ? Json() : loads(rows[0]["v"].get<std::string>());
  }
};

TEST_F(WebCore, SetUpSignsTheFirstAdminInAndIsThenClosed) {
  EXPECT_EQ(loads(as("", "GET", "/api/auth").body)["setup"], false);
  // The name is trimmed and lowered before it is stored: " Admin " becomes "admin".
  HttpReply r = as("admin", "POST", "/api/setup", Json{{"username", " Admin "}, {"password", PW}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(loads(r.body), (Json{{"ok", true}, {"user", "admin"}}));
  EXPECT_NE(r.headers.find("set-cookie: xs="), std::string::npos) << r.headers;
  // The lifetime is 30 days: 30 * 86400 = 2592000 seconds.
  for (const char* attr : {"httponly", "samesite=lax", "max-age=2592000", "path=/"})
    EXPECT_NE(r.headers.find(attr), std::string::npos) << attr << " in " << r.headers;
  // The server is reached over plain HTTP here, where a browser would not send a Secure cookie
  // back.
  EXPECT_EQ(r.headers.find("secure"), std::string::npos);

  Json auth = loads(as("admin", "GET", "/api/auth").body);
  // The version is copied from the answer itself, so a new release does not break the comparison
  // while the other fields stay pinned.
  EXPECT_EQ(auth, (Json{{"setup", true}, {"authed", true}, {"user", "admin"}, {"admin", true},
                        {"app", "Zentrovia Executor"}, {"version", auth["version"]}, {"window", true}}));
  EXPECT_EQ(as("admin", "GET", "/api/users").status, 200);

  r = as("", "POST", "/api/setup", Json{{"username", "eve"}, {"password", PW}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(loads(r.body)["detail"], "already set up");
  EXPECT_EQ(users().size(), 1u);
  const std::string cookie = read_file(jar("admin"));
  // A cookie jar line is separated by tabs with the value last, so the 43 characters after the
  // last tab are the session token. Looking it up as a token_hash must find nothing.
  EXPECT_EQ(db("SELECT * FROM sessions WHERE token_hash = '" + cookie.substr(cookie.rfind('\t') + 1, 43) + "'").size(),
            0u);  // the token itself is nowhere in the database
}

TEST_F(WebCore, GuardAsksForASignInOnlyUnderApiOnTheDecodedPath) {
  set_up_admin();
  // The two numbers are the expected statuses for a stranger and for the signed-in admin.
  struct Case {
    std::string method, path;
    int anonymous, signed_in;
  };
  // "%61" decodes to "a", so that path is /api/users and needs a sign-in. "/API/users" differs in
  // case and "/api" lacks the slash, so both are plain 404s for everyone. An unknown path below
  // /api/ answers a stranger 401, not 404, and so does not tell whether the route exists. The 405
  // marks a path that exists for another method.
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", 401, 404},   {"GET", "/api/auth", 200, 200},
      {"GET", "/%61pi/users", 401, 200},   {"GET", "/API/users", 404, 404},
      {"GET", "/api", 404, 404},           {"GET", "/api/users/x", 401, 405},
      {"GET", "/app.js", 200, 200},        {"GET", "/nothing", 404, 404},
      {"POST", "/api/logout", 401, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply anon = as("", c.method, c.path);
    EXPECT_EQ(anon.status, c.anonymous);
    if (anon.status == 401) {
      EXPECT_EQ(loads(anon.body), (Json{{"error", "login required"}}));
    }
    // Only GET rows are repeated as the admin. The logout row would end the session that later
    // rows rely on, so it is checked after the loop.
    if (c.method == "GET") {
      EXPECT_EQ(as("admin", c.method, c.path).status, c.signed_in);
    }
  }
  // Signed out, the old cookie signs nobody in.
  EXPECT_EQ(as("admin", "POST", "/api/logout").status, 200);
  EXPECT_EQ(as("admin", "GET", "/api/users").status, 401);
}

// Five wrong passwords for one name lock that name at that address, even
// for the right password; another user at the same address, and the same
// name from another address, still sign in.
TEST_F(WebCore, FiveFailuresForANameAtOneAddressMakeItsSixthWaitEvenWithTheRightPassword) {
  set_up_admin();
  ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "member1"}, {"password", PW}}).status, 200);
  // An unknown name gets the same 401 as a wrong password. It is counted under its own name and
  // does not use up one of the admin's five tries.
  EXPECT_EQ(sign_in("x", "nobody").status, 401);
  // All five get the ordinary refusal, the fifth included; the lock shows from the next try on.
  // The failures are made as "Admin" and the lock then meets "admin", so counting goes by the
  // normalised name.
  for (int i = 0; i < 5; ++i) {
    HttpReply r = sign_in("x", "Admin", "wrong password");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(loads(r.body)["detail"], "Wrong user name or password");
  }
  HttpReply r = sign_in("x", "admin");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(loads(r.body)["detail"], "This user is locked for 5 minutes after 5 failed sign-ins");
  // A locked try must not hand out a session, although its password is right.
  EXPECT_EQ(r.headers.find("set-cookie"), std::string::npos);
  r = sign_in("m", "member1");
  EXPECT_EQ(r.status, 200) << r.body;
  // Another address is counted apart.
  r = request(port, HttpCall{"POST", "/api/login", {}, Json{{"username", "ADMIN "}, {"password", PW}}.dump(), {},
                             "127.0.0.2"});
  EXPECT_EQ(r.status, 200) << r.body;
  // One failure for "nobody" plus five for the admin make 6. The try refused with 429 adds no row
  // of this kind.
  EXPECT_EQ(db("SELECT * FROM audit WHERE who = 'login' AND what = 'login_failed'").size(), 6u);
}

// Members may read the user list but not change it, and admins cannot take away their own access,
// so an admin cannot lock themselves out by accident.
TEST_F(WebCore, AdminsManageUsersMembersOnlyReadAndDisablingEndsSessionsAtOnce) {
  set_up_admin();
  EXPECT_EQ(as("admin", "POST", "/api/users", Json{{"username", "bob"}}).status, 400);  // no password
  // "boss" is not a known role. The request still succeeds, and the user is stored as a plain
  // member under the lowered name "bob".
  ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "Bob"}, {"password", PW}, {"role", "boss"}}).status,
            200);
  ASSERT_EQ(sign_in("bob", "bob").status, 200);
  Json list = loads(as("bob", "GET", "/api/users").body);
  EXPECT_EQ(list["me"], "bob");
  EXPECT_EQ(list["admin"], false);
  // The list keeps stored order, so the admin made at set-up comes first and bob second.
  ASSERT_EQ(list["users"].size(), 2u);
  EXPECT_EQ(list["users"][1]["role"], "member");
  EXPECT_FALSE(list["users"][0].contains("hash"));

  HttpReply r = as("bob", "POST", "/api/users", Json{{"username", "mallory"}, {"password", PW}, {"role", "admin"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body)["detail"], "Only an admin can add or change users");
  EXPECT_EQ(as("bob", "DELETE", "/api/users/admin").status, 403);
  // Looks in the stored map as well, so a 403 that had saved the user all the same would be
  // noticed.
  EXPECT_FALSE(users().contains("mallory"));

  r = as("admin", "POST", "/api/users", Json{{"username", "admin"}, {"role", "member"}});
  EXPECT_EQ(loads(r.body)["detail"], "You can't remove your own admin access");
  EXPECT_EQ(loads(as("admin", "DELETE", "/api/users/admin").body)["detail"], "You can't remove yourself");

  // The value is the string "false", not the boolean, and it is stored as true: a client has to
  // send a real false to leave a user enabled.
  ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "bob"}, {"disabled", "false"}}).status, 200);
  // Bob's browser still holds the cookie it was given before, yet its next request is refused
  // without any logout.
  EXPECT_EQ(as("bob", "GET", "/api/users").status, 401);
  EXPECT_EQ(sign_in("bob2", "bob").status, 401);
  EXPECT_EQ(users()["bob"]["disabled"], true);
}

TEST_F(WebCore, ANewPasswordEndsTheUsersOtherSessionsAndKeepsTheCurrentOne) {
  set_up_admin();
  // A second browser signed in as the same user, to be cut off by the password change.
  ASSERT_EQ(sign_in("laptop", "admin").status, 200);
  // Both fields are wrong here, and the answer speaks of the current password, so that one is
  // checked first.
  HttpReply r = as("admin", "POST", "/api/me/password", Json{{"current", "not it at all"}, {"password", "short"}});
  EXPECT_EQ(loads(r.body)["detail"], "Your current password isn't right");
  r = as("admin", "POST", "/api/me/password", Json{{"current", PW}, {"password", "a new long password"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The same user now gets two results: the other browser's session is gone, while the one that
  // made the change goes on without a new sign-in.
  EXPECT_EQ(as("laptop", "GET", "/api/users").status, 401);
  EXPECT_EQ(as("admin", "GET", "/api/users").status, 200);
  EXPECT_EQ(sign_in("x", "admin", "a new long password").status, 200);
}

TEST_F(WebCore, OtherSitesAndForeignHostNamesAreRefusedAndNothingIsStored) {
  set_up_admin();
  // A complete and valid request, sent with the admin's cookie below, so that only the headers can
  // be the reason for a refusal.
  const Json eve{{"username", "eve"}, {"password", PW}, {"role", "admin"}};
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The same host on another port counts as another site, and so does an origin of "null". One
  // host name merely begins with the server's own address, so names have to be compared whole and
  // not by prefix.
  const std::vector<Case> cases = {
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Origin: null"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Host: 127.0.0.1.example:" + std::to_string(port)}, 403},
      {{"Host: attacker.example"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers[0]);
    EXPECT_EQ(as("admin", "POST", "/api/users", eve, c.headers).status, c.status);
  }
  EXPECT_FALSE(users().contains("eve"));
  // The loopback name is accepted with a port the server does not listen on, so the Host check
  // goes by name and not by port.
  EXPECT_EQ(as("admin", "GET", "/api/auth", {}, {"Host: [::1]:8770"}).status, 200);
  // The very same body passes with the server's own origin, which shows that the refusals above
  // did not come from its content.
  EXPECT_EQ(as("admin", "POST", "/api/users", eve, {"Origin: " + own, "Sec-Fetch-Site: same-origin"}).status, 200);
}

// The guard's refusals read the head alone, so they come before the body: a
// stranger who declares a body and sends it slowly, or never, is answered at
// once rather than holding the connection while it trickles in. A signed-in
// request's body is waited for, as the route reads it.
TEST_F(WebCore, GuardRefusalsComeFromTheHeadWithoutWaitingForTheBody) {
  set_up_admin();
  const std::string jar_text = read_file(jar("admin"));
  const size_t at = jar_text.find("\txs\t");
  ASSERT_NE(at, std::string::npos) << jar_text;
  // The request is sent without a jar, so the cookie is cut out by hand: "\txs\t" is 4 characters
  // long, and the value runs from behind it to the end of that line.
  const std::string session = "Cookie: xs=" + jar_text.substr(at + 4, jar_text.find('\n', at) - at - 4);
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
    Json answer;
  };
  // The strangers get a 401, while a foreign Origin or Host gets a 403 even with a valid session
  // or on the open login route. In the last row, status 0 means that no answer came: the request
  // passed the guard and its route is waiting for the body.
  const std::vector<Case> cases = {
      {"/api/test-alert", {}, 401, {{"error", "login required"}}},
      {"/api/users", {}, 401, {{"error", "login required"}}},
      {"/api/users", {session, "Origin: http://attacker.example"}, 403,
       {{"detail", "Requests from other sites are refused"}}},
      {"/api/login", {"Host: attacker.example"}, 403, {{"detail", "This server answers only to its own address"}}},
      {"/api/test-alert", {session}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.headers.size()));
    const HttpReply r = head_only(port, "POST", c.path, 60000, c.headers);
    EXPECT_EQ(r.status, c.status) << r.headers;
    // An unanswered or wrongly answered request has no expected JSON to parse, so the body is
    // compared only once the status fits.
    if (c.status && r.status == c.status) {
      EXPECT_EQ(loads(r.body), c.answer);
    }
  }
}

TEST_F(WebCore, OversizedAndNonObjectBodiesAreRefusedCleanly) {
  set_up_admin();
  // 70 << 10 is 71680 bytes, already too much for the login route, which strangers can call. The
  // signed-in route below is tried with 2 << 20 = 2097152 bytes.
  EXPECT_EQ(as("", "POST", "/api/login", Json{{"username", std::string(70 << 10, 'a')}}).status, 413);
  EXPECT_EQ(as("admin", "POST", "/api/users", Json{{"username", std::string(2 << 20, 'a')}}).status, 413);
  // An array is valid JSON but has no fields to read, so it is turned away with a 400 before any
  // user name or password is looked at.
  HttpReply r = request(port, HttpCall{"POST", "/api/login", {}, std::string("[1, 2]")});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(loads(r.body)["detail"], "The request body must be a JSON object");
  EXPECT_EQ(sign_in("x", "admin").status, 200);  // neither counted as a failure nor harmful
}

TEST_F(WebCore, APlainLocalVisitSignsNobodyInAndLeavesTheSetUpOpen) {
  const std::vector<std::string> plain = {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"};
  // The headers of a first visit typed into this computer's browser: the
  // page comes without a cookie and no hidden first admin is made, so the
  // visitor chooses the first user's name and password.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The Host is set by hand because the request itself goes to the same address both times; only
    // the name the browser would show differs.
    const std::string named = std::string("Host: ") + host + ":" + std::to_string(port);
    HttpReply r = as("visit", "GET", "/", {}, {plain[0], plain[1], named});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.find("set-cookie"), std::string::npos) << r.headers;
  }
  // Null rather than an empty map: the visits wrote no users row at all.
  EXPECT_TRUE(users().is_null());
  EXPECT_EQ(loads(as("visit", "GET", "/api/auth").body)["setup"], false);
  HttpReply r = as("visit", "POST", "/api/setup", Json{{"username", "asha"}, {"password", PW}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(loads(as("visit", "GET", "/api/auth").body)["user"], "asha");
  // No automatic local sign-in was recorded either, so the session comes from the set-up alone.
  EXPECT_TRUE(db("SELECT * FROM audit WHERE what = 'local_signin'").empty());
}

TEST_F(WebCore, AppWindowSignInTakesASingleUseTokenUnderTheWindowKey) {
  // The token is taken from the server's own data folder, so the test and the server arrive at the
  // same key.
  const std::string key = window_key(ui_token(data));
  const std::string good = link_token(key);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  HttpReply r;
  struct Case {
    std::string path, from;
    bool signed_in;
  };
  // Order matters, as one token is used twice: it signs in the first time and is refused the
  // second. The first row uses a fresh, valid token from a different loopback address, so only its
  // origin can be the reason for the refusal. The others have a token dated 121 seconds back, one
  // made under a changed key, and none at all.
  const std::vector<Case> cases = {{"/local/signin?t=" + link_token(key), "127.0.0.2", false},
                                   {"/local/signin?t=" + good, "", true},
                                   // Used once already.
                                   {"/local/signin?t=" + good, "", false},
                                   // The key itself, as older programs sent it.
                                   {"/local/signin?t=" + key, "", false},
                                   {"/local/signin?t=" + link_token(key, now - 121), "", false},
                                   {"/local/signin?t=" + link_token(key + "0"), "", false},
                                   {"/local/signin", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.from);
    r = lower_headers(request(port, HttpCall{"GET", c.path, {}, std::nullopt, jar("w"), c.from}));
    // Accepted or not, the answer is the same redirect to the page; only the cookie tells the two
    // apart.
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(r.headers.find("location: /"), std::string::npos) << r.headers;
    EXPECT_EQ(r.headers.find("set-cookie: xs=") != std::string::npos, c.signed_in);
  }
  // The first key sign-in on an empty users map made the hidden admin.
  EXPECT_EQ(users().size(), 1u);
  // The hidden admin is marked as belonging to the window, which sets it apart from a user who
  // chose a name and password.
  EXPECT_EQ(users()["owner"]["window"], true);
  EXPECT_EQ(users()["owner"]["role"], "admin");
  EXPECT_EQ(db("SELECT * FROM audit WHERE what = 'window_signin' AND who = 'owner'").size(), 1u);
}

TEST_F(WebCore, AppWindowSignsInTheFirstEnabledAdminInStoredOrderOrNobody) {
  // Makes a new token on each call, since one that was used is refused the next time.
  auto path = [&] { return "/local/signin?t=" + link_token(window_key(ui_token(data))); };
  // Neither user qualifies: one is an admin but disabled, the other is enabled but a member.
  const Json only_disabled{{"x", {{"role", "admin"}, {"disabled", true}}}, {"y", {{"role", "member"}}}};
  put("ui_users", only_disabled);
  HttpReply r = as("w", "GET", path());
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.find("set-cookie"), std::string::npos);
  // The map is not empty, so no hidden admin is added to it and it stays exactly as it was.
  EXPECT_EQ(users(), only_disabled);

  // The names are deliberately out of alphabetical order: zed must win because it is stored first,
  // so the map's order has to survive saving and loading.
  put("ui_users", Json{{"zed", {{"role", "admin"}}}, {"amy", {{"role", "admin"}}}});
  ASSERT_NE(as("w", "GET", path()).headers.find("set-cookie: xs="), std::string::npos);
  EXPECT_EQ(loads(as("w", "GET", "/api/auth").body)["user"], "zed");
}

TEST_F(WebCore, TheOlderSinglePasswordBecomesTheAdminOnFirstUse) {
  // A fixed salt, so the test can tell below that it was carried over instead of being made anew.
  const std::string salt(SALT_BYTES, '\x07');
  put("ui_pw", Json{{"salt", to_hex(salt)}, {"hash", _pw_hash("legacy password", salt)}});
  // The old password entry alone counts as set up, although no users row exists yet; otherwise a
  // visitor could claim the first admin.
  EXPECT_EQ(loads(as("", "GET", "/api/auth").body)["setup"], true);
  EXPECT_EQ(sign_in("old", "admin", "legacy password").status, 200);
  Json admin = users()["admin"];
  EXPECT_EQ(admin["role"], "admin");
  EXPECT_EQ(admin["salt"], to_hex(salt));
  // Kept for the second sign-in: had the takeover run again, the user would carry a new creation
  // time.
  const Json created = admin["created"];
  EXPECT_EQ(sign_in("old", "admin", "legacy password").status, 200);
  EXPECT_EQ(users()["admin"]["created"], created);  // taken over once
}

TEST_F(WebCore, TheBrokerCallbackAddressNamesThePortTheServerListensOn) {
  // --port differs from the stored ui.port (8770 by default).
  ASSERT_NE(port, 8770);
  set_up_admin();
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/callback/zerodha";
  Json zerodha;
  // Stays null when the broker is not listed, and the assertion below then stops the test before
  // any field is read.
  for (const Json& b : loads(as("admin", "GET", "/api/brokers").body))
    if (b["name"] == "zerodha") zerodha = b;
  ASSERT_TRUE(zerodha.is_object());
  EXPECT_EQ(zerodha["callback_local"], own);
  // The account asks for the local callback, so its login has to use the same address the broker
  // list shows.
  ASSERT_EQ(as("admin", "POST", "/api/accounts",
               Json{{"account_ref", "Z1"},
                    {"broker", "zerodha"},
                    {"creds", {{"api_key", "k"}, {"api_secret", "s"}, {"callback", "local"}}}})
                .status,
            200);
  HttpReply r = as("admin", "GET", "/api/accounts/Z1/login");
  ASSERT_EQ(r.status, 200) << r.body;
  // The address sent to the broker has to match the one the user was shown for registering, port
  // included.
  EXPECT_EQ(loads(r.body)["redirect_uri"], own);
}

TEST_F(WebCore, InterfaceFilesAreServedWithTheirTypesAndCaching) {
  struct Case {
    std::string path, type, cache;
  };
  // "no-cache" lets a browser keep its copy but makes it ask before each use, so a changed script
  // is picked up at once. The icon may be reused for a day, 86400 seconds, without asking.
  const std::vector<Case> cases = {{"/", "text/html", "no-cache"},
                                   {"/app.js", "application/javascript", "no-cache"},
                                   {"/settings.js", "application/javascript", "no-cache"},
                                   {"/accounts.js", "application/javascript", "no-cache"},
                                   {"/app.css", "text/css", "no-cache"},
                                   {"/icon.png", "image/png", "public, max-age=86400"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply r = as("", "GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("content-type: " + c.type), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("cache-control: " + c.cache), std::string::npos) << r.headers;
    // HEAD is GET's head without the body.
    HttpReply head = as("", "HEAD", c.path);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("content-type: " + c.type), std::string::npos) << head.headers;
    // HEAD has to announce the length of the body that GET sends, though it sends none itself.
    EXPECT_NE(head.headers.find("content-length: " + std::to_string(r.body.size())), std::string::npos)
        << head.headers;
    EXPECT_EQ(head.body.find(r.body.substr(0, 64)), std::string::npos);
  }
  // The page has one address, the root; its file name is not a second one.
  EXPECT_EQ(as("", "GET", "/index.html").status, 404);
}

// The page and its scripts go compressed to a browser that takes gzip, as
// the very bytes of the file, and as they are to one that does not; either
// answer varies with Accept-Encoding. The icon has no compressed copy.
TEST_F(WebCore, InterfaceTextsAreSentCompressedWhereTheBrowserTakesGzip) {
  // The files beside the test programs are the reference that the served bytes are compared with.
  const fs::path web = fs::path(EXECUTOR_TEST_BIN_DIR) / "web";
  struct Case {
    std::string path, file, accept;
    bool gzip;
  };
  // Names match in any case, "*" includes gzip, and a parameter such as level is passed over in
  // the search for q. A q of 0 refuses gzip. One that is negative, above 1, not a number or longer
  // than three decimals is treated as a refusal too: 0.001 still counts, 0.0001 does not. An empty
  // entry sends no header, which also means the plain file.
  const std::vector<Case> cases = {
      {"/", "index.html", "Accept-Encoding: gzip, deflate, br", true},
      {"/app.js", "app.js", "Accept-Encoding: br;q=1.0, GZIP;q=0.5", true},
      {"/app.css", "app.css", "Accept-Encoding: *", true},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;q=0", false},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;q=-1", false},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;level=1;q=0", false},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;q=1.5", false},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;q=0.0001", false},
      {"/settings.js", "settings.js", "Accept-Encoding: gzip;q=x", false},
      {"/app.js", "app.js", "Accept-Encoding: gzip;level=1; q=0.001", true},
      {"/app.js", "app.js", "Accept-Encoding: gzip;q=1.000", true},
      {"/app.js", "app.js", "Accept-Encoding: gzip;level=1", true},
      {"/accounts.js", "accounts.js", "Accept-Encoding: identity", false},
      {"/pair.js", "pair.js", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept);
    std::vector<std::string> headers;
    if (!c.accept.empty()) headers.push_back(c.accept);
    HttpReply r = as("", "GET", c.path, std::nullopt, headers);
    ASSERT_EQ(r.status, 200);
    // Expected on the plain form too: without it, a cache could hand one browser's form to another
    // that cannot read it.
    EXPECT_NE(r.headers.find("vary: accept-encoding"), std::string::npos) << r.headers;
    EXPECT_EQ(r.headers.find("content-encoding: gzip") != std::string::npos, c.gzip) << r.headers;
    const std::string file = read_file(web / c.file);
    EXPECT_EQ(c.gzip ? brokers::kit::gunzip(r.body) : r.body, file);
    if (c.gzip) {
      // Valid gzip could still be hardly smaller than the file, so the saving is checked as well.
      EXPECT_LT(r.body.size(), file.size() / 2);
    }
  }
  // The request takes gzip, so the plain answer here is due to the file and not to the browser.
  HttpReply icon = as("", "GET", "/icon.png", std::nullopt, {"Accept-Encoding: gzip"});
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers.find("content-encoding"), std::string::npos) << icon.headers;
  EXPECT_EQ(icon.body, read_file(web / "icon.png"));
}

// A header's value in an answer's header block as received, or "" when absent.
std::string header_value(const HttpReply& r, const std::string& name) {
  // The search runs on a lowered copy but the value is cut from the original, whose offsets are
  // the same, so a tag keeps its case. The leading newline ties the name to the start of a line,
  // so text inside another header's value is not taken for it.
  const std::string lower = to_lower(r.headers);
  const std::size_t at = lower.find("\n" + to_lower(name) + ":");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the colon. For "ETag" found at 15 the value starts at 15 + 4 +
  // 2 = 21; the trim then drops the space around it.
  const std::size_t start = at + name.size() + 2;
  return std::string(trim_view(r.headers.substr(start, r.headers.find('\n', start) - start)));
}

// JSON answers go compressed only to a browser on another computer (here
// 127.0.0.2) that takes gzip, and only past the size where it pays; such an
// answer's tag is weak, as it names both forms, and still brings a 304. On
// this computer's loopback address nothing changes.
TEST_F(WebCore, JsonAnswersGoCompressedOnlyToAFarBrowserThatTakesGzip) {
  set_up_admin();
  // The address serves both as the source of the request and as the name of the jar, so each
  // address acts as a browser of its own. The headers are left as received, since tags are
  // compared exactly.
  auto from = [&](const std::string& address, const std::string& path, std::vector<std::string> headers) {
    return request(port, HttpCall{"GET", path, std::move(headers), std::nullopt, jar(address), address});
  };
  // Each jar needs its own session before it may read the state.
  for (const char* address : {"127.0.0.1", "127.0.0.2"})
    ASSERT_EQ(request(port, HttpCall{"POST", "/api/login", {}, Json{{"username", "admin"}, {"password", PW}}.dump(),
                                     jar(address), address})
                  .status,
              200);
  struct Case {
    std::string what, address, path, accept;
    bool gzip, vary, weak;
  };
  // Gzip needs a far address, a browser that takes it and a long enough answer, all three
  // together; the rows below the first each take one away. A far answer that stays plain still
  // varies, because another request header could change it, while a local one never does.
  const std::vector<Case> cases = {
      {"far, takes gzip", "127.0.0.2", "/api/state", "Accept-Encoding: gzip, deflate, br", true, true, true},
      {"far, gzip refused", "127.0.0.2", "/api/state", "Accept-Encoding: gzip;q=0, br", false, true, false},
      {"far, no Accept-Encoding", "127.0.0.2", "/api/state", "", false, true, false},
      {"far, a short answer", "127.0.0.2", "/api/auth", "Accept-Encoding: gzip", false, true, false},
      {"this computer", "127.0.0.1", "/api/state", "Accept-Encoding: gzip", false, false, false},
  };
  // The plain answer of this moment: the state is the same bytes for some
  // seconds, under one tag.
  const HttpReply plain = from("127.0.0.1", "/api/state", {});
  ASSERT_EQ(plain.status, 200);
  // The state has to be long enough to be compressed at all, or the first row would fail for a
  // reason of size.
  ASSERT_GT(plain.body.size(), net::JSON_GZIP_MIN_BYTES);
  const std::string strong = header_value(plain, "ETag");
  // A strong tag starts with its quote, a weak one with W/ in front of it.
  ASSERT_TRUE(strong.starts_with('"')) << plain.headers;
  int compared = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers;
    if (!c.accept.empty()) headers.push_back(c.accept);
    HttpReply r = from(c.address, c.path, headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(header_value(r, "Content-Encoding"), c.gzip ? "gzip" : "") << r.headers;
    EXPECT_EQ(header_value(r, "Vary"), c.vary ? "Accept-Encoding" : "") << r.headers;
    const std::string body = c.gzip ? brokers::kit::gunzip(r.body) : r.body;
    EXPECT_NO_THROW(loads(body)) << body.substr(0, 200);
    // Tags and repeat requests are checked on the state alone; the short answer is done at this
    // point.
    if (c.path != "/api/state") continue;
    const std::string tag = header_value(r, "ETag");
    EXPECT_EQ(tag.starts_with("W/"), c.weak) << tag;
    // Dropping the 2 characters of W/ leaves the quoted part, which equals the strong tag as long
    // as the state is the same.
    if (tag.substr(c.weak ? 2 : 0) != strong) continue;  // the state moved on meanwhile
    ++compared;
    EXPECT_EQ(body, plain.body);
    if (c.gzip) {
      EXPECT_LT(r.body.size(), plain.body.size() / 2);
    }
    // Asked again with the tag it got, the browser is told its copy holds,
    // under the same tag and variation.
    headers.push_back("If-None-Match: " + tag);
    HttpReply again = from(c.address, c.path, headers);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(header_value(again, "ETag"), tag);
    EXPECT_EQ(header_value(again, "Vary"), c.vary ? "Accept-Encoding" : "") << again.headers;
  }
  // Rows whose state had changed are skipped above, so without this count the test could pass
  // without comparing a single body.
  EXPECT_GT(compared, 0) << "the state moved between every two requests";
}

}  // namespace
}  // namespace executor::test
