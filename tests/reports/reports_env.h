// The reporter over the real engine, accounts and paper exchange, with the
// signal-service link connected to the stand-in service on loopback: what
// the service received is read back from it, split frames joined.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "executor/reports/reporter.h"
#include "executor/sources/signal_source.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/recording_engine.h"
#include "tests/support/signal_service.h"

namespace executor::test {

struct ReportsEnv {
  SignalService service;
  TempDir broker_dir;
  FakeBroker broker{broker_dir.path()};
  EngineEnv e{broker.ca_file().string()};
  RecordingEngine alerts{e.store, e.keyring};
  SignalSource link{alerts, {e.acc_env.rows, e.acc_env.roles}, e.store, e.settings, e.acc_env.vault, e.clock, e.keyring,
                    LinkOptions{service.ca.ca_cert.string()}};
  double mono = 1000;
  reports::Reporter reporter{
      e.engine,
      e.store,
      e.settings,
      e.acc_env.report_accounts,
      link,
      e.acc_env.io.get_executor(),
      reports::ReportTiming{[](double) { return net::sleep_for(0.001); }, [this] { return mono; }}};
  ServiceControl control{e.acc_env.io, service};
  net::Task link_task;

  ReportsEnv() {
    e.broker_origin = broker.origin();
    e.store.sql().x("PRAGMA synchronous=OFF");
    e.set(Json{{"sources",
                {{"zentrovia",
                  {{"enabled", true},
                   {"address", service.address()},
                   {"keys", Json::array({{{"key", "k1"}, {"client", "U1"}, {"label", "One"}}})}}}}}});
    e.store.kv().put("src_secret:zentrovia:k1", e.acc_env.vault.seal(Json{{"secret", "secret-one"}}));
    ctl("POST", "/ctl/setup", {{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  }
  ~ReportsEnv() {
    if (link_task.valid()) {
      link_task.cancel();
      e.run(link_task.wait());
    }
    e.run(link.stop_tasks());
    e.run(reporter.stop());
  }

  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    return control.ctl(method, path, body);
  }
  // Report frames as the service put them together.
  Json reports() { return ctl("GET", "/ctl/reports"); }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& f : reports())
      if (f.value("type", "") == type) out.push_back(f);
    return out;
  }
  void until(const std::function<bool()>& ready, const std::string& what) { control.until(ready, what); }
  // Connects the link; its going live starts the forced cycle.
  void go_live() {
    link_task = net::spawn(e.acc_env.io.get_executor(), link.run());
    until([&] { return link.state() == "live"; }, "the link");
  }
  void webhook() {
    e.set(Json{{"sources", {{"zentrovia", {{"delivery", "webhook"}}}}}});
  }
  // A live account on the fake broker, logged in today.
  void add_live(const std::string& ref, const std::string& broker_name = "testbroker") {
    install_test_driver(broker_name, "Test broker", broker.origin());
    add_logged_in(ref, broker_name);
  }
  // A live account logged in today on a driver the test installed.
  void add_logged_in(const std::string& ref, const std::string& broker_name) {
    e.acc_env.add(ref, broker_name, Json::object(),
                  Json{{"access_token", "t1"}, {"_at", "2026-03-02T09:15:00.000+05:30"}},
                  Json{{"session_day", "2026-03-02"}, {"label", ref}});
  }
  AccountRow account_row(const std::string& ref) { return *e.acc_env.rows.get(ref); }
  std::vector<Row> traffic(const std::string& kind) {
    return e.store.sql().q("SELECT * FROM traffic WHERE kind=? ORDER BY id", {kind});
  }
  // A fill row of today (the engine's clock).
  void add_fill(const std::string& order_ref, const std::string& acct, const std::string& inst_key,
                const std::string& side, std::int64_t qty, const std::string& price, const std::string& ts = "") {
    const std::string at = ts.empty() ? e.engine.stamp() : ts;
    e.store.sql().x(
        "INSERT INTO fills(ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        {at, at.substr(0, 10), order_ref, "s1", acct, inst_key, side, qty, price});
  }
};

}  // namespace executor::test
