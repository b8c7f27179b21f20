// The setup file with 100 accounts and 500 strategies under a passphrase:
// one export, and one import of it into a second executor's data (one scrypt
// derivation each, the import's writes in one transaction).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "executor/accounts/account_owners.h"
#include "executor/core/util.h"
#include "executor/setup/setup.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"

namespace {

using namespace executor;

// mkdtemp writes the new directory's name over the XXXXXX in tmpl's own buffer, so each call gives
// a fresh directory. A failure ends the process.
std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_setup.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Member order matters: dir exists before the store and vault are built from its path, and owners
// is built last from the three above it.
struct Data {
  std::filesystem::path dir = temp_dir();
  Store store{(dir / "executor.db").string()};
  Vault vault{dir.string()};
  Settings settings{store};
  AccountOwners owners{store, vault, settings};
  ~Data() { std::filesystem::remove_all(dir); }
};

const std::string PASS = "a passphrase for the bench";

// The 600 inserts share one transaction, so there is one commit. Strategy i names account i % 100,
// giving each account five: acc_7 is in s7, s107, s207, s307 and s407. Credentials are sealed with
// this Data's vault, so the export must be handed the same one.
void fill(Data& d) {
  d.store.transaction([&] {
    for (int i = 0; i < 100; ++i)
      d.store.sql().x(
          "INSERT INTO accounts (account_ref, broker, label, client_code, creds, created_at) VALUES (?, 'zerodha', ?, "
          "?, ?, ?)",
          {"acc_" + std::to_string(i), "Account " + std::to_string(i), "CL" + std::to_string(i),
           d.vault.seal(object_of("api_key", "key" + std::to_string(i), "api_secret", "secret" + std::to_string(i))),
           iso()});
    for (int i = 0; i < 500; ++i)
      d.store.sql().x(
          "INSERT INTO strategies (id, name, source, settings, created_at) VALUES (?, ?, 'zentrovia', ?, ?)",
          {"s" + std::to_string(i), "Strategy " + std::to_string(i),
           dumps(object_of("accounts", Json::array({"acc_" + std::to_string(i % 100)}), "lots", 2)), iso()});
  });
}

void BM_Export(benchmark::State& state) {
  Data d;
  fill(d);
  for (auto _ : state) benchmark::DoNotOptimize(export_setup(d.store, d.owners.rows, d.vault, PASS, "bench"));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Import(benchmark::State& state) {
  Data from;
  fill(from);
  // Exported once outside the loop, so its key derivation stays out of the import's time.
  const Json file = export_setup(from.store, from.owners.rows, from.vault, PASS, "bench");
  for (auto _ : state) {
    // Every import goes into a new, empty Data; creating it, and removing its directory below, are
    // not timed.
    state.PauseTiming();
    auto to = std::make_unique<Data>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(import_setup(to->store, to->owners.rows, to->vault, file, PASS));
    state.PauseTiming();
    to.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
