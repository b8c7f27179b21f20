// The cloud wizard's routes in the real program, its AWS requests sent to
// the loopback AWS fake: who may use them, the keys proved before they are
// stored, the long actions answered at once, and the refusals that store
// and audit nothing.
#include <gtest/gtest.h>

#include "executor/core/json.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/aws_fake.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_cloud_routes {

const std::string PW = "correct horse";
const std::string KEY_ID = "AKIAIOSFODNN7EXAMPLE";
const std::string SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

struct RouteCall {
  std::string method, path;
};
// All twelve, in the route table's order.
const std::vector<RouteCall> ROUTES = {
    {"GET", "/api/cloud"},          {"POST", "/api/cloud/keys"},    {"POST", "/api/cloud/forget"},
    {"POST", "/api/cloud/create"},  {"POST", "/api/cloud/check"},   {"POST", "/api/cloud/prices"},
    {"GET", "/api/cloud/servers"},  {"POST", "/api/cloud/server"},  {"POST", "/api/cloud/restart"},
    {"POST", "/api/cloud/delete"},  {"POST", "/api/cloud/open"},    {"POST", "/api/cloud/pair"},
};

class CloudRoutes : public ::testing::Test {
 protected:
  TempDir tmp;
  TestCa ca = make_test_ca(tmp.path());
  AwsFake fake{ca, KEY_ID, SECRET};
  fs::path data = tmp.path() / "data";
  int port = free_port();
  std::string host = "127.0.0.1";
  // Where the program sends its AWS requests; the fake when empty.
  std::string aws_url;
  std::unique_ptr<ServerRun> run;

  void start(const std::string& bind = "127.0.0.1", bool first = true) {
    host = bind;
    run = std::make_unique<ServerRun>(
        std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port), "--host", bind},
        std::map<std::string, std::optional<std::string>>{
            {"EXECUTOR_AWS_URL", aws_url.empty() ? fake.origin() : aws_url}, {"SSL_CERT_FILE", ca.ca_cert.string()}});
    for (int i = 0; i < 300 && as("", "GET", "/api/auth").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (first) {
      ASSERT_EQ(as("admin", "POST", "/api/setup", Json{{"password", PW}}).status, 200) << run->output();
    }
  }
  void SetUp() override {
    fake.on("GetCallerIdentity", AwsReply::xml(read_file(fixture("cloud/get_caller_identity.xml"))));
  }
  HttpReply as(const std::string& who, const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt) {
    HttpCall c{method, path, {}, body, who.empty() ? fs::path() : tmp.path() / (who + ".jar")};
    c.host = host;
    return request(port, c);
  }
  HttpReply as(const std::string& who, const std::string& method, const std::string& path, const Json& body) {
    return as(who, method, path, std::optional<std::string>(body.dump()));
  }
  Json answer(const HttpReply& r) { return r.body.empty() ? Json() : loads(r.body); }
  std::string detail(const HttpReply& r) { return answer(r).value("detail", ""); }
  std::vector<Row> audit(const std::string& what) {
    return Store((data / "executor.db").string()).sql().q("SELECT who, detail FROM audit WHERE what = ?", {what});
  }
  Json kv(const std::string& key) { return Store((data / "executor.db").string()).kv().get(key); }
  void save_keys() {
    HttpReply r = as("admin", "POST", "/api/cloud/keys", Json{{"key_id", KEY_ID}, {"secret", SECRET}, {"region", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

TEST_F(CloudRoutes, MembersAreRefusedEverywhereAndAdminsOffLoopbackToo) {
  start();
  ASSERT_EQ(as("admin", "POST", "/api/users", Json{{"username", "mia"}, {"password", PW}, {"role", "member"}}).status,
            200);
  ASSERT_EQ(as("mia", "POST", "/api/login", Json{{"username", "mia"}, {"password", PW}}).status, 200);
  // Refused before the body is read: none is sent, and none is needed.
  auto everywhere = [&](const std::string& who, int status, const std::string& sentence) {
    for (const auto& r : ROUTES) {
      SCOPED_TRACE(who + " " + r.path);
      HttpReply a = as(who, r.method, r.path);
      EXPECT_EQ(a.status, status);
      EXPECT_EQ(detail(a), sentence);
    }
  };
  everywhere("mia", 403, "Only an admin can set up the cloud server");
  everywhere("", 401, "");
  run.reset();
  start("127.0.0.2", false);  // the same data folder, the admin made above
  ASSERT_EQ(as("admin", "POST", "/api/login", Json{{"username", "admin"}, {"password", PW}}).status, 200);
  everywhere("admin", 409, "The cloud server is set up from the Zentrovia Executor app on your computer");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudRoutes, KeysAreCheckedInOrderAndProvedBeforeTheyAreStored) {
  start();
  struct Case {
    Json body;
    std::string said;
  } refused[] = {
      {Json{{"key_id", ""}, {"secret", ""}, {"region", "eu-west-1"}}, "Pick one of the listed regions"},
      {Json{{"key_id", KEY_ID}, {"secret", " "}}, "Enter the AWS access key ID and secret access key"},
      {Json{{"key_id", "AKIAOTHERKEY00000000"}, {"secret", SECRET}},
       "AWS doesn't know this access key ID (InvalidClientTokenId: The security token included in the request is "
       "invalid.)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    HttpReply r = as("admin", "POST", "/api/cloud/keys", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), c.said);
  }
  for (const std::string body : {"[]", "\"keys\"", "{"}) {
    HttpReply r = as("admin", "POST", "/api/cloud/keys", std::optional<std::string>(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(detail(r), "The request body must be a JSON object");
  }
  EXPECT_TRUE(kv("cloud_keys").is_null());
  EXPECT_TRUE(audit("cloud_keys_saved").empty());
  EXPECT_EQ(fake.requests("GetCallerIdentity").size(), 1u);  // only the refused key reached AWS

  HttpReply ok = as("admin", "POST", "/api/cloud/keys", Json{{"key_id", " " + KEY_ID}, {"secret", SECRET}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json s = answer(ok);
  EXPECT_EQ(s["account"], "123456789012");
  EXPECT_EQ(s["has_keys"], true);
  EXPECT_EQ(s["key_id_tail"], "MPLE");
  EXPECT_EQ(s["region"], "ap-south-1");
  EXPECT_EQ(fake.requests("GetCallerIdentity").back().region, "ap-south-1");
  auto rows = audit("cloud_keys_saved");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "admin");
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()),
            (Json{{"account", "123456789012"}, {"region", ""}, {"key_tail", "MPLE"}}));
  EXPECT_FALSE(ok.body.find(SECRET) != std::string::npos);

  // AWS refusing other keys leaves these in place.
  as("admin", "POST", "/api/cloud/keys", Json{{"key_id", "AKIAOTHERKEY00000000"}, {"secret", SECRET}});
  EXPECT_EQ(answer(as("admin", "GET", "/api/cloud"))["key_id_tail"], "MPLE");

  HttpReply forgot = as("admin", "POST", "/api/cloud/forget");
  EXPECT_EQ(answer(forgot)["has_keys"], false);
  EXPECT_EQ(audit("cloud_keys_forgotten").size(), 1u);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/cloud/create"}, {"GET", "/api/cloud/servers"}, {"POST", "/api/cloud/restart"}}) {
    HttpReply r = as("admin", method, path, std::optional<std::string>("{\"size\": \"t4g.large\"}"));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(detail(r), "Enter your AWS keys first") << path;
  }
  HttpReply del = as("admin", "POST", "/api/cloud/delete", Json{{"confirm", "DELETE"}});
  EXPECT_EQ(detail(del), "Enter your AWS keys first");
}

TEST_F(CloudRoutes, RefusalsOfCreateDeleteServerAndOpenChangeNothing) {
  start();
  save_keys();
  const Json before = kv("cloud");
  struct Case {
    std::string path;
    std::optional<std::string> body;
    std::string said;
  } refused[] = {
      {"/api/cloud/create", R"({"size": "t4g.large"})", "Pick one of: t4g.micro, t4g.small"},
      {"/api/cloud/delete", R"({"confirm": "delete"})", "Type DELETE to delete the cloud server"},
      {"/api/cloud/delete", R"({"confirm": true})", "Type DELETE to delete the cloud server"},
      {"/api/cloud/delete", R"({"confirm": " DELETE"})", "Type DELETE to delete the cloud server"},
      {"/api/cloud/server", R"({"id": "i-0123", "action": "terminate"})", "The action is start, stop or reboot"},
      {"/api/cloud/open", std::nullopt, "No cloud server yet"},
      {"/api/cloud/check", std::nullopt, "No cloud server yet"},
      {"/api/cloud/pair", R"({"primary": "both"})", "primary is cloud, local or none"},
      {"/api/cloud/pair", R"({"primary": 1})", "primary is cloud, local or none"},
      {"/api/cloud/pair", R"({})", "primary is cloud, local or none"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + " " + c.body.value_or(""));
    HttpReply r = as("admin", "POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), c.said);
  }
  HttpReply r = as("admin", "POST", "/api/cloud/pair", Json{{"primary", "none"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Set up the cloud server first, and wait until it is ready");
  EXPECT_EQ(kv("cloud")["status"], before["status"]);
  const Json audits = Store((data / "executor.db").string()).sql().q("SELECT what FROM audit WHERE what LIKE 'cloud%'");
  EXPECT_EQ(audits, Json::parse(R"([{"what": "cloud_keys_saved"}])"));
  EXPECT_TRUE(fake.requests("TerminateInstances").empty());
}

TEST_F(CloudRoutes, CreateAndDeleteAnswerAtOnceAndRunInTheBackground) {
  start();
  save_keys();
  HttpReply made = as("admin", "POST", "/api/cloud/create");  // no body: the default size
  ASSERT_EQ(made.status, 200) << made.body;
  Json s = answer(made);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["size"], "t4g.micro");
  ASSERT_EQ(audit("cloud_create").size(), 1u);
  EXPECT_EQ(loads(audit("cloud_create")[0]["detail"].get<std::string>()), (Json{{"region", "ap-south-1"}}));

  HttpReply busy = as("admin", "POST", "/api/cloud/create", Json{{"size", "t4g.small"}});
  // Accepted only when the first creation had already ended; else refused.
  if (busy.status != 200) {
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(detail(busy), "The cloud server is busy with the last request; wait for it to finish");
    EXPECT_EQ(kv("cloud")["size"], "t4g.small");  // recorded all the same
  }
  s = answer(as("admin", "GET", "/api/cloud"));
  ASSERT_TRUE(s["steps"].is_array()) << s.dump();
  EXPECT_EQ(s["steps"][0]["text"], "Checking your AWS keys");
  for (int i = 0; i < 100 && answer(as("admin", "GET", "/api/cloud"))["running"] == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  HttpReply del = as("admin", "POST", "/api/cloud/delete", Json{{"confirm", "DELETE"}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(answer(del)["running"], true);
  EXPECT_EQ(audit("cloud_delete").size(), 1u);
}

// AWS out of reach (its address a closed loopback port): each route that
// calls it refuses, or records, in one sentence naming AWS and the host the
// call was for, with that sentence among the notices; never an internal
// error.
TEST_F(CloudRoutes, AwsOutOfReachIsASentenceNamingTheHostWithANoticeOnEveryRoute) {
  start();
  save_keys();
  run.reset();
  aws_url = "https://127.0.0.1:" + std::to_string(free_port());
  start("127.0.0.1", false);
  auto unreached = [](const std::string& host) {
    return "Couldn't reach AWS (" + host + "): check this computer's internet connection, then try again.";
  };
  auto noticed = [&](const std::string& text) {
    for (const Json& n : kv("notices"))
      if (n.value("text", "") == text) return true;
    return false;
  };
  auto wait_idle = [&] {
    for (int i = 0; i < 200 && answer(as("admin", "GET", "/api/cloud"))["running"] == true; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  struct Refusal {
    const char *method, *path;
    Json body;
    std::string host;
  };
  const Refusal refusals[] = {
      {"POST", "/api/cloud/keys", Json{{"key_id", KEY_ID}, {"secret", SECRET}, {"region", ""}},
       "sts.ap-south-1.amazonaws.com"},
      {"GET", "/api/cloud/servers", nullptr, "ec2.ap-south-1.amazonaws.com"},
  };
  for (const Refusal& c : refusals) {
    HttpReply r = c.body.is_null() ? as("admin", c.method, c.path) : as("admin", c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_EQ(detail(r), unreached(c.host)) << c.path;
    EXPECT_TRUE(noticed(unreached(c.host))) << c.path << " " << kv("notices").dump();
  }
  // Prices fall back to the estimate and say why.
  HttpReply prices = as("admin", "POST", "/api/cloud/prices", Json{{"force", true}});
  ASSERT_EQ(prices.status, 200) << prices.body;
  EXPECT_EQ(answer(prices)["source"], "estimate");
  const std::string pricing = unreached("api.pricing.us-east-1.amazonaws.com");
  EXPECT_EQ(answer(prices)["error"], pricing);
  EXPECT_TRUE(noticed(pricing));
  // The long actions answer at once and record the sentence as they stop.
  for (const auto& [path, body] :
       {std::pair{"/api/cloud/create", Json::object()}, std::pair{"/api/cloud/delete", Json{{"confirm", "DELETE"}}}}) {
    HttpReply r = as("admin", "POST", path, body);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    wait_idle();
    const Json st = answer(as("admin", "GET", "/api/cloud"));
    EXPECT_EQ(st["status"], "failed") << path << " " << st.dump();
    EXPECT_TRUE(st["error"].get<std::string>().starts_with("Couldn't reach AWS (")) << path << " " << st.dump();
    EXPECT_TRUE(noticed(st["error"].get<std::string>())) << path;
  }
}

}  // namespace test_cloud_routes
}  // namespace executor::test
