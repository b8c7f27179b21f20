// Sign-in sessions, the name and password rules and the failure limit, on
// their own with simulated time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "executor/api/auth.h"
#include "executor/net/http_error.h"
#include "executor/server/sessions/sessions.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_sessions {

struct VirtualClock {
  double now = 1'000'000;
  TimeSource source() {
    return [this] { return now; };
  }
};

class SessionsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Store store{(tmp.path() / "executor.db").string()};
  VirtualClock clock;
  Sessions sessions{store, clock.source()};

  double expires(const std::string& tok) {
    return store.sql().one("SELECT expires FROM sessions WHERE token_hash = ?", {Sessions::_h(tok)})->at("expires");
  }
};

TEST_F(SessionsTest, OnlyTheTokensHashIsStored) {
  const std::string tok = sessions.new_("alice");
  EXPECT_EQ(tok.size(), 43u);
  auto rows = store.sql().q("SELECT token_hash, user FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["token_hash"], sha256_hex(tok));
  EXPECT_EQ(sessions.user(tok), "alice");
  EXPECT_EQ(sessions.user(rows[0]["token_hash"].get<std::string>()), "");  // the hash itself signs nobody in
  EXPECT_EQ(sessions.user(""), "");
}

TEST_F(SessionsTest, ExpiryIsWrittenAtMostOnceInFiveMinutesAndEndsAtTwelveHoursOfDisuse) {
  const std::string tok = sessions.new_("alice");
  const double start = clock.now;
  clock.now = start + 200;
  EXPECT_EQ(sessions.user(tok), "alice");
  EXPECT_DOUBLE_EQ(expires(tok), start + SESSION_S);
  clock.now = start + 301;
  EXPECT_EQ(sessions.user(tok), "alice");
  EXPECT_DOUBLE_EQ(expires(tok), start + 301 + SESSION_S);
  clock.now = expires(tok);  // the very moment of its end no longer counts
  EXPECT_EQ(sessions.user(tok), "");
}

TEST_F(SessionsTest, EndUserKeepsOnlyTheGivenSessionAndStartDropsEndedOnes) {
  const std::string a = sessions.new_("alice"), b = sessions.new_("alice"), c = sessions.new_("bob");
  sessions.end_user("alice", a);
  EXPECT_EQ(sessions.user(a), "alice");
  EXPECT_EQ(sessions.user(b), "");
  EXPECT_EQ(sessions.user(c), "bob");
  sessions.end_user("alice");
  EXPECT_EQ(sessions.user(a), "");

  clock.now += SESSION_S + 1;
  Sessions restarted(store, clock.source());
  EXPECT_EQ(store.sql().q("SELECT * FROM sessions").size(), 0u);
}

// A check reads the rows again after any change of the table: one made
// around Sessions, one of another connection, and a rolled-back one.
TEST_F(SessionsTest, ACheckSeesEveryChangeOfTheSessionRowsSinceTheLastCheck) {
  const std::string tok = sessions.new_("alice");
  EXPECT_EQ(sessions.user(tok), "alice");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE sessions SET user='bob'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(sessions.user(tok), "bob");
  store.sql().x("DELETE FROM sessions");
  EXPECT_EQ(sessions.user(tok), "");

  EXPECT_THROW(store.transaction([&] {
    store.sql().x("INSERT INTO sessions (token_hash, user, expires, created) VALUES (?, 'carol', ?, '')",
                  {Sessions::_h(tok), clock.now + 100});
    EXPECT_EQ(sessions.user(tok), "carol");
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  EXPECT_EQ(sessions.user(tok), "");
}

TEST(PasswordHash, IsPbkdf2Sha256WithTheRawSaltBytes) {
  // RFC 7914's PBKDF2-HMAC-SHA256 vector uses other rounds; this one is
  // checked against openssl kdf with 200000 rounds.
  const std::string salt("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  CommandResult r = sh(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:correct-horse -kdfopt "
      "hexsalt:000102030405060708090a0b0c0d0e0f -kdfopt iter:200000 PBKDF2 | tr -d ':\\n' | tr A-F a-f");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(_pw_hash("correct-horse", salt), r.output);
}

TEST(NameRule, UnicodeLettersAndNumeralsTrimmedAndLowerCased) {
  struct Case {
    Json given;
    std::optional<std::string> stored;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {" Alice.B ", "alice.b"},
      {"ÉLODIE", "élodie"},
      {"名前", "名前"},
      {"x٣", "x٣"},           // Arabic-Indic digit three
      {"ⅻ_-9", "ⅻ_-9"},       // a Roman numeral has a numeric value
      {"ΣΟΦΙΑ", "σοφια"},
      {"a", std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {std::string(32, 'a'), std::string(32, 'a')},
      {"a b", std::nullopt},
      {"ab$", std::nullopt},
      {"ab\xff", std::nullopt},  // not UTF-8
      {5, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (c.stored) {
      EXPECT_EQ(_check_name(&c.given), *c.stored);
    } else {
      try {
        _check_name(&c.given);
        ADD_FAILURE() << "accepted";
      } catch (const net::HttpError& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.detail(), "Use 2-32 letters, digits, dot, dash or underscore for the user name");
      }
    }
  }
}

TEST(PasswordRule, CountsCharactersNotBytes) {
  EXPECT_THROW(_check_pw("ééééééééé"), net::HttpError);  // 9 characters, 18 bytes
  EXPECT_THROW(_check_pw("123456789"), net::HttpError);
  EXPECT_NO_THROW(_check_pw("          "));
  EXPECT_NO_THROW(_check_pw("éééééééééé"));
}

TEST(SignInFailuresTest, FiveFailuresOrRunningChecksBlockANameAtAnAddressForFiveMinutes) {
  VirtualClock clock;
  SignInFailures fails(clock.source());
  auto blocked = [&](const std::string& addr, const std::string& user) {
    try {
      auto attempt = fails.begin(addr, user);
      return false;
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 429);
      EXPECT_EQ(e.detail(), "This user is locked for 5 minutes after 5 failed sign-ins");
      return true;
    }
  };
  for (int i = 0; i < 5; ++i) fails.begin("1.2.3.4", "admin")->failed();
  EXPECT_TRUE(blocked("1.2.3.4", "admin"));
  EXPECT_FALSE(blocked("1.2.3.4", "member1"));  // another name at the same address
  EXPECT_FALSE(blocked("5.6.7.8", "admin"));    // the same name elsewhere
  clock.now += FAIL_WINDOW_S;
  EXPECT_FALSE(blocked("1.2.3.4", "admin"));

  // Checks still hashing count too: a burst starts no more than five.
  std::vector<std::unique_ptr<SignInFailures::Attempt>> running;
  for (int i = 0; i < 5; ++i) running.push_back(fails.begin("9.9.9.9", "admin"));
  EXPECT_TRUE(blocked("9.9.9.9", "admin"));
  running.pop_back();  // one succeeded
  EXPECT_FALSE(blocked("9.9.9.9", "admin"));
}

// Names tried one after another from one address meet the address's own,
// looser limit, failures and running checks together.
TEST(SignInFailuresTest, ManyNamesFromOneAddressMeetTheAddressLimit) {
  VirtualClock clock;
  SignInFailures fails(clock.source());
  for (int i = 0; i < MAX_ADDRESS_FAILS - 1; ++i) fails.begin("1.2.3.4", "user" + std::to_string(i))->failed();
  auto last = fails.begin("1.2.3.4", "someone");  // the limit's last, still running
  // Not this user's lock: the sentence says that the address is held back.
  try {
    auto let = fails.begin("1.2.3.4", "admin");
    ADD_FAILURE() << "let through";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.detail(), "Too many failed sign-ins from this computer: wait 5 minutes");
  }
  EXPECT_NO_THROW(fails.begin("5.6.7.8", "admin"));
  last.reset();
  EXPECT_NO_THROW(fails.begin("1.2.3.4", "admin"));
  clock.now += FAIL_WINDOW_S;
  for (int i = 0; i < MAX_ADDRESS_FAILS - 1; ++i)
    EXPECT_NO_THROW(fails.begin("1.2.3.4", "admin" + std::to_string(i))->failed());
}

// Names tried once from many addresses over many windows keep no keys past
// their window.
TEST(SignInFailuresTest, FailuresPastTheirWindowAreLetGo) {
  VirtualClock clock;
  SignInFailures fails(clock.source());
  for (int window = 0; window < 20; ++window) {
    for (int i = 0; i < 200; ++i)
      fails.begin("10.0." + std::to_string(window) + "." + std::to_string(i % 50), "name" + std::to_string(i))->failed();
    clock.now += FAIL_WINDOW_S + 1;
  }
  EXPECT_LT(fails.tracked(), 1000u);
}

}  // namespace
}  // namespace executor::test
