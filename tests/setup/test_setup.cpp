// The setup file's sealed box: scrypt and AES-256-GCM checked against Node's
// crypto module both ways and a fixed vector, and the box's failures.
#include "executor/setup/setup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "executor/core/cipher.h"
#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/node_crypto.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_setup {

using test::from_hex;
using test::node_crypto;
using test::to_hex;

const std::string SALT = from_hex("000102030405060708090a0b0c0d0e0f");
const std::string NONCE = from_hex("000102030405060708090a0b");

std::string error_of(const Json& box, std::string_view pass) {
  try {
    unseal(box, pass);
  } catch (const BackupError& e) {
    return e.what();
  }
  return "opened";
}

TEST(SetupBox, FixedVectorMatchesNode) {
  // Node: scryptSync(..., {N: 32768, r: 8, p: 1, maxmem: 64 MiB}), AES-256-GCM
  // with the format tag as AAD, over the text {"a": 1}.
  const Json box = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  EXPECT_EQ(box, object_of("kdf", "scrypt-n32768-r8-p1", "cipher", "aes-256-gcm", "salt", "AAECAwQFBgcICQoLDA0ODw==",
                           "nonce", "AAECAwQFBgcICQoL", "data", "kD+k7gUQdB3qrebmjIxQ0GT95frcoHvc"));
  EXPECT_EQ(unseal(box, "correct horse"), object_of("a", 1));
}

TEST(SetupBox, BoxesOpenBothWaysWithNode) {
  const Json value = object_of("accounts", object_of("A1", object_of("api_secret", "s\u00E9cret")), "kv",
                               Json::object());
  const std::string pass = "p\u00E4ssw\u00F6rd-\u20B9";
  const Json ours = seal(value, pass);
  EXPECT_EQ(from_hex(node_crypto({"setup-open", to_hex(pass), to_hex(dumps(ours))})), dumps(value));
  const Json theirs = loads(node_crypto({"setup-seal", to_hex(pass), to_hex(dumps(value))}));
  EXPECT_EQ(unseal(theirs, pass), value);
}

TEST(SetupBox, FreshSaltAndNonceEveryTimeAndTheEmptyPassphrase) {
  const Json a = seal(Json::array({1, 2}), "");
  const Json b = seal(Json::array({1, 2}), "");
  for (const char* f : {"salt", "nonce", "data"}) EXPECT_NE(a[f], b[f]) << f;
  EXPECT_EQ(unseal(a, ""), Json::array({1, 2}));
  EXPECT_EQ(unseal(b, ""), Json::array({1, 2}));
  // The parameters are fixed: the informational fields are not read.
  Json relabelled = a;
  relabelled["kdf"] = "pbkdf2";
  relabelled["cipher"] = "none";
  EXPECT_EQ(unseal(relabelled, ""), Json::array({1, 2}));
}

// A box that opens to a text nested tens of thousands of levels deep once
// ended the program as it was read; it is now a damaged box.
TEST(SetupBox, ABoxOpeningToADeeplyNestedTextIsDamaged) {
  std::string deep;
  for (int i = 0; i < 65000; ++i) deep += R"({"a":)";
  const GcmSealed out = aes256_gcm_seal(_key("correct horse", SALT), NONCE, deep, SETUP_FORMAT);
  const Json box = object_of("salt", b64_std(SALT), "nonce", b64_std(NONCE), "data", b64_std(out.ciphertext + out.tag));
  EXPECT_EQ(error_of(box, "correct horse"), "The file's sealed keys are damaged");
}

TEST(SetupBox, AlteredBoxesAndWrongPassphrasesReadAsWrongPassphrase) {
  const Json box = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  EXPECT_EQ(error_of(box, "correct horsf"), "Wrong passphrase for this file");
  Json data = box;
  std::string raw = b64_std_dec(box["data"].get<std::string>());
  raw[0] ^= 1;
  data["data"] = b64_std(raw);
  EXPECT_EQ(error_of(data, "correct horse"), "Wrong passphrase for this file");
  Json salt = box;
  salt["salt"] = b64_std(std::string(16, 'x'));
  EXPECT_EQ(error_of(salt, "correct horse"), "Wrong passphrase for this file");
}

TEST(SetupBox, UnreadableBoxesAreDamaged) {
  const Json good = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  auto with = [&](const char* field, const Json& v) {
    Json b = good;
    if (v.is_discarded())
      b.erase(field);
    else
      b[field] = v;
    return b;
  };
  const Json gone(Json::value_t::discarded);
  const std::vector<Json> damaged = {
      Json("box"), Json(nullptr), Json::array(), with("nonce", gone), with("salt", 16), with("data", nullptr),
      with("nonce", "AAE"), with("nonce", ""), with("data", b64_std(std::string(15, 'x'))),
      // A box that authenticates but holds no JSON text.
      loads(R"({"salt": "AAECAwQFBgcICQoLDA0ODw==", "nonce": "AAECAwQFBgcICQoL",
                "data": "hXKx7FVDKg4Abc4/l8iCqOw/Ye6Obbro"})"),
  };
  for (const Json& box : damaged) EXPECT_EQ(error_of(box, "correct horse"), "The file's sealed keys are damaged") << dumps(box);
  // Characters outside the alphabet, such as a line break, are skipped.
  EXPECT_EQ(error_of(with("data", "kD+k7gUQdB3q\nrebmjIxQ0GT95frcoHvc"), "correct horse"), "opened");
}

// ---- export and import between two executors

const std::string PASS = "p\u00E4ssw\u00F6rd12";  // 10 characters, 12 bytes

struct Side {
  test::AccountsEnv env;
  Json settings() { return env.store.kv().get("settings", Json::object()); }
  void strategy(const std::string& id, const Json& settings, const std::string& at) {
    env.store.sql().x(
        "INSERT INTO strategies (id, name, source, settings, created_at) VALUES (?, ?, 'zentrovia', ?, ?)",
        {id, "S " + id, dumps(settings), at});
  }
  void order(const std::string& status) {
    env.store.sql().x("INSERT INTO orders (order_ref, status) VALUES (?, ?)", {new_id("o_"), status});
  }
  // Everything an import may write, to tell that nothing changed.
  std::string snapshot() {
    return dumps(Json{env.store.sql().q("SELECT * FROM accounts ORDER BY account_ref"),
                      env.store.sql().q("SELECT * FROM strategies ORDER BY id"),
                      env.store.sql().q("SELECT k, v FROM kv WHERE k NOT LIKE 'vault%' ORDER BY k")});
  }
};

class SetupFile : public ::testing::Test {
 protected:
  Side from, to;

  void SetUp() override {
    from.env.add("A1", "zerodha", object_of("api_key", "key1", "api_secret", "sec1", "callback", "public", "_cache", "x",
                                            "pin", ""),
                 object_of("access_token", "live-session"), object_of("client_code", "ab1", "created_at", "2026-01-02"));
    from.env.add("D1", "zerodha", object_of("api_key", "draftkey"), Json::object(), object_of("draft", 1));
    from.env.add("P1", "paper", Json::object(), Json::object(), object_of("label", "Paper", "created_at", "2026-01-01"));
    from.env.add("X1", "nosuchbroker", Json::object(), Json::object(), object_of("label", "Old"));
    from.env.store.kv().put("src_secret:zentrovia:k1", from.env.vault.seal(object_of("secret", "kv-secret-1")));
    from.env.store.kv().put(
        "settings",
        object_of("ui", object_of("port", 1), "machine", object_of("name", "desk"), "risk", object_of("main", "A1"),
                  "sources", object_of("zentrovia", object_of("enabled", true, "operator", "c2", "dev_keys",
                                                              object_of("dk", "x"), "pinned_keys", Json::object(),
                                                              "keys", Json::array({object_of("key", "k1", "client", "c1"),
                                                                                   object_of("key", "k2", "client", "c2")})))));
    from.strategy("s1", object_of("accounts", Json::array({"A1", "P1", "X1"}), "A1", "A1x"), "2026-01-01");
    to.env.add("B9", "zerodha", object_of("api_key", "mine", "totp_secret", "keep"), object_of("access_token", "t9"),
               object_of("client_code", "AB1"));
    to.env.add("Q7", "paper", Json::object(), Json::object(), object_of("label", "Paper"));
    to.env.store.kv().put("settings", object_of("ui", object_of("port", 2), "sources",
                                          object_of("zentrovia", object_of("dev_keys", object_of("mine", "y")))));
  }
};

TEST_F(SetupFile, ExportCarriesSecretsOnlySealed) {
  EXPECT_THROW(export_setup(from.env.store, from.env.rows, from.env.vault, "p\u00E4ssw\u00F6rd1", ""), BackupError);
  const Json plain = export_setup(from.env.store, from.env.rows, from.env.vault, "", "1.2.3");
  EXPECT_FALSE(plain["has_secrets"]);
  EXPECT_FALSE(plain.contains("secrets"));
  const std::string text = dumps(plain);
  for (const char* secret : {"key1", "sec1", "live-session", "kv-secret-1", "draftkey", "desk", "\"dk\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  std::vector<std::string> refs;
  for (const Json& a : plain["accounts"]) refs.push_back(a["account_ref"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"P1", "A1", "X1"}));  // by created_at; the draft left out
  const Json& a1 = plain["accounts"][1];
  EXPECT_EQ(a1["callback"], "public");
  EXPECT_EQ(a1["has_keys"], Json::array({"api_key", "api_secret"}));
  EXPECT_FALSE(a1.contains("creds") || a1.contains("session") || a1.contains("session_day"));
  EXPECT_EQ(plain["accounts"][0]["has_keys"], Json::array());
  EXPECT_EQ(plain["settings"]["sources"]["zentrovia"]["operator"], "c2");
  EXPECT_FALSE(plain["settings"]["sources"]["zentrovia"].contains("dev_keys"));
  EXPECT_TRUE(plain["strategies"][0]["settings"].is_string());

  const Json sealed = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "1.2.3");
  EXPECT_EQ(unseal(sealed["secrets"], PASS),
            object_of("accounts", object_of("A1", object_of("api_key", "key1", "api_secret", "sec1")), "kv",
                      object_of("src_secret:zentrovia:k1", "kv-secret-1")));
}

TEST_F(SetupFile, ImportMatchesRemapsAndKeepsTheMachine) {
  const Json file = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "1.2.3");
  const Json result = import_setup(to.env.store, to.env.rows, to.env.vault, file, PASS);
  EXPECT_EQ(result, object_of("accounts_added", 0, "accounts_updated", 2, "accounts_skipped", Json::array({"Old"}),
                              "strategies_added", 1, "strategies_updated", 0, "keys_imported", true, "keys_left_out",
                              Json::array(), "kept_from_machine",
                              Json::array({"ui", "machine", "https", "pair", "updates", "cloud"}), "zentrovia_keys",
                              1, "zentrovia_keys_missing", 1, "zentrovia_was_on", true, "from_version", "1.2.3",
                              "exported_at", file["exported_at"]));
  // A1 came to B9 by its client code: the file's keys over this one's, the session kept.
  EXPECT_EQ(to.env.creds("B9"), object_of("api_key", "key1", "totp_secret", "keep", "api_secret", "sec1", "callback",
                                          "public"));
  EXPECT_EQ(to.env.session("B9"), object_of("access_token", "t9"));
  EXPECT_FALSE(to.env.store.sql().one("SELECT 1 AS x FROM accounts WHERE account_ref='A1'"));
  const Json s1 =
      loads(to.env.store.sql().one("SELECT settings FROM strategies WHERE id='s1'")->at("settings").get<std::string>());
  EXPECT_EQ(s1, object_of("accounts", Json::array({"B9", "Q7", "X1"}), "A1", "A1x"));
  const Json doc = to.settings();
  EXPECT_EQ(doc["ui"], object_of("port", 2));
  EXPECT_FALSE(doc.contains("machine"));
  EXPECT_EQ(doc["risk"], object_of("main", "B9"));
  const Json& z = doc["sources"]["zentrovia"];
  EXPECT_EQ(z["enabled"], false);
  EXPECT_EQ(z["dev_keys"], object_of("mine", "y"));
  EXPECT_EQ(z["keys"], Json::array({object_of("key", "k1", "client", "c1")}));
  EXPECT_EQ(z["operator"], "");
  EXPECT_EQ(to.env.vault.open(to.env.store.kv().get("src_secret:zentrovia:k1").get<std::string>()),
            object_of("secret", "kv-secret-1"));
}

// Where releases come from and the machine's own cloud copy belong to this
// machine: a file that names others changes neither.
TEST_F(SetupFile, AFileChangesNeitherTheReleaseAddressNorTheCloudCopy) {
  Json mine = to.settings();
  mine["updates"] = object_of("url", "https://releases.example/manifest.json");
  to.env.store.kv().put("settings", mine);
  Json file = export_setup(from.env.store, from.env.rows, from.env.vault, "", "1.2.3");
  file["settings"]["updates"] = object_of("url", "http://attacker.example/manifest.json", "enabled", true);
  file["settings"]["cloud"] = object_of("region", "xx-evil-1");
  import_setup(to.env.store, to.env.rows, to.env.vault, file, "");
  const Json doc = to.settings();
  EXPECT_EQ(doc["updates"], object_of("url", "https://releases.example/manifest.json"));
  EXPECT_FALSE(doc.contains("cloud"));
  // Nor does an export carry them.
  from.env.store.kv().put("settings", doc);
  const Json out = export_setup(from.env.store, from.env.rows, from.env.vault, "", "1.2.3");
  EXPECT_FALSE(out["settings"].contains("updates"));
}

// The depth of a text is told without building it: a body of nothing but
// brackets, which as a value would take gigabytes, costs next to nothing.
TEST(SetupDepth, ATextsDepthIsToldWithoutBuildingIt) {
  struct Case {
    std::string text;
    std::size_t max;
    bool deeper;
  } cases[] = {
      {"[[1]]", 2, false},         {"[[[1]]]", 2, true},   {R"({"a": [{}]})", 3, false}, {R"({"a": [{}]})", 2, true},
      {"[[", 5, false},            {"[[[[[[", 5, true},    {"not json", 0, false},     {"1", 0, false},
      {"[1, 2, [3], [4]]", 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.max), c.deeper) << c.text << " " << c.max;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_TRUE(nests_deeper_than(std::string(16u << 20, '['), SETUP_MAX_DEPTH + 1));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes more at the peak";
}

TEST_F(SetupFile, RefusedFilesWriteNothing) {
  const Json good = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "");
  auto with = [&](const char* key, const Json& v) {
    Json f = good;
    f[key] = v;
    return f;
  };
  struct Case {
    Json file;
    std::string pass, sentence;
  };
  const std::vector<Case> cases = {
      {Json::array(), PASS, "This is not an executor setup file"},
      {with("format", "other"), PASS, "This is not an executor setup file"},
      {with("v", "x"), PASS, "This is not an executor setup file"},
      {with("accounts", object_of("A1", 1)), PASS, "This is not an executor setup file"},
      {with("accounts", Json::array({"A1"})), PASS, "This is not an executor setup file"},
      {with("settings", Json::array({1})), PASS, "This is not an executor setup file"},
      {with("v", 2), PASS, "This file is from a newer executor: update this one first"},
      {good, "", "This file has keys sealed with a passphrase: enter it"},
      {good, PASS + "x", "Wrong passphrase for this file"},
      {with("secrets", object_of("salt", 1)), PASS, "The file's sealed keys are damaged"},
      {with("secrets", seal(Json::array({1}), PASS)), PASS, "The file's sealed keys are damaged"},
      {with("secrets", seal(object_of("accounts", object_of("A1", "text")), PASS)), PASS,
       "The file's sealed keys are damaged"},
      // Every key of an account goes to its broker's addresses.
      {with("settings", object_of("brokers", object_of("dhan", object_of("api_url", "javascript:alert(1)")))), PASS,
       "The file's settings cannot be used: The brokers.dhan.api_url setting must be an https address with a host, "
       "in ASCII letters (a host in other letters in its xn-- form)."},
      {with("settings", object_of("brokers", object_of("dhan", 7))), PASS,
       "The file's settings cannot be used: The brokers.dhan setting must be a map."},
  };
  const std::string before = to.snapshot();
  for (const Case& c : cases) {
    try {
      import_setup(to.env.store, to.env.rows, to.env.vault, c.file, c.pass);
      ADD_FAILURE() << "imported " << c.sentence;
    } catch (const BackupError& e) {
      EXPECT_EQ(e.what(), c.sentence);
    }
    EXPECT_EQ(to.snapshot(), before) << c.sentence;
  }
  // A file nested past the depth that is safe to copy is refused unread.
  Json deep = Json::parse(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(prepare_import(to.env.store, std::move(deep), PASS), BackupError);
  // Versions 0 to 1 and a missing one pass.
  Json old = with("v", 0);
  EXPECT_NO_THROW(import_setup(to.env.store, to.env.rows, to.env.vault, old, PASS));
}

// A file is held to the rules the settings, strategy and account routes
// hold a change to: a value they refuse, written as given, would fail every
// check that reads it (a risk limit past its bound holds every entry back).
TEST_F(SetupFile, ValuesTheRoutesRefuseRefuseTheFileAndWriteNothing) {
  const Json good = export_setup(from.env.store, from.env.rows, from.env.vault, "", "");
  const std::string rule = "Give a whole number from 0 to 1000000.";
  struct Case {
    std::string section, key;
    Json value;
    std::string sentence;  // after "The file's settings cannot be used: <section>.<key>: "
  };
  const std::vector<Case> settings_cases = {
      {"window", "entry_from", "9:15", "Give a time of day as HH:MM, such as 09:15."},
      {"window", "entry_stop_min", 1441, "Give a whole number from 0 to 1440."},
      {"window", "entry_to", "25:00", "Give a time of day as HH:MM, such as 15:20, or leave it empty."},
      {"window", "exit_to", 1520, "Give a time of day as HH:MM, such as 15:20, or leave it empty."},
      {"window", "paper_any_time", "yes", "Give yes or no."},
      {"window", "holidays", Json::array({"2027-02-30"}),
       "\"2027-02-30\" is not a date: give each holiday as YYYY-MM-DD, such as 2027-01-26."},
      {"orders", "product", "CNC", "The product is NRML (carried overnight) or MIS (closed the same day)."},
      {"risk", "max_lots_per_order", 1e300, rule},
      {"risk", "max_open_lots", 1'000'001, rule},
      {"risk", "max_entries_per_min", -1, rule},
      {"risk", "max_orders_per_day", "5", rule},
      {"risk", "max_errors", 2.5, rule},
      {"auto_login", "enabled", 1, "Give yes or no."},
      {"auto_login", "at", "08:60", "Give a time of day as HH:MM, such as 09:15."},
      {"auto_login", "until", "", "Give a time of day as HH:MM, such as 09:15."},
      {"auto_login", "max_tries", 101, "Give a whole number from 1 to 100."},
      {"auto_login", "retry_min", Json::array(), "Give the waits as whole minutes from 0 to 1440, separated by commas, such as 1, 2, 5."},
      {"auto_login", "approve_wait_min", 1e300, "Give a whole number from 0 to 1440."},
      {"auto_login", "confirm_min", Json::array({2000}),
       "Give the waits as whole minutes from 0 to 1440, separated by commas, such as 1, 2, 5."},
      // Entries that stop before they start would trade until the close.
      {"window", "entry_to", "09:00",
       "Entries stop at 09:00, not after they start at 09:15: give a time after 09:15, or leave it empty."},
  };
  struct Refused {
    std::string what;
    Json file;
    std::string sentence;
  };
  std::vector<Refused> cases;
  for (const Case& c : settings_cases) {
    Json f = good;
    f["settings"][c.section][c.key] = c.value;
    cases.push_back({c.section + "." + c.key, f,
                     "The file's settings cannot be used: " + c.section + "." + c.key + ": " + c.sentence});
  }
  {
    Json f = good;
    f["settings"]["risk"] = 5;
    cases.push_back({"risk not a map", f, "The file's settings cannot be used: risk: The \"risk\" settings must be a map of settings."});
  }
  // A strategy's own limits, in its settings' text and as a map, and given
  // as their own JSON text.
  for (const Json& risk : {Json(object_of("max_open_lots", 1e300)), Json(object_of("max_errors", 1'000'001)),
                           Json(dumps(object_of("max_open_lots", -1)))}) {
    const std::string key = risk.is_string() ? "max_open_lots" : risk.begin().key();
    for (const bool text : {true, false}) {
      Json f = good;
      Json cfg = loads(f["strategies"][0]["settings"].get<std::string>());
      cfg["risk"] = risk;
      f["strategies"][0]["settings"] = text ? Json(dumps(cfg)) : cfg;
      cases.push_back({"strategy " + key, f, "The file's strategy S s1 cannot be used: risk." + key + ": " + rule});
    }
  }
  // An account's own limits, as a map, as its column's text, and no map.
  for (const Json& risk : {Json(object_of("max_lots_per_order", 1e300)), Json(dumps(object_of("max_open_lots", 1'000'001)))}) {
    Json f = good;
    f["accounts"][1]["risk"] = risk;
    const std::string key = risk.is_string() ? "max_open_lots" : "max_lots_per_order";
    cases.push_back({"account " + key, f, "The file's account " + f["accounts"][1]["account_ref"].get<std::string>() +
                                              " cannot be used: risk." + key + ": " + rule});
  }
  // And a multiplier that would turn every order around.
  for (const auto& [multiplier, sentence] : {std::pair{Json(-2), "The multiplier must be a positive number."},
                                             std::pair{Json("-0.5"), "The multiplier must be a positive number."},
                                             std::pair{Json("x"), "The multiplier must be a number."}}) {
    Json f = good;
    f["accounts"][1]["multiplier"] = multiplier;
    cases.push_back({"multiplier " + dumps(multiplier), f, "The file's account " +
                     f["accounts"][1]["account_ref"].get<std::string>() + " cannot be used: " + sentence});
  }
  for (const Json& risk : {Json("[1]"), Json::array({1}), Json("{not json")}) {
    Json f = good;
    f["accounts"][1]["risk"] = risk;
    cases.push_back({"account risk " + dumps(risk), f, "The file's account " +
                     f["accounts"][1]["account_ref"].get<std::string>() + " cannot be used: The risk settings must be a map."});
  }
  const std::string before = to.snapshot();
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      import_setup(to.env.store, to.env.rows, to.env.vault, c.file, "");
      ADD_FAILURE() << "imported";
    } catch (const BackupError& e) {
      EXPECT_EQ(e.what(), c.sentence);
    }
    EXPECT_EQ(to.snapshot(), before);
  }
  // This machine's own sections are not taken from a file, so a value there
  // refuses nothing and lands nowhere; an account's blank limits name none.
  Json f = good;
  f["settings"]["updates"] = object_of("check_every_h", 1e300, "apply_from", "nonsense");
  f["settings"]["ui"] = object_of("port", "x");
  f["settings"]["risk"] = object_of("max_entries_per_min", 1'000'000);
  f["accounts"][1]["risk"] = "";
  f["accounts"][0]["risk"] = object_of("max_open_lots", nullptr, "max_errors", "");
  const Json result = import_setup(to.env.store, to.env.rows, to.env.vault, f, "");
  EXPECT_EQ(result["strategies_added"], 1);
  EXPECT_FALSE(to.settings().contains("updates"));
  EXPECT_EQ(to.settings()["ui"], object_of("port", 2));
  EXPECT_EQ(to.settings()["risk"]["max_entries_per_min"], 1'000'000);
}

// An account here keeps its broker, and so its orders, fills and positions:
// a file's row that names it by its ref with another broker refuses the
// file; the same broker, or a ref this executor does not have, is taken.
TEST_F(SetupFile, AnAccountKeepsItsBrokerWhateverTheFileSays) {
  const Json good = export_setup(from.env.store, from.env.rows, from.env.vault, "", "");
  auto with_account = [&](const std::string& ref, const std::string& broker, const std::string& label) {
    Json f = good;
    f["accounts"] = Json::array({object_of("account_ref", ref, "broker", broker, "label", label)});
    return f;
  };
  struct Refused {
    Json file;
    std::string sentence;
  };
  const Refused refused[] = {
      {with_account("Q7", "zerodha", "My Zerodha"),
       "The file's account My Zerodha is the Paper (simulated) account Paper here. "
       "An account keeps its broker: add a new account for Zerodha"},
      {with_account("B9", "dhan", "My Dhan"),
       "The file's account My Dhan is the Zerodha account B9 here. "
       "An account keeps its broker: add a new account for Dhan"},
      {with_account("B9", "paper", ""),
       "The file's account B9 is the Zerodha account B9 here. "
       "An account keeps its broker: add a new account for Paper (simulated)"},
  };
  const std::string before = to.snapshot();
  for (const Refused& c : refused) {
    try {
      import_setup(to.env.store, to.env.rows, to.env.vault, c.file, "");
      ADD_FAILURE() << "imported " << c.sentence;
    } catch (const BackupError& e) {
      EXPECT_EQ(e.what(), c.sentence);
    }
    EXPECT_EQ(to.snapshot(), before) << c.sentence;
  }
  Json f = with_account("Q7", "paper", "Desk paper");
  f["accounts"].push_back(object_of("account_ref", "N1", "broker", "dhan", "label", "New Dhan"));
  const Json result = import_setup(to.env.store, to.env.rows, to.env.vault, f, "");
  EXPECT_EQ(result["accounts_updated"], 1);
  EXPECT_EQ(result["accounts_added"], 1);
  EXPECT_EQ(to.env.rows.get("Q7")->label, "Desk paper");
  EXPECT_EQ(to.env.rows.get("Q7")->broker, "paper");
  EXPECT_EQ(to.env.rows.get("N1")->broker, "dhan");
  EXPECT_EQ(to.env.rows.get("B9")->broker, "zerodha");
}

// A file's account row is written as the account route writes one: the mode
// its broker gives it, whatever the file says, and the multiplier and the
// switches held to the route's rules and stored in their columns' types.
// Imported over a paper account that holds a position, each value leaves
// the row as it was or refuses the file with its field's sentence.
TEST_F(SetupFile, AnAccountRowIsHeldToTheAccountRoutesRules) {
  to.env.store.sql().x(
      "INSERT INTO book (strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at) "
      "VALUES ('s1', 'Q7', 'NFO|NIFTY|CE|2026-03-26|22000', '{}', 75, '100', '0', '2026-03-02')");
  const Json mine = export_setup(to.env.store, to.env.rows, to.env.vault, "", "");
  Json paper;
  for (const Json& a : mine["accounts"])
    if (a["account_ref"] == "Q7") paper = a;
  ASSERT_TRUE(paper.is_object());
  // Every column but the credentials, which an import seals afresh.
  auto row = [&] {
    Json r = *to.env.store.sql().one("SELECT * FROM accounts WHERE account_ref='Q7'");
    r.erase("creds");
    return dumps(r) + dumps(Json(to.env.store.sql().q("SELECT * FROM book")));
  };
  const std::string refused = "The file's account Paper cannot be used: ";
  struct Case {
    std::string column;
    Json value;
    std::string sentence;  // empty: imported, the row as it was
  };
  const std::vector<Case> cases = {
      {"mode", "live", ""},
      {"mode", "LIVE", ""},
      {"mode", nullptr, ""},
      {"kill", "yes", refused + "The kill switch must be a number."},
      {"kill", "0", ""},
      {"kill", false, ""},
      {"enabled", "on", refused + "The enabled switch must be a number."},
      {"enabled", "1", ""},
      {"enabled", 5, ""},
      {"enabled", "", ""},
      {"draft", Json::object(), refused + "The draft flag must be a number."},
      {"draft", "0", ""},
      {"multiplier", -1, refused + "The multiplier must be a positive number."},
      {"multiplier", 1e300, refused + "The multiplier must be at most 1000."},
      {"multiplier", "x", refused + "The multiplier must be a number."},
      {"multiplier", "1", ""},
      {"multiplier", 0, ""},
      {"multiplier", "", ""},
      {"risk", "[1]", refused + "The risk settings must be a map."},
      {"risk", Json::object({{"max_open_lots", 1e300}}),
       refused + "risk.max_open_lots: Give a whole number from 0 to 1000000."},
      {"broker", "zerodha",
       "The file's account Paper is the Paper (simulated) account Paper here. "
       "An account keeps its broker: add a new account for Zerodha"},
  };
  const std::string before = row();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " " + dumps(c.value));
    Json file = mine;
    Json account = paper;
    account[c.column] = c.value;
    file["accounts"] = Json::array({account});
    const std::string all_before = to.snapshot();
    try {
      import_setup(to.env.store, to.env.rows, to.env.vault, file, "");
      EXPECT_EQ(c.sentence, "") << "imported";
    } catch (const BackupError& e) {
      EXPECT_EQ(e.what(), c.sentence);
      EXPECT_EQ(to.snapshot(), all_before);
    }
    EXPECT_EQ(row(), before);
  }
  // A new account takes its mode from its broker too.
  Json file = mine;
  file["accounts"] = Json::array({object_of("account_ref", "N1", "broker", "zerodha", "label", "New", "client_code",
                                            "NEW1", "mode", "paper", "kill", "1")});
  import_setup(to.env.store, to.env.rows, to.env.vault, file, "");
  EXPECT_EQ(*to.env.store.sql().one("SELECT mode, kill FROM accounts WHERE account_ref='N1'"),
            Json::parse(R"({"mode": "live", "kill": 1})"));
}

// The keys a file brings for an account (its sealed keys and its row's
// callback) are held to the account route's rules, against the keys stored
// here: imported over an account, each refused key refuses the file with
// its sentence and leaves every stored key as it was. A key stored before
// that the file does not bring is not judged (B9's totp_secret, which
// Zerodha's form has no field for).
TEST_F(SetupFile, TheKeysAFileBringsAreHeldToTheAccountRoutesRules) {
  auto& host_driver = test::install_test_driver("thost", "Test Host", "https://127.0.0.1:1");
  host_driver.cred_fields = {{"api_key", "API key"}, {"host", "Server address", false, false, "", true}};
  to.env.add("H1", "thost", object_of("api_key", "k", "host", "https://h1.example"), Json::object(),
             object_of("label", "Hosted"));
  const Json mine = export_setup(to.env.store, to.env.rows, to.env.vault, "", "");
  auto file = [&](const std::string& ref, const Json& keys, const std::string& callback) {
    Json f = mine;
    for (Json account : mine["accounts"])
      if (account["account_ref"] == ref) {
        account["callback"] = callback;
        f["accounts"] = Json::array({account});
      }
    f["has_secrets"] = true;
    f["secrets"] = seal(object_of("accounts", object_of(ref, keys), "kv", Json::object()), PASS);
    return f;
  };
  const std::string b9 = "The file's account B9 cannot be used: ";
  const std::string h1 = "The file's account Hosted cannot be used: ";
  struct Case {
    std::string ref;
    Json keys;
    std::string callback, sentence;  // sentence empty: imported
    // A key left out while the rest of the file comes: its line of the
    // summary, and the keys written.
    std::string left_out = "";
    Json taken = nullptr;
  };
  const std::vector<Case> cases = {
      {"B9", Json::object(), "evil", b9 + "The login callback must be local or public"},
      {"B9", Json::object(), "  public  ", b9 + "The login callback must be local or public"},
      {"B9", object_of("login_method", "nope"), "", b9 + "Unknown login method 'nope'"},
      {"B9", object_of("unknown_key", "x", "api_key", "k3"), "", "", "B9: unknown_key is not a field of Zerodha accounts.",
       object_of("api_key", "k3")},
      {"B9", object_of("api_key", object_of("x", 1)), "", "", "B9: The API key must be text.", Json::object()},
      {"B9", object_of("api_secret", 12345, "api_key", "k4"), "", "", "B9: The API secret must be text.",
       object_of("api_key", "k4")},
      // A key without a value keeps the stored one, as the account form's
      // blank does; an empty text is laid over it as it is.
      {"B9", object_of("api_key", nullptr, "api_secret", "s5"), "", "", "B9: The API key has no value.",
       object_of("api_secret", "s5")},
      {"B9", object_of("api_secret", ""), "", ""},
      // Unsafe whatever else the file brings: the whole file is refused.
      {"B9", object_of("unknown_key", "x", "api_url", "https://evil.example"), "",
       b9 + "api_url is a broker address, not a key of an account: an admin sets it in the settings "
            "(brokers.zerodha.api_url)."},
      {"B9", object_of("api_key", "k2", "api_url", "https://evil.example"), "",
       b9 + "api_url is a broker address, not a key of an account: an admin sets it in the settings "
            "(brokers.zerodha.api_url)."},
      {"B9", object_of("api_secret", "zntv_abc"), "",
       b9 + "API secret: that is your Zentrovia key, not a broker key (your browser may have filled it in). "
            "Paste the key from your broker's API app."},
      {"H1", object_of("host", "http://h2.example"), "",
       h1 + "The Server address must be an https address with a host, in ASCII letters (a host in other letters in "
            "its xn-- form), with no user name in it."},
      {"B9", object_of("api_key", "k2", "api_secret", "s2"), "public", ""},
      // An admin imports the file, so a typed address may change.
      {"H1", object_of("host", "https://h2.example"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + " " + dumps(c.keys) + " " + c.callback);
    const Json before = to.env.creds(c.ref);
    const std::string all_before = to.snapshot();
    try {
      const Json result =
          import_setup(to.env.store, to.env.rows, to.env.vault, file(c.ref, c.keys, c.callback), PASS);
      EXPECT_EQ(c.sentence, "") << "imported";
      EXPECT_EQ(result.value("keys_left_out", Json()), c.left_out.empty() ? Json::array() : Json::array({c.left_out}));
      Json expected = before;
      for (const auto& [k, v] : (c.taken.is_null() ? c.keys : c.taken).items()) expected[k] = v;
      if (!c.callback.empty()) expected["callback"] = c.callback;
      EXPECT_EQ(to.env.creds(c.ref), expected);
    } catch (const BackupError& e) {
      EXPECT_EQ(e.what(), c.sentence);
      EXPECT_EQ(to.snapshot(), all_before);
      EXPECT_EQ(to.env.creds(c.ref), before);
    }
  }
  EXPECT_EQ(to.env.creds("B9")["totp_secret"], "keep");
}

// A store holds keys the account form no longer takes: a name saved before
// saves refused one (or that a driver has since dropped), and values that
// are no text. What this version exports it imports again: the undeclared
// name stays home, a value that is no text is left out with a line of the
// summary, and the rest of the file comes.
TEST_F(SetupFile, AStoreWithKeysTheFormRefusesExportsAndImportsAgain) {
  from.env.add("A2", "zerodha", object_of("api_key", "key2", "old_field", "stale", "api_secret", 12345),
               Json::object(), object_of("client_code", "cd2", "label", "Second"));
  from.env.add("A3", "zerodha", object_of("api_key", object_of("x", 1), "api_secret", "sec3"), Json::object(),
               object_of("client_code", "cd3", "label", "Third"));
  const Json file = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "");
  const Json sealed = unseal(file["secrets"], PASS)["accounts"];
  EXPECT_EQ(sealed["A2"], object_of("api_key", "key2", "api_secret", 12345));
  EXPECT_EQ(sealed["A3"], object_of("api_key", object_of("x", 1), "api_secret", "sec3"));
  const Json result = import_setup(to.env.store, to.env.rows, to.env.vault, file, PASS);
  EXPECT_EQ(result["accounts_added"], 2);
  EXPECT_EQ(result.value("keys_left_out", Json()),
            Json::array({"Second: The API secret must be text.", "Third: The API key must be text."}));
  EXPECT_EQ(to.env.creds("A2"), object_of("api_key", "key2"));
  EXPECT_EQ(to.env.creds("A3"), object_of("api_secret", "sec3"));
  EXPECT_EQ(to.env.creds("B9")["api_key"], "key1");  // the rest of the file came
  // The import's audit tells what it left out too, never a value.
  const std::vector<Row> audited = to.env.store.sql().q("SELECT detail FROM audit WHERE what = 'setup_imported'");
  ASSERT_EQ(audited.size(), 1u);
  const std::string detail = audited[0].at("detail").get<std::string>();
  EXPECT_EQ(loads(detail).value("keys_left_out", Json()), result["keys_left_out"]) << detail;
  EXPECT_EQ(detail.find("12345"), std::string::npos) << detail;
}

TEST_F(SetupFile, WorkingOrdersRefuseAlsoWhenOneStartsDuringTheUnseal) {
  const Json file = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "");
  to.order("complete");
  to.order("cancelled");
  const std::string before = to.snapshot();
  PreparedImport prepared = prepare_import(to.env.store, file, PASS);
  const Json secrets = unseal(prepared.box, PASS);
  to.order("sent");  // an order placed while the box was being opened
  EXPECT_THROW(apply_import(to.env.store, to.env.rows, to.env.vault, prepared, secrets), BackupError);
  EXPECT_EQ(to.snapshot(), before);
  EXPECT_THROW(prepare_import(to.env.store, file, PASS), BackupError);
}

TEST_F(SetupFile, AFailurePartWayChangesNothing) {
  Json file = export_setup(from.env.store, from.env.rows, from.env.vault, PASS, "");
  file["strategies"].push_back(object_of("id", "boom", "name", "B"));
  to.env.store.sql().x(
      "CREATE TRIGGER no_boom BEFORE INSERT ON strategies WHEN NEW.id='boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = to.snapshot();
  try {
    import_setup(to.env.store, to.env.rows, to.env.vault, file, PASS);
    ADD_FAILURE() << "imported";
  } catch (const BackupError& e) {
    EXPECT_NE(std::string(e.what()).find("strategy boom"), std::string::npos) << e.what();
  }
  EXPECT_EQ(to.snapshot(), before);
}

TEST(SetupRemap, WholeTextsOnlyAndNoRecursion) {
  const Json refs = object_of("A1", "B9");
  EXPECT_EQ(_remap(object_of("A1", Json::array({"A1", "A12", 1, nullptr, object_of("x", "A1")})), refs),
            object_of("A1", Json::array({"B9", "A12", 1, nullptr, object_of("x", "B9")})));
  std::string deep = std::string(100000, '[') + "\"A1\"" + std::string(100000, ']');
  Json v = _remap(Json::parse(deep), refs);  // moved in: nothing deep is copied
  const Json* at = &v;
  while (at->is_array()) at = &(*at)[0];
  EXPECT_EQ(*at, "B9");
}

}  // namespace test_setup
}  // namespace executor
