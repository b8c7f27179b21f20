/*
 * Gives tests direct SQL access to the accounts table, with credentials and session sealed by the
 * vault that the owners use as well. The seed runs on the folder before the store opens its
 * database there. On destruction the client's stop is run to its end while the loop still exists.
 */
#include "tests/support/accounts_env.h"

#include "executor/core/util.h"
#include "executor/store/sql/sql.h"

namespace executor::test {

namespace {

// Called while `store` is being built, so `dir` has to be declared before it. An empty `seed` is
// skipped.
std::string seeded(const TempDir& dir, const Seed& seed) {
  if (seed) seed(dir.path());
  return (dir.path() / "executor.db").string();
}

}  // namespace

std::optional<Json> stored_row(Store& store, const std::string& ref) {
  return store.sql().one("SELECT * FROM accounts WHERE account_ref=?", {ref});
}

AccountsEnv::AccountsEnv(const std::string& ca_file, const Seed& seed)
    : store(seeded(dir, seed)), vault(dir.str()), parts(store, owners, io.get_executor(), ca_file) {}

AccountsEnv::~AccountsEnv() {
  // Background work (it may be waiting on the blocking pool) ends before
  // the accounts and the loop go away.
  test::run(io, client.stop());
}

void AccountsEnv::add(const std::string& ref, const std::string& broker, const Json& creds, const Json& session,
                      const Json& extra) {
  // An empty session leaves both `session` and `session_day` null; otherwise the day is the first
  // ten characters of `iso()`.
  Json row = {{"account_ref", ref},
              {"broker", broker},
              {"label", ref},
              {"client_code", ""},
              {"multiplier", 1.0},
              {"enabled", 1},
              {"mode", broker == "paper" ? "paper" : "live"},
              {"creds", vault.seal(creds)},
              {"session", session.empty() ? Json() : Json(vault.seal(session))},
              {"session_day", session.empty() ? Json() : Json(iso().substr(0, 10))},
              {"kill", 0},
              {"risk", "{}"},
              {"draft", 0},
              {"profile", nullptr},
              {"created_at", iso()}};
  // Applied last so that `extra` wins. Its values go in as given: a `creds` or `session` passed
  // here is not sealed.
  for (const auto& [k, v] : extra.items()) row[k] = v;
  store.sql().upsert("accounts", row, "account_ref");
}

Json AccountsEnv::creds(const std::string& ref) {
  auto row = store.sql().one("SELECT creds FROM accounts WHERE account_ref=?", {ref});
  return row ? vault.open((*row)["creds"].is_string() ? std::optional((*row)["creds"].get<std::string>()) : std::nullopt)
             : Json::object();
}

Json AccountsEnv::session(const std::string& ref) {
  auto row = store.sql().one("SELECT session FROM accounts WHERE account_ref=?", {ref});
  // A missing row and a null session both read as an empty object.
  return row && (*row)["session"].is_string() ? vault.open((*row)["session"].get<std::string>()) : Json::object();
}

}  // namespace executor::test
