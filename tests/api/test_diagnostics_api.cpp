// The diagnostics routes as the browser reaches them: the web application
// of a real Core on the HTTP server over loopback, driven with curl.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/diagnostics/diagnostics.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_diagnostics_api {

const std::string PW = "correct horse";

// Members are built in declaration order and destroyed in reverse: the environment is set before
// Core is constructed, and the app goes away before the core and the io_context it refers to.
// Moving a member changes both orders.
class DiagnosticsRoutes : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", ""); }
  } env;
  TempDir dir;
  boost::asio::io_context io;
  Core core{io.get_executor(), dir.str()};
  AppServer app{io, core, dir.path() / "admin.jar", PW};

  // A fatal failure here keeps the test body from running, so no test mistakes a failed sign-up
  // for a route's own answer.
  void SetUp() override { ASSERT_TRUE(app.signed_up); }
  HttpReply send(HttpCall c) { return app.send(std::move(c)); }
  HttpReply as_admin(const std::string& method, const std::string& path) { return app.as_admin(method, path); }
  // COUNT without GROUP BY yields a row even when nothing matches, so the result can be
  // dereferenced at zero.
  int64_t audit_rows() {
    return core.store().sql()
        .one("SELECT COUNT(*) n FROM audit WHERE what='diagnostics_send' AND who='ui:admin'")
        ->at("n")
        .get<int64_t>();
  }
};

// The fixture has already signed up, but these calls name no cookie jar, so the 401 comes from the
// missing session and not from an executor without a password.
TEST_F(DiagnosticsRoutes, NeedASignIn) {
  EXPECT_EQ(send(HttpCall{"GET", "/api/diagnostics"}).status, 401);
  EXPECT_EQ(send(HttpCall{"POST", "/api/diagnostics/send", {}, std::string("{}")}).status, 401);
}

TEST_F(DiagnosticsRoutes, PreviewShowsTheFrameAndMarksNothing) {
  core.diagnostics().record("engine:tick:5", Diagnostics::Level::error, "executor.engine", "tick failed");
  const HttpReply r = as_admin("GET", "/api/diagnostics");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = loads(r.body);
  EXPECT_EQ(d["on"], false);
  EXPECT_EQ(d["sent"], Json::object());
  EXPECT_EQ(d["frame"]["why"], "preview");
  EXPECT_EQ(d["frame"]["error_places"], 1);
  EXPECT_EQ(d["frame"]["errors"][0]["where"], "engine:tick:5");
  // Reading the preview must leave nothing waiting to be sent.
  EXPECT_FALSE(core.diagnostics().pending());
}

// The audit count is cumulative: 1 after the first refusal, 2 after the second. Only the second
// leaves a send pending.
TEST_F(DiagnosticsRoutes, RefusalsAre409WithTheirSentenceAndTheAuditRowStays) {
  HttpReply r = as_admin("POST", "/api/diagnostics/send");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(loads(r.body)["detail"], "Diagnostics are switched off (Settings > Signal sources > Zentrovia).");
  EXPECT_EQ(audit_rows(), 1);
  EXPECT_FALSE(core.diagnostics().pending());

  // Changed on the core directly, not through a route; the source is now enabled but has no
  // connection, which selects the other refusal.
  core.settings().update(Json{{"sources", {{"zentrovia", {{"enabled", true}}}}}});
  r = as_admin("POST", "/api/diagnostics/send");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(loads(r.body)["detail"], "Not connected to Zentrovia right now; they go as soon as it connects.");
  EXPECT_EQ(audit_rows(), 2);
  // Fatal because the next line dereferences the pending value.
  ASSERT_TRUE(core.diagnostics().pending());
  EXPECT_EQ((*core.diagnostics().pending())["why"], "manual");
}

}  // namespace test_diagnostics_api
}  // namespace executor::test
