// The peer link on real stores, vaults and accounts: its sealed bodies and
// signatures (checked by Node's crypto too), the receiver's checks, the merge
// of received logins, the announcement, the status, and the sender against
// a second executor's link served over loopback HTTP.
#include <gtest/gtest.h>

#include <cmath>

#include "executor/accounts/accounts.h"
#include "executor/accounts/account_sessions.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/node_crypto.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test_peerlink {

using test::EngineEnv;
using Headers = std::map<std::string, std::string, std::less<>>;

// Three save times in rising order, written with one offset and one layout, so they order the same
// way as text and as instants. The tests use them as the `_at` of sessions and credentials and as
// logout marks, and what they check is which of two is the later, not how far apart they are.
constexpr const char* T1000 = "2026-03-02T10:00:00.000+05:30";
constexpr const char* T1005 = "2026-03-02T10:05:00.000+05:30";
constexpr const char* T1006 = "2026-03-02T10:06:00.000+05:30";

// One executor of a pair: its environment, pair and link. The link's wall
// clock is the test's; it starts at the machine's time so that the records'
// India-time stamps age as the test moves it.
struct Side {
  // Members are built in the order they are declared, not in the order written here: env, wall and
  // pair exist before the link takes references to them. The clock function holds `this`, so a
  // Side has to stay where it was built; a copied or moved one would leave the link reading the
  // old object's wall.
  explicit Side(boost::asio::any_io_executor ex)
      : link(pair, env.acc_env.rows, env.acc_env.sessions, env.acc_env.drivers, env.store, env.settings, {}, ex,
             [this] { return wall; }) {}
  EngineEnv env;
  double wall = system_seconds();
  Pair pair{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts};
  PeerLink link;
  // Account references in the order the link reported them through on_applied. It fills only where
  // a test fixture hooks that callback up, which SetUp does for side a alone.
  std::vector<std::string> applied;

  // Adds a live account, then writes its sealed credentials and session straight into the row, so
  // the `_at` a test passes is the one stored. An empty session becomes a null column instead of a
  // sealed empty object, which is how a test says that nobody is logged in. Empty credentials are
  // still sealed.
  void live(const std::string& ref, const Json& creds, const Json& session, const Json& extra = Json::object()) {
    env.add_live(ref, "testbroker", extra);
    env.store.sql().x(
        "UPDATE accounts SET creds=?, session=? WHERE account_ref=?",
        {env.acc_env.vault.seal(creds), session.empty() ? Json() : Json(env.acc_env.vault.seal(session)), ref});
  }
  // The account must exist: the lookup result is dereferenced unchecked, and the two helpers below
  // go through here too. Tests that expect an account to be absent ask stored() directly.
  Json row(const std::string& ref) { return *env.acc_env.stored(ref); }
  Json session(const std::string& ref) { return env.acc_env.drivers.session_of(row(ref)); }
  Json creds(const std::string& ref) { return env.acc_env.drivers.creds_of(row(ref)); }
};

struct PeerLinkTest : ::testing::Test {
  // The loop both links and the test's HTTP server run on.
  boost::asio::io_context io;
  // Declared after io because it takes io's executor, and for the same reason destroyed before it.
  Side a{io.get_executor()};
  PairCode code;

  void SetUp() override {
    // With a wall of 1000.7, a request sent 120 s behind would carry the whole second 880 and be
    // 120.7 s old, past the limit it is meant to just meet.
    a.wall = std::floor(a.wall);  // the request times are whole seconds: the skew's edges are exact
    // setup() hands out the pairing code as text. Its parsed id and secret let the tests seal and
    // sign as the other executor would, so the helpers below work only after this line.
    code = parse_code(a.pair.setup("primary", "").at("code").get<std::string>());
    a.link.on_applied = [this](const std::string& ref) { a.applied.push_back(ref); };
  }
  std::string request(const Json& payload) { return peerlink::seal(payload, code.secret, a.link._aad()); }
  // Signs exactly the time text, nonce and body it is given, so a test that alters a header
  // afterwards sends a request whose signature no longer matches. ts_offset moves the claimed time
  // against side a's clock and leaves the clock alone. The names are lower-case because that is
  // how the link is handed them; answer_by_b lowers them for real HTTP requests.
  Headers signed_headers(const std::string& body, const std::string& nonce, double ts_offset = 0) {
    const std::string ts = std::to_string(static_cast<int64_t>(a.wall + ts_offset));
    return {{"x-pair-id", code.id_hex},
            {"x-pair-ts", ts},
            {"x-pair-nonce", nonce},
            {"x-pair-sig", peerlink::sign(code.secret, "POST", "/peer/v1/sync", ts, nonce, body)}};
  }
  static Json payload(const Json& accounts, const std::string& role = "backup") {
    return Json{{"from", "other"}, {"role", role}, {"active", false}, {"at", iso()}, {"accounts", accounts}};
  }
  // An account as the peer would send it, matching by default what live() creates without a client
  // code. Keys in `extra` replace the defaults, which is how the matching test sends a different
  // client_code.
  static Json entry(const Json& extra) {
    Json e = {{"broker", "testbroker"}, {"client_code", ""}};
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }
};

// ---- sealing and signing

TEST_F(PeerLinkTest, SealedBodiesOpenOnlyUnderTheirOwnKeyAndDirection) {
  const std::string id = code.id_hex, s = code.secret;
  const std::string req = id + "|sync";
  const Json value = {{"k", "v\u00e9"}};
  // Sealing the same value twice must not give the same text, so something fresh goes into each
  // body. Tests therefore compare what a body opens to and never the sealed text itself.
  const std::string one = peerlink::seal(value, s, req), two = peerlink::seal(value, s, req);
  EXPECT_NE(one, two);
  EXPECT_EQ(peerlink::unseal(two, s, req), value);
  const std::string reply = peerlink::reply_aad(req, "n1");
  // Each row is sealed with the pair's own secret and opened with just one thing changed: the
  // purpose, the direction, the request's nonce, the pair id or the secret. A row that opened
  // would mean that this one thing is not bound into the seal.
  struct Case {
    const char* what;
    std::string sealed_under, opened_under, secret;
  } cases[] = {
      {"request as reply", req, reply, s},
      {"reply as request", reply, req, s},
      {"reply of another request", reply, peerlink::reply_aad(req, "n2"), s},
      {"another pair id", req, std::string(32, '0') + "|sync", s},
      {"info as request", id + "|info", req, s},
      {"another secret", req, req, make_code().secret},
  };
  for (const Case& c : cases) {
    const std::string body = peerlink::seal(value, s, c.sealed_under);
    EXPECT_THROW(peerlink::unseal(body, c.secret, c.opened_under), PeerSealError) << c.what;
  }
  // Characters outside the alphabet are skipped; a changed byte is not.
  std::string broken = one;
  broken.insert(10, "\r\n");
  broken.insert(40, " ");
  EXPECT_EQ(peerlink::unseal(broken, s, req), value);
  // The bit is flipped in the decoded bytes and the result encoded again, so the text is
  // well-formed base64 and the failure has to come from the seal's own check, not from decoding.
  std::string raw = b64_std_dec(one);
  raw[20] = static_cast<char>(raw[20] ^ 1);
  EXPECT_THROW(peerlink::unseal(b64_std(raw), s, req), PeerSealError);
  // None of these characters is in the alphabet, so nothing is left after skipping them. Input too
  // short to hold a seal must raise the same error as a tampered one, since callers tell failures
  // apart by type.
  EXPECT_THROW(peerlink::unseal("%%%", s, req), PeerSealError);
  // 100 bytes of JSON text: 4 * ceil(128 / 3).
  EXPECT_EQ(peerlink::seal(std::string(98, 'x'), s, req).size(), 172u);
}

TEST_F(PeerLinkTest, SignatureCoversTimeNonceAndBody) {
  const std::string sig = peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000000", "ab", "body");
  EXPECT_EQ(sig, peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000000", "ab", "body"));
  // 64 lower-case characters are 32 bytes in hex. The case matters: the receiver refuses the same
  // signature in upper case, as the refusal table below checks.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, to_lower(sig));
  // Each of these differs from the first signature's input in a single character: of the time, of
  // the nonce, then of the body.
  EXPECT_NE(sig, peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000001", "ab", "body"));
  EXPECT_NE(sig, peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000000", "ac", "body"));
  EXPECT_NE(sig, peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000000", "ab", "bodz"));
}

TEST_F(PeerLinkTest, NodeOpensASealedBodyAndRecomputesTheSignature) {
  // The rupee sign takes three bytes in UTF-8, so the check also covers text outside ASCII
  // crossing between the two JSON readers.
  const Json value = {{"accounts", {{"acc_x", {{"broker", "zerodha"}}}}}, {"note", "\u20b9"}};
  const std::string aad = code.id_hex + "|sync";
  const std::string body = peerlink::seal(value, code.secret, aad);
  // A second implementation is the witness here: a mistake made alike in seal and unseal would
  // pass a plain round trip, but Node would not open the body. The bound text goes over as hex
  // because it is a command argument.
  EXPECT_EQ(loads(test::node_crypto({"peer-open", body, code.secret, to_hex(aad)})), value);
  EXPECT_EQ(test::node_crypto({"peer-sign", code.secret, "1800000000", "0123456789abcdef01234567", body}),
            peerlink::sign(code.secret, "POST", "/peer/v1/sync", "1800000000", "0123456789abcdef01234567", body));
}

// ---- the receiver's checks

TEST_F(PeerLinkTest, AnswerRefusesWhatItCannotTrust) {
  // This body is valid and stays the same in every row, so a refusal can come only from the
  // headers. Its account list is empty, so the accepted requests further down merge nothing.
  const std::string body = request(payload(Json::object()));
  struct Case {
    const char* what;
    std::function<void(Headers&)> change;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"unsigned", [](Headers& h) { h.erase("x-pair-sig"); }, "bad signature"},
      {"no pair id", [](Headers& h) { h.erase("x-pair-id"); }, "not paired"},
      {"another pair id", [](Headers& h) { h["x-pair-id"] = std::string(32, 'f'); }, "not paired"},
      {"no time", [](Headers& h) { h.erase("x-pair-ts"); }, "stale"},
      {"signed time", [](Headers& h) { h["x-pair-ts"] = "+" + h["x-pair-ts"]; }, "stale"},
      {"fractional time", [](Headers& h) { h["x-pair-ts"] += ".5"; }, "stale"},
      {"inner blank", [](Headers& h) { h["x-pair-ts"].insert(3, " "); }, "stale"},
      {"30 digits", [](Headers& h) { h["x-pair-ts"] = std::string(30, '9'); }, "stale"},
      {"upper-case signature", [](Headers& h) { h["x-pair-sig"] = to_upper(h["x-pair-sig"]); }, "bad signature"},
  };
  // Every row gets its own nonce, so none can be refused for reusing one from a row before it.
  int n = 0;
  for (const Case& c : cases) {
    Headers h = signed_headers(body, "nonce" + std::to_string(n++));
    // The change comes after signing, so rows that alter the time also break the signature. They
    // must still be refused as "stale", which pins the order: pair id and time are judged before
    // the signature. A time must be plain digits, and 30 of them, too many for a 64-bit number,
    // must end in the same refusal; another exception type would escape the catch and fail the
    // test.
    c.change(h);
    try {
      a.link.answer(h, body);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const PeerRefused& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.what;
    }
  }
  // 120 s either way passes, 121 does not; leading zeros count by value.
  EXPECT_NO_THROW(a.link.answer(signed_headers(body, "behind", -120), body));
  EXPECT_NO_THROW(a.link.answer(signed_headers(body, "ahead", 120), body));
  EXPECT_THROW(a.link.answer(signed_headers(body, "late", -121), body), PeerRefused);
  Headers zeros = signed_headers(body, "zeros");
  // The signature is made over the time as it is sent, zeros included, so the headers have to be
  // signed again. The skew check reads the number, and the zeros do not change it.
  zeros["x-pair-ts"] = "000" + zeros["x-pair-ts"];
  zeros["x-pair-sig"] = peerlink::sign(code.secret, "POST", "/peer/v1/sync", zeros["x-pair-ts"], "zeros", body);
  EXPECT_NO_THROW(a.link.answer(zeros, body));
}

TEST_F(PeerLinkTest, ANonceIsSpentOnceItsSignatureHoldsEvenWhenTheBodyFails) {
  const std::string body = request(payload(Json::object()));
  const Headers h = signed_headers(body, "n1");
  const std::string reply = a.link.answer(h, body);
  // The reply opens only with the nonce of the request it answers, and it reports the receiver's
  // own role: side a was set up as primary.
  EXPECT_EQ(reader::text_at(peerlink::unseal(reply, code.secret, peerlink::reply_aad(a.link._aad(), "n1")), "role"),
            "primary");
  EXPECT_THROW(a.link.answer(h, body), PeerRefused);  // replayed
  // A flipped byte fails to open, and the nonce is gone all the same.
  std::string raw = b64_std_dec(body);
  raw[30] = static_cast<char>(raw[30] ^ 1);
  const std::string flipped = b64_std(raw);
  // The flipped body is signed as it stands, so the signature holds and only opening it fails. The
  // two errors below show the order: the first call gets past the signature, spends the nonce and
  // fails on the seal; the second, with the same headers, is stopped at the nonce.
  const Headers fh = signed_headers(flipped, "n2");
  EXPECT_THROW(a.link.answer(fh, flipped), PeerSealError);
  EXPECT_THROW(a.link.answer(fh, flipped), PeerRefused);
  // A body sealed as a reply is no request.
  const std::string as_reply = peerlink::seal(payload(Json::object()), code.secret, peerlink::reply_aad(a.link._aad(), "n3"));
  EXPECT_THROW(a.link.answer(signed_headers(as_reply, "n3"), as_reply), PeerSealError);
  // Remembered past 240 s until a request is accepted 240 s on.
  a.wall += 300;
  EXPECT_THROW(a.link.answer(signed_headers(body, "n1"), body), PeerRefused);
  EXPECT_NO_THROW(a.link.answer(signed_headers(body, "n4"), body));
  EXPECT_NO_THROW(a.link.answer(signed_headers(body, "n1"), body));
}

// The spent nonces outlive the process: a recorded request sent again after
// the receiver restarted within its time window is refused, and a refusal
// spends nothing.
TEST_F(PeerLinkTest, ARequestReplayedAfterARestartIsRefused) {
  const std::string body = request(payload(Json::object()));
  const Headers h = signed_headers(body, "n1");
  EXPECT_NO_THROW(a.link.answer(h, body));
  std::string bad = h.at("x-pair-sig");
  // Whatever the first digit is, it becomes a different one that is still lower-case hex, so the
  // signature is well-formed and simply wrong.
  bad[0] = bad[0] == 'a' ? 'b' : 'a';
  Headers forged = signed_headers(body, "n2");
  forged["x-pair-sig"] = bad;
  EXPECT_THROW(a.link.answer(forged, body), PeerRefused);
  // The same store, a new process.
  PeerLink restarted(a.pair, a.env.acc_env.rows, a.env.acc_env.sessions, a.env.acc_env.drivers, a.env.store,
                     a.env.settings, {}, io.get_executor(), [this] { return a.wall + 60; });
  EXPECT_THROW(restarted.answer(h, body), PeerRefused);
  EXPECT_NO_THROW(restarted.answer(signed_headers(body, "n2"), body)) << "the refused request spent its nonce";
  EXPECT_NO_THROW(restarted.answer(signed_headers(body, "n3"), body));
}

TEST_F(PeerLinkTest, ALinkWithSharingOffOrUnpairedRefusesAndIsOff) {
  const std::string body = request(payload(Json::object()));
  a.env.set(Json{{"pair", {{"share_logins", false}}}});
  EXPECT_THROW(a.link.answer(signed_headers(body, "x"), body), PeerRefused);
  EXPECT_EQ(a.link.status(), (Json{{"state", "off"}, {"why", "sharing broker logins is switched off"}}));
  EXPECT_TRUE(a.link.info_frame().is_null());
  // Leaving the pair takes the `why` away although sharing is still switched off: being unpaired
  // is decided first and needs no explanation.
  a.pair.setup("single", "");
  EXPECT_EQ(a.link.status(), (Json{{"state", "off"}}));
}

// ---- payload and merge

TEST_F(PeerLinkTest, PayloadCarriesSharedSessionsAndCredentialsOnly) {
  a.env.add_paper("P1");
  // `callback` belongs to this executor and must be missing from what is sent, while `_at` has to
  // go along, because the receiver decides by it which side is newer. The whole entry is compared
  // below, so an extra key fails the test as well.
  a.live("L1", {{"api_key", "k"}, {"callback", "local"}, {"_at", T1000}}, {{"token", "t"}, {"_at", T1000}},
         {{"client_code", "ab1"}});
  a.live("L2", {{"callback", "public"}, {"_at", T1000}}, Json::object());
  // A session bound to the address it was made from is of no use on another machine, so this
  // account must send its credentials and hold its session back.
  test::install_test_driver("boundbroker", "Bound", "https://127.0.0.1:1").session_ip_bound = true;
  a.env.acc_env.add("K1", "boundbroker", {{"pin", "1"}}, {{"token", "home"}, {"_at", T1000}});
  Json p = a.link.payload();
  EXPECT_EQ(p["role"], "primary");
  const Json& accs = p["accounts"];
  EXPECT_FALSE(accs.contains("P1"));
  EXPECT_EQ(accs["L1"], (Json{{"broker", "testbroker"},
                              {"client_code", "ab1"},
                              {"session", {{"token", "t"}, {"_at", T1000}}},
                              {"session_day", a.row("L1")["session_day"]},
                              {"creds", {{"api_key", "k"}, {"_at", T1000}}}}));
  EXPECT_EQ(accs["L2"], (Json{{"broker", "testbroker"}, {"client_code", ""}}));  // only callback and _at
  EXPECT_FALSE(accs["K1"].contains("session"));
  EXPECT_TRUE(accs["K1"].contains("creds"));
  // Only the credentials depend on this switch; sessions go on travelling without them.
  a.env.set(Json{{"pair", {{"share_details", false}}}});
  EXPECT_FALSE(a.link.payload()["accounts"]["L1"].contains("creds"));
  EXPECT_TRUE(a.link.payload()["accounts"]["L1"].contains("session"));
}

TEST_F(PeerLinkTest, ReceivedSessionWinsOnlyWhenNewerThanTheLocalOneAndTheLogout) {
  // A received session has to be strictly later than both the local session and the logout. At
  // equal times the local one stays, so two executors holding the same save time do not keep
  // replacing each other's. A session without a time counts as newer than nothing, so it is not
  // taken even where there is none.
  struct Case {
    const char* what;
    const char* local_at;   // "" for no local session
    const char* logout_at;  // "" for none
    Json received;
    bool adopted;
  } cases[] = {
      {"equal save times", T1000, "", {{"token", "peer"}, {"_at", T1000}}, false},
      {"older than the logout", "", T1005, {{"token", "peer"}, {"_at", T1000}}, false},
      {"newer than the logout", "", T1005, {{"token", "peer"}, {"_at", T1006}}, true},
      {"newer than the local one", T1000, "", {{"token", "peer"}, {"_at", T1005}}, true},
      {"none here, no time there", "", "", {{"token", "peer"}}, false},
  };
  for (const Case& c : cases) {
    Side& s = a;
    // live() adds L1 anew for each row. The logout mark is kept outside this table and would
    // survive from the row before, which is why it is written every time, as null when the row has
    // none.
    s.env.store.sql().x("DELETE FROM accounts", {});
    s.applied.clear();
    s.live("L1", Json::object(), *c.local_at ? Json{{"token", "mine"}, {"_at", c.local_at}} : Json::object());
    const std::string mark = std::string(LOGOUT_KEY) + "L1";
    s.env.store.kv().put(mark, *c.logout_at ? Json(c.logout_at) : Json());
    // The session_day sent here is not the day of `_at`, so finding it in the row shows that it
    // was taken from the peer and not worked out from the save time.
    const auto got = s.link.merge(payload({{"L1", entry({{"session", c.received}, {"session_day", "2026-03-01"}})}}));
    EXPECT_EQ(got.size(), c.adopted ? 1u : 0u) << c.what;
    EXPECT_EQ(s.applied.size(), got.size()) << c.what;
    EXPECT_EQ(reader::text_at(s.session("L1"), "token"), c.adopted ? "peer" : (*c.local_at ? "mine" : "")) << c.what;
    // Taking a session that is later than the logout also removes the logout's mark. A refused
    // session must leave the mark in place, or the next exchange could bring the old login back.
    if (c.adopted) {
      EXPECT_EQ(s.row("L1")["session_day"], "2026-03-01") << c.what;
      EXPECT_TRUE(s.env.store.kv().get(mark).is_null()) << c.what;
    } else if (*c.logout_at) {
      EXPECT_EQ(s.env.store.kv().get(mark), c.logout_at) << c.what;
    }
  }
}

TEST_F(PeerLinkTest, MergeMatchesByReferenceBrokerAndClientCodeAndCreatesNothing) {
  a.live("L1", Json::object(), Json::object(), {{"client_code", "ab1"}});
  const Json sess = {{"token", "peer"}, {"_at", T1000}};
  // Two mismatches in one merge: L1 exists here under another client code, and NEW does not exist
  // at all. Neither may change a row, and the unknown one may not create an account.
  EXPECT_TRUE(a.link.merge(payload({{"L1", entry({{"client_code", "AB9"}, {"session", sess}})},
                                    {"NEW", entry({{"session", sess}})}}))
                  .empty());
  EXPECT_FALSE(a.env.acc_env.stored("NEW"));
  EXPECT_TRUE(a.link.merge(payload({{"L1", {{"broker", "other"}, {"client_code", "ab1"}, {"session", sess}}}})).empty());
  EXPECT_TRUE(a.link.merge(payload({{"L1", entry({{"session", sess}})}})).empty());  // a code here, none there
  // The client code is compared without regard to case: "AB1" from the peer matches "ab1" here.
  EXPECT_EQ(a.link.merge(payload({{"L1", entry({{"client_code", "AB1"}, {"session", sess}})}})),
            std::vector<std::string>{"L1"});
  // The audit entry names just the accounts that changed, and its role is the one the peer stated
  // in the payload.
  const Json audit = a.env.store.sql().q("SELECT what, detail FROM audit WHERE what='peer_logins_in'").at(0);
  EXPECT_EQ(loads(audit["detail"].get<std::string>()), (Json{{"accounts", {"L1"}}, {"from_role", "backup"}}));
}

TEST_F(PeerLinkTest, BoundSessionsStayHomeButTheirCredentialsTravel) {
  test::install_test_driver("boundbroker", "Bound", "https://127.0.0.1:1").session_ip_bound = true;
  a.env.acc_env.add("K1", "boundbroker", {{"api_secret", ""}, {"_at", T1000}}, Json::object());
  // The session is offered although payload() would never send it: the receiver must hold to the
  // rule by itself. K1 is reported as changed for its credentials alone, whose T1005 is later than
  // the T1000 here.
  const auto got = a.link.merge(payload({{"K1", {{"broker", "boundbroker"},
                                                 {"client_code", ""},
                                                 {"session", {{"token", "peer"}, {"_at", T1006}}},
                                                 {"creds", {{"api_secret", "1234"}, {"_at", T1005}}}}}}));
  EXPECT_EQ(got, std::vector<std::string>{"K1"});
  EXPECT_TRUE(a.session("K1").empty());
  EXPECT_EQ(a.creds("K1")["api_secret"], "1234");
}

TEST_F(PeerLinkTest, CredentialsOverwriteWhenNewerElseOnlyFillEmptyFields) {
  // Each field stands for one rule: `api_secret` is empty and may be filled, `callback` is this
  // executor's own and is never taken, and `extra`, which the peer does not send, must survive. A
  // newer record also brings its `_at`. An older one that fills a gap leaves `_at` at T1005, so
  // the local keys still count as the newer ones afterwards.
  const Json local = {{"api_key", "mine"}, {"api_secret", ""}, {"callback", "local"}, {"extra", "kept"}, {"_at", T1005}};
  struct Case {
    const char* what;
    Json received;
    Json expected;
    bool changed;
  } cases[] = {
      {"newer",
       {{"api_key", "peer"}, {"api_secret", "s"}, {"callback", "public"}, {"_at", T1006}},
       {{"api_key", "peer"}, {"api_secret", "s"}, {"callback", "local"}, {"extra", "kept"}, {"_at", T1006}},
       true},
      {"older",
       {{"api_key", "peer"}, {"api_secret", "s"}, {"_at", T1000}},
       {{"api_key", "mine"}, {"api_secret", "s"}, {"callback", "local"}, {"extra", "kept"}, {"_at", T1005}},
       true},
      {"older, nothing empty here", {{"api_key", "peer"}, {"_at", T1000}}, local, false},
  };
  for (const Case& c : cases) {
    a.env.store.sql().x("DELETE FROM accounts", {});
    // The account starts as a draft, and a merge that changes its credentials must end that. The
    // unchanged row shows that a merge alone does not.
    a.live("L1", local, Json::object(), {{"draft", 1}});
    const auto got = a.link.merge(payload({{"L1", entry({{"creds", c.received}})}}));
    EXPECT_EQ(got.size(), c.changed ? 1u : 0u) << c.what;
    EXPECT_EQ(a.creds("L1"), c.expected) << c.what;
    EXPECT_EQ(a.row("L1")["draft"], c.changed ? 0 : 1) << c.what;
  }
  // A receiver that does not share details takes none.
  a.env.set(Json{{"pair", {{"share_details", false}}}});
  // The loop's last row left `api_secret` empty here, so it would have been filled were details
  // shared; the switch alone keeps it out.
  EXPECT_TRUE(a.link.merge(payload({{"L1", entry({{"creds", {{"api_secret", "z"}, {"_at", "9"}}}})}})).empty());
}

TEST_F(PeerLinkTest, KeysThatDoNotOpenHereAreKeptAsTheyAreNotSealedAgainAsThePeers) {
  // Sealed under a vault key this executor lost: restoring that key must
  // still bring them back.
  test::TempDir lost_dir;
  // A vault in another directory has its own key, so what it seals cannot be opened by side a's
  // vault.
  const Vault lost_key(lost_dir.str());
  a.live("L1", Json::object(), Json::object());
  const std::string sealed = lost_key.seal(Json{{"api_key", "mine"}, {"pin", "1111"}, {"_at", T1005}});
  a.env.store.sql().x("UPDATE accounts SET creds=? WHERE account_ref=?", {sealed, "L1"});
  // The peer's record is the newer one and would normally win. Nothing is reported as changed, and
  // the stored text has to stay identical to the last character, because sealing anything else
  // over it would lose the keys for good.
  EXPECT_TRUE(a.link.merge(payload({{"L1", entry({{"creds", {{"api_key", "peer"}, {"_at", T1006}}}})}})).empty());
  EXPECT_EQ(a.row("L1")["creds"], sealed);
  // Keys that open take the peer's as before.
  a.env.store.sql().x("DELETE FROM accounts", {});
  a.live("L1", {{"api_key", "mine"}, {"_at", T1005}}, Json::object());
  EXPECT_EQ(a.link.merge(payload({{"L1", entry({{"creds", {{"api_key", "peer"}, {"_at", T1006}}}})}})).size(), 1u);
  EXPECT_EQ(a.creds("L1")["api_key"], "peer");
}

// The other executor's keys are held to this executor's account form key by
// key: what it refuses stays as stored here, with a warning naming the key
// and never its value, and the rest come. A paired executor's change
// carries no user, so it is no admin's: a typed address (every key of the
// account is sent to it) is neither changed nor set by it.
TEST_F(PeerLinkTest, ThePeersKeysAreHeldToTheAccountFormAndATypedAddressStays) {
  auto& d = test::install_test_driver("thost", "Test Host", "https://127.0.0.1:1");
  d.cred_fields = {{"api_key", "API key"}, {"host", "Server address", false, false, "", true}};
  // Of these keys only `api_key` is acceptable. The address, the unknown key and the login method
  // are each turned down, which makes the three warnings counted below. The record's newer `_at`
  // is still adopted, although part of it was refused.
  const Json theirs = {{"api_key", "peer"},           {"host", "https://evil.example"}, {"unknown_key", "x"},
                       {"login_method", "nope"},      {"_at", T1006}};
  struct Case {
    const char* what;
    Json here, expected;
  } cases[] = {
      {"an address here",
       {{"api_key", "mine"}, {"host", "https://h1.example"}, {"_at", T1005}},
       {{"api_key", "peer"}, {"host", "https://h1.example"}, {"_at", T1006}}},
      {"no address here", {{"api_key", "mine"}, {"_at", T1005}}, {{"api_key", "peer"}, {"_at", T1006}}},
  };
  for (const Case& c : cases) {
    a.env.store.sql().x("DELETE FROM accounts", {});
    a.env.acc_env.add("H1", "thost", c.here, Json::object());
    test::LogCapture log;
    const auto got =
        a.link.merge(payload({{"H1", {{"broker", "thost"}, {"client_code", ""}, {"creds", theirs}}}}));
    EXPECT_EQ(got, std::vector<std::string>{"H1"}) << c.what;
    EXPECT_EQ(a.creds("H1"), c.expected) << c.what;
    const std::vector<std::string> warned = log.messages("WARNING", "executor.pair");
    ASSERT_EQ(warned.size(), 3u) << c.what << "\n" << log.text();
    // rfind with position 0 can match only at the very start, so this is a prefix check; the end
    // of the message may change without breaking the test.
    EXPECT_EQ(warned[0].rfind("peer sync: kept this executor's host of H1: Only an admin can set or change the "
                              "Server address of an account",
                              0),
              0u)
        << warned[0];
    // The whole log is searched, not just the warnings, so the refused address may not turn up at
    // any level.
    EXPECT_EQ(log.text().find("evil.example"), std::string::npos) << log.text();
  }
  // Keys the form takes, an address equal to the one here among them, all come.
  a.env.store.sql().x("DELETE FROM accounts", {});
  a.env.acc_env.add("H1", "thost", {{"api_key", "mine"}, {"host", "https://h1.example"}, {"_at", T1005}},
                    Json::object());
  // The address is the one already stored, so accepting it changes nothing about where the keys
  // are sent, and the key beside it comes through as usual.
  const Json fine = {{"api_key", "peer"}, {"host", "https://h1.example"}, {"_at", T1006}};
  EXPECT_EQ(a.link.merge(payload({{"H1", {{"broker", "thost"}, {"client_code", ""}, {"creds", fine}}}})).size(), 1u);
  EXPECT_EQ(a.creds("H1"), fine);
}

// A blank value is no key: a newer record of the other executor with a blank
// typed address does not clear the one here, and a value that is no text
// (a map, a number) is left out with a warning while the rest comes.
TEST_F(PeerLinkTest, ABlankAddressOrAKeyThatIsNoTextFromThePeerLeavesTheOneHere) {
  auto& d = test::install_test_driver("thost", "Test Host", "https://127.0.0.1:1");
  d.cred_fields = {{"api_key", "API key"}, {"api_secret", "API secret"},
                   {"host", "Server address", false, false, "", true}};
  const Json here = {{"api_key", "mine"}, {"api_secret", "s"}, {"host", "https://h1.example"}, {"_at", T1005}};
  struct Case {
    const char* what;
    Json theirs;
    const char* warning;
  } cases[] = {
      {"a blank address", {{"host", ""}}, "peer sync: kept this executor's host of H1: a paired executor does not clear"},
      {"a null address", {{"host", nullptr}}, "peer sync: kept this executor's host of H1: a paired executor does not"},
      {"a map", {{"api_secret", {{"x", 1}}}}, "peer sync: kept this executor's api_secret of H1: The API secret must be text."},
      {"a number", {{"api_secret", 12345}}, "peer sync: kept this executor's api_secret of H1: The API secret must be text."},
  };
  for (const Case& c : cases) {
    a.env.store.sql().x("DELETE FROM accounts", {});
    a.env.acc_env.add("H1", "thost", here, Json::object());
    // Each row spoils one key of a record that is otherwise good and newer. The good `api_key` and
    // the later time must arrive all the same, so the expected result is the local record with
    // just these two replaced.
    Json theirs = c.theirs;
    theirs["api_key"] = "peer";
    theirs["_at"] = T1006;
    test::LogCapture log;
    EXPECT_EQ(a.link.merge(payload({{"H1", {{"broker", "thost"}, {"client_code", ""}, {"creds", theirs}}}})),
              std::vector<std::string>{"H1"})
        << c.what;
    Json expected = here;
    expected["api_key"] = "peer";
    expected["_at"] = T1006;
    EXPECT_EQ(a.creds("H1"), expected) << c.what;
    const std::vector<std::string> warned = log.messages("WARNING", "executor.pair");
    // Exactly one warning: the keys that were taken must not produce any.
    ASSERT_EQ(warned.size(), 1u) << c.what << "\n" << log.text();
    EXPECT_EQ(warned[0].rfind(c.warning, 0), 0u) << warned[0];
  }
}

TEST_F(PeerLinkTest, SessionAndCredentialsOfOneAccountAreOneChange) {
  a.live("L1", {{"api_key", ""}}, Json::object());
  // Replaces the fixture's hook with one that records the call and then fails. The merged rows
  // stay merged and the next account still gets its turn, so both references are returned.
  a.link.on_applied = [this](const std::string& ref) {
    a.applied.push_back(ref);
    throw std::runtime_error("stream down");
  };
  a.live("L2", Json::object(), Json::object());
  // The session and the key arrive together, yet each account may be reported once, not once per
  // part. These credentials carry no `_at`, so they are not newer and can only fill what is empty,
  // such as L1's blank `api_key`.
  const Json both = entry({{"session", {{"token", "t"}, {"_at", T1000}}}, {"creds", {{"api_key", "k"}}}});
  EXPECT_EQ(a.link.merge(payload({{"L1", both}, {"L2", both}})), (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(a.applied, (std::vector<std::string>{"L1", "L2"}));  // the first one's failure stops nothing
}

// ---- announcement and addresses

TEST_F(PeerLinkTest, AnnouncedAddresses) {
  a.env.acc_env.drivers.set_detected(Json{{"public_ip", "203.0.113.5"}, {"local_ip", "10.0.0.7"}});
  // A configured address is announced by itself, without its trailing slashes. Otherwise the
  // detected addresses are used, public before local, with the link's port and a scheme that
  // follows `tls`. Nothing is announced while the port is still 0, or when the server listens only
  // on this machine, where the other executor could not reach it.
  struct Case {
    const char* what;
    std::string bind, my_address;
    int port;
    bool tls;
    Json addrs;
  } cases[] = {
      {"configured, slashes cut", "0.0.0.0", "https://me.example:8770//", 8770, false, {"https://me.example:8770"}},
      {"default bind", "127.0.0.1", "", 8770, false, Json::array()},
      {"localhost", "localhost", "", 8770, false, Json::array()},
      {"port not known yet", "0.0.0.0", "", 0, false, Json::array()},
      {"both detected", "0.0.0.0", "", 8770, false, {"http://203.0.113.5:8770", "http://10.0.0.7:8770"}},
      {"over TLS", "192.168.1.4", "", 8771, true, {"https://203.0.113.5:8771", "https://10.0.0.7:8771"}},
  };
  for (const Case& c : cases) {
    // Written in every row, blank ones included, because the address configured by the first row
    // would otherwise decide all the later ones.
    a.env.set(Json{{"pair", {{"my_address", c.my_address}}}});
    a.link.bind_host = c.bind;
    a.link.port = c.port;
    a.link.tls = c.tls;
    const Json info = a.link.my_info();
    EXPECT_EQ(info["addrs"], c.addrs) << c.what;
    EXPECT_EQ(info["role"], "primary") << c.what;
  }
}

TEST_F(PeerLinkTest, InfoFramesOfThisPairAreKeptAndWakeTheLoopOthersAreIgnored) {
  a.env.set(Json{{"pair", {{"my_address", "http://127.0.0.2:9000/"}}}});
  // Side a's own frame stands in for the peer's further down: both sides of a pair seal with the
  // same secret, so it opens just as the other executor's would.
  const Json frame = a.link.info_frame();
  ASSERT_EQ(frame["t"], "pair_info");
  EXPECT_THROW(peerlink::unseal(frame["blob"].get<std::string>(), code.secret, code.id_hex + "|sync"), PeerSealError);
  // Another pair's frame leaves nothing behind.
  const Json foreign = {{"t", "pair_info"},
                        {"blob", peerlink::seal(Json{{"addrs", {"http://evil:1"}}}, make_code().secret,
                                                code.id_hex + "|info")}};
  a.link.on_info(foreign);
  a.link.on_info(Json{{"t", "pair_info"}});
  EXPECT_TRUE(a.env.store.kv().get("pair_peer_info").is_null());
  a.link.on_info(frame);
  const Json kept = a.env.store.kv().get("pair_peer_info");
  EXPECT_EQ(kept["addrs"], Json({"http://127.0.0.2:9000"}));
  EXPECT_TRUE(kept.contains("received"));
  EXPECT_EQ(a.link.peer_addrs(), std::vector<std::string>{"http://127.0.0.2:9000"});
  // A peer address set by hand takes the place of the announced ones, even though those are still
  // stored.
  a.env.set(Json{{"pair", {{"peer_address", "https://host:8770///"}}}});
  EXPECT_EQ(a.link.peer_addrs(), std::vector<std::string>{"https://host:8770"});
}

TEST_F(PeerLinkTest, StatusCountsEitherDirectionAsContactForNinetyFiveSeconds) {
  const std::string now = iso();
  // `out` is the last exchange this side started and `in` the last one it answered; `later` is how
  // many seconds the clock has moved since. A good one of either kind within 95 s is enough: a
  // failed sending with a request received 40 s ago still counts as syncing. At 100 s a good one
  // has run out, and as it left no error text the general message is shown. A time that cannot be
  // read counts as no contact.
  struct Case {
    const char* what;
    Json out, in;
    double later;
    const char* state;
    const char* why;
  } cases[] = {
      {"nothing yet", Json::object(), Json::object(), 0, "not_syncing", "no contact with the other executor yet"},
      {"good out", {{"at", now}, {"ok", true}, {"error", ""}}, Json::object(), 20, "syncing", ""},
      {"failed out, good in", {{"at", now}, {"ok", false}, {"error", "x: refused (403)"}}, {{"at", now}}, 40,
       "syncing", ""},
      {"good out, too old", {{"at", now}, {"ok", true}, {"error", ""}}, Json::object(), 100, "not_syncing",
       "no contact with the other executor yet"},
      {"failed out", {{"at", now}, {"ok", false}, {"error", "x: refused (403)"}}, Json::object(), 1, "not_syncing",
       "x: refused (403)"},
      {"unreadable time", {{"at", "soon"}, {"ok", true}}, Json::object(), 0, "not_syncing",
       "no contact with the other executor yet"},
  };
  const double start = a.wall;
  for (const Case& c : cases) {
    a.link.out = c.out;
    a.link.inn = c.in;
    a.wall = start + c.later;
    const Json st = a.link.status();
    EXPECT_EQ(st["state"], c.state) << c.what;
    EXPECT_EQ(st["why"], c.why) << c.what;
    if (std::string(c.state) == "syncing") {
      // last_ok is an age in seconds. SetUp cut the clock to a whole second while `now` is the
      // real time, hence the tolerance of one second.
      EXPECT_NEAR(st["last_ok"].get<double>(), c.later, 1.0) << c.what;
    } else {
      EXPECT_TRUE(st["last_ok"].is_null()) << c.what;
    }
  }
}

// ---- the sender against another executor's link

struct ExchangeTest : PeerLinkTest {
  // The second executor runs on the same loop as side a and the server. All of them share one
  // thread, so nothing moves on until a test drives the loop through run().
  Side b{io.get_executor()};
  net::HttpServer server{io.get_executor(), net::ServerOptions{}};
  // What the server answers with. The route looks it up on every request, so a test can swap it
  // between two exchanges to play a recorded, oversized or unsealed reply.
  std::function<net::HttpResponse(net::HttpRequest&)> serve_as;
  // The sealed replies side b has given, refusals not among them. A test can serve one again or
  // count them to see that nothing was sent.
  std::vector<std::string> replies;
  net::Task serving;

  // The order matters: the base class makes the code that b pairs with, and the server has to be
  // listening before base() can name its port for side a's settings.
  void SetUp() override {
    PeerLinkTest::SetUp();
    b.pair.setup("backup", code.code);
    serve_as = [this](net::HttpRequest& req) { return answer_by_b(req); };
    server.route({"POST"}, "/peer/v1/sync", [this](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
      co_return serve_as(req);
    });
    server.listen();
    serving = net::spawn(io.get_executor(), server.serve());
    a.env.set(Json{{"pair", {{"peer_address", base()}}}});
  }
  void TearDown() override {
    // Stopping only asks the server to end. Waiting for its task lets the coroutine finish before
    // the server and the loop it uses are destroyed.
    server.stop();
    run(serving.wait());
  }
  // Drives the loop until `op` has finished, then returns its result or throws its exception in
  // the test. Other work on the loop, such as the server's side of an exchange, runs meanwhile.
  // The inner lambda takes everything as parameters: its closure is gone once spawn returns, and a
  // coroutine reading captures from it would read freed memory.
  template <typename T>
  T run(net::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr err;
    net::spawn(io.get_executor(), [](net::awaitable<T> op, std::optional<T>& out, std::exception_ptr& err)
                                      -> net::awaitable<void> {
      try {
        out.emplace(co_await std::move(op));
      } catch (...) {
        err = std::current_exception();
      }
    }(std::move(op), out, err));
    // A loop that ran out of work earlier counts as stopped, and run_one would then return at once
    // without doing anything.
    io.restart();
    while (!out && !err) io.run_one();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
  // There is no optional of void, so the operation is wrapped in one that yields a number nobody
  // reads.
  void run(net::awaitable<void> op) {
    run([](net::awaitable<void> op) -> net::awaitable<int> {
      co_await std::move(op);
      co_return 0;
    }(std::move(op)));
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.port()); }
  // The HTTP side of the receiver: header names are lowered to match what answer() looks up, and a
  // refusal becomes a 403, which the sender reports as "refused (403)".
  net::HttpResponse answer_by_b(net::HttpRequest& req) {
    Headers h;
    for (const auto& [k, v] : req.headers) h[to_lower(k)] = v;
    try {
      std::string reply = b.link.answer(h, req.body);
      replies.push_back(reply);
      return net::HttpResponse::bytes(std::move(reply), "application/octet-stream");
    } catch (const PeerRefused&) {
      return net::HttpResponse::json(Json{{"detail", "refused"}}, 403);
    }
  }
};

TEST_F(ExchangeTest, BothSidesMergeAndARecordedReplyAnswersNoLaterRequest) {
  // Each side has something the other lacks: a holds the session, b the key. One request and its
  // reply must carry both across, so the `in` on each side counts one changed account.
  a.live("L1", Json::object(), {{"token", "from-a"}, {"_at", T1000}});
  b.live("L1", {{"api_key", "from-b"}, {"_at", T1000}}, Json::object());
  const Json out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["url"], base());
  EXPECT_EQ(out["in"], 1);
  EXPECT_EQ(out["peer_role"], "backup");
  EXPECT_EQ(reader::text_at(b.session("L1"), "token"), "from-a");
  EXPECT_EQ(a.creds("L1")["api_key"], "from-b");
  EXPECT_EQ(b.link.inn["in"], 1);
  // The same reply served again, as a recording would, does not open.
  const std::string recorded = replies.back();
  serve_as = [&](net::HttpRequest&) { return net::HttpResponse::bytes(recorded, "application/octet-stream"); };
  // The new request has a nonce of its own and the recorded reply is bound to the earlier one, so
  // it fails to open although the secret and the pair are right.
  const Json again = run(a.link.sync_once());
  EXPECT_EQ(again["ok"], false);
  EXPECT_NE(again["error"].get<std::string>().find("SealError"), std::string::npos) << again.dump();
}

// The reply is read before it is proven: one past the largest body the peer
// itself takes fails the sync without being held whole.
TEST_F(ExchangeTest, AReplyPastThePeersBodyBoundFailsTheSync) {
  serve_as = [](net::HttpRequest&) {
    // One byte over the limit. The letters are valid base64, so the size is the only thing that
    // can be reported before the seal is looked at.
    return net::HttpResponse::bytes(std::string(PEER_MAX_BODY + 1, 'A'), "application/octet-stream");
  };
  const Json out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"].get<std::string>().find("BodyTooLarge The reply's body is larger than the 2 MiB"),
            std::string::npos)
      << out.dump();
}

TEST_F(ExchangeTest, FailuresAreKeptAsTextAndTheNextAddressIsTried) {
  // A reply sealed as a request is no reply.
  serve_as = [&](net::HttpRequest&) {
    // The secret is right and only the direction is wrong, so this is a body that side b's own
    // receiver would open.
    return net::HttpResponse::bytes(peerlink::seal(payload(Json::object()), code.secret, a.link._aad()),
                                    "application/octet-stream");
  };
  Json out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["error"].get<std::string>().rfind(base() + ": SealError", 0), 0u) << out.dump();
  // The receiver's refusal.
  serve_as = [this](net::HttpRequest& req) { return answer_by_b(req); };
  b.env.set(Json{{"pair", {{"share_logins", false}}}});
  out = run(a.link.sync_once());
  EXPECT_EQ(out["error"], base() + ": refused (403)");
  // A dead first address, then one that answers: only the success is kept.
  b.env.set(Json{{"pair", {{"share_logins", true}}}});
  a.env.set(Json{{"pair", {{"peer_address", ""}}}});
  a.env.store.kv().put("pair_peer_info", Json{{"addrs", {"http://127.0.0.1:1", base()}}});
  out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["url"], base());
  // No address: nothing is sent.
  a.env.store.kv().put("pair_peer_info", nullptr);
  const size_t before = replies.size();
  out = run(a.link.sync_once());
  EXPECT_EQ(out["error"], "the other executor's address isn't known yet");
  EXPECT_EQ(replies.size(), before);
}

TEST_F(ExchangeTest, KicksDuringOneWaitMakeOneExchangeAndTheFirstWaitsForAKick) {
  std::vector<std::string> seen;
  serve_as = [&](net::HttpRequest& req) {
    // Each exchange uses one fresh nonce and sends one request here, so the size of this list is
    // the number of exchanges.
    seen.push_back(req.header("X-Pair-Nonce").value_or(""));
    return answer_by_b(req);
  };
  net::Task loop = net::spawn(io.get_executor(), a.link.run());
  run(net::sleep_for(0.2));
  EXPECT_TRUE(seen.empty());  // no exchange before the first kick
  // The loop is not driven between these calls, so all three kicks land in the same wait and have
  // to be answered by one exchange.
  a.link.kick();
  a.link.kick();
  a.link.kick();
  for (int i = 0; i < 200 && seen.empty(); ++i) run(net::sleep_for(0.01));
  // The poll above ends with the first request, after two seconds at most. This further wait gives
  // a wrong second exchange time to show itself before the count is checked.
  run(net::sleep_for(0.2));
  EXPECT_EQ(seen.size(), 1u);
  // The loop would otherwise run on and could call into serve_as, which refers to the local
  // `seen`. It is cancelled and waited for while that list still exists.
  loop.cancel();
  run(loop.wait());
}

TEST_F(ExchangeTest, BehindNginxWithASelfSignedCertificateOnlyAReplyThatOpensIsAccepted) {
  test::TempDir dir;
  const std::filesystem::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // No authority vouches for this certificate, so the connection's own check cannot say who
  // answers. What identifies the peer is that the reply opens with the pair's secret, which the
  // second half of the test confirms by sending one that does not.
  const auto made = test::sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                             "-subj /CN=peer.test -keyout '" + key.string() + "' -out '" + cert.string() + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  test::NginxConfig config;
  config.server = "location / { proxy_pass http://127.0.0.1:" + std::to_string(server.port()) + "; }";
  config.tls = test::CertPair{cert, key};
  test::Nginx nginx(dir.path() / "nginx", config);
  a.env.set(Json{{"pair", {{"peer_address", nginx.url("/")}}}});
  a.live("L1", Json::object(), {{"token", "from-a"}, {"_at", T1000}});
  b.live("L1", Json::object(), Json::object());
  Json out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], true) << out.dump();
  // The sender reports the address without its trailing slash, so the expected text is cut the
  // same way if nginx.url ends in one.
  EXPECT_EQ(out["url"], nginx.url("").substr(0, nginx.url("").size() - (nginx.url("").ends_with("/") ? 1 : 0)));
  EXPECT_EQ(reader::text_at(b.session("L1"), "token"), "from-a");
  // The same certificate in front of an answer that is no sealed reply.
  serve_as = [](net::HttpRequest&) { return net::HttpResponse::bytes("c2VhbGVkPw==", "application/octet-stream"); };
  out = run(a.link.sync_once());
  EXPECT_EQ(out["ok"], false);
  EXPECT_NE(out["error"].get<std::string>().find("SealError"), std::string::npos) << out.dump();
}

}  // namespace executor::test_peerlink
