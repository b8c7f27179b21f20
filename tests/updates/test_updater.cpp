// The updater against nginx serving signed manifests and artifacts: staging,
// refusals that replace nothing, one check at a time, safe unpacking, the
// install gates and hand-over, and the loop on injected clocks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executor/core/release.h"
#include "executor/core/version.h"
#include "executor/net/loop.h"
#include "executor/updates/unpack.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_updater {

// A release newer than anything this build calls itself.
const std::string NEXT = "99.0.0";

std::string key_pem() { return read_file(fixture("release/test_release_key.pem")); }

struct Rig {
  TempDir data;
  TempDir web_dir;
  Nginx web{web_dir.path(), NginxConfig{}};
  boost::asio::io_context io;
  Store store{(data.path() / "executor.db").string()};
  Settings settings{store};
  std::vector<std::string> notices;
  std::set<std::string> working;
  double mono_now = 1000;
  DateTime wall = DateTime::from_local(2026, 12, 19, 10, 0);  // a Saturday: inside the window
  std::vector<double> slept;
  Updater up{settings, store, io.get_executor(), [this] { return !working.empty(); },
             [this](const std::string& level, const std::string& text) { notices.push_back(level + ": " + text); },
             data.str()};
  ScopedEnv env;

  Rig() {
    fs::create_directories(web.www() / "rel");
    settings.update(Json{{"updates", {{"url", web.url("/rel/manifest.json")}}}});
    up.set_mono([this] { return mono_now; });
    up.now = [this] { return wall; };
    up.sleep = [this](double s) -> boost::asio::awaitable<void> {
      slept.push_back(s);
      co_return;
    };
    env.set("EXECUTOR_UPDATE_KIND", "bundle").set("EXECUTOR_REQ_SHA", std::nullopt).set("EXECUTOR_COMPILED", std::nullopt);
  }

  fs::path rel() const { return web.www() / "rel"; }
  // A bundle whose package holds the entry file, and its digest.
  std::string bundle(const std::string& name, const std::string& extra_tar_args = "") {
    TempDir src;
    fs::create_directories(src.path() / "executor");
    write_file(src.path() / "executor" / std::string(BUNDLE_ENTRY), "#!/bin/sh\n");
    CommandResult r = sh("tar -czf " + (rel() / name).string() + " -C " + src.str() + " executor " + extra_tar_args);
    EXPECT_EQ(r.status, 0) << r.output;
    return sha256_file((rel() / name).string());
  }
  void publish(const Json& manifest, bool sign = true) {
    const std::string body = dumps(manifest);
    write_file(rel() / "manifest.json", body);
    write_file(rel() / "manifest.sig", sign ? sign_manifest(body, key_pem()) + "\n" : "AAAA\n");
  }
  Json manifest(const Json& artifacts, const std::string& version = NEXT) {
    return Json{{"app", "executor"}, {"version", version}, {"artifacts", artifacts}, {"notes", "fixes"}};
  }
  int fetched(const std::string& uri) {
    int n = 0;
    for (const AccessEntry& e : web.requests()) n += e.uri == uri;
    return n;
  }
};

std::string platform_bundle() { return "bundle-" + platform_tag(); }

TEST(Updater, StagesABundleEndToEndAndClearsOlderDownloads) {
  Rig r;
  write_file(r.data.path() / "updates" / "bundle-0.0.1.tgz", "old");
  const std::string sha = r.bundle("b.tgz");
  r.publish(r.manifest({{platform_bundle(), {{"url", "b.tgz"}, {"sha256", sha}}}}));
  Json st = run(r.io, r.up.check());
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_EQ(st["available"]["version"], NEXT);
  EXPECT_EQ(r.up.status()["newest"], NEXT);
  ASSERT_TRUE(st["staged"].is_object());
  EXPECT_EQ(st["staged"]["kind"], "bundle");
  EXPECT_EQ(st["staged"]["sha256"], sha);
  const fs::path unpacked = st["staged"]["path"].get<std::string>();
  EXPECT_EQ(unpacked, fs::path(r.up.app_dir()) / NEXT);
  EXPECT_TRUE(fs::is_regular_file(unpacked / "executor" / std::string(BUNDLE_ENTRY)));
  EXPECT_FALSE(fs::exists(r.data.path() / "updates" / "bundle-0.0.1.tgz"));
  EXPECT_TRUE(fs::exists(r.data.path() / "updates" / ("bundle-" + NEXT + ".tgz")));
  EXPECT_EQ(r.up.state(), st);
  // Already staged: no second download.
  run(r.io, r.up.check());
  EXPECT_EQ(r.fetched("/rel/b.tgz"), 1);
}

TEST(Updater, TamperedReleasesReplaceNothing) {
  Rig r;
  const std::string sha = r.bundle("b.tgz");
  r.publish(r.manifest({{platform_bundle(), {{"url", "b.tgz"}, {"sha256", sha}}}}));
  run(r.io, r.up.check());
  const Json staged = r.up.state()["staged"];

  // A package changed after signing.
  r.bundle("c.tgz", "--mtime=2001-01-01");
  r.publish(r.manifest({{platform_bundle(), {{"url", "c.tgz"}, {"sha256", sha}}}}, "99.0.1"));
  Json st = run(r.io, r.up.check());
  EXPECT_EQ(st["error"], "the download of 99.0.1 doesn't match the signed release; discarded");
  EXPECT_EQ(st["staged"], staged);
  EXPECT_FALSE(fs::exists(r.data.path() / "updates" / "bundle-99.0.1.tgz"));
  EXPECT_FALSE(fs::exists(r.data.path() / "updates" / "bundle-99.0.1.tgz.part"));

  // A manifest with one byte changed: retried once after RETRY_S, then refused
  // without fetching any artifact.
  const std::string body = dumps(r.manifest({{platform_bundle(), {{"url", "d.tgz"}, {"sha256", sha}}}}, "99.0.2"));
  write_file(r.rel() / "manifest.sig", sign_manifest(body, key_pem()));
  std::string changed = body;
  changed[changed.find("fixes")] = 'F';
  write_file(r.rel() / "manifest.json", changed);
  r.slept.clear();
  st = run(r.io, r.up.check());
  EXPECT_EQ(st["error"], "the release is not signed by the release key; ignored");
  EXPECT_EQ(r.slept, std::vector<double>{RETRY_S});
  EXPECT_EQ(r.fetched("/rel/manifest.sig"), 4);
  EXPECT_EQ(r.fetched("/rel/d.tgz"), 0);
  EXPECT_EQ(st["staged"], staged);
}

TEST(Updater, CheckFailuresAreRecordedAsSentences) {
  Rig r;
  struct Case {
    std::function<void(Rig&)> arrange;
    std::string starts;
  } cases[] = {
      {[](Rig& x) { x.publish(x.manifest({}, NEXT)); fs::remove(x.rel() / "manifest.sig"); },
       "HTTP 404"},
      {[](Rig& x) { x.publish(x.manifest({{"windows-setup", {{"url", "s.exe"}, {"sha256", "00"}}}})); },
       "release " + NEXT + " has nothing for this install (bundle, " + platform_tag() + ")"},
      {[](Rig& x) { x.publish(x.manifest({{platform_bundle(), {{"url", "b.tgz"}}}})); },
       "the release's bundle entry has no url or sha256"},
      {[](Rig& x) { x.publish(x.manifest({}, "../../etc")); },
       "the release manifest is not for this app"},
      // Read whole before its signature proves it: bounded well below memory.
      {[](Rig& x) {
         Json m = x.manifest({});
         m["notes"] = std::string(2u << 20, 'n');
         x.publish(m);
       },
       "BodyTooLarge: The reply's body is larger than the 1 MiB this call takes."},
  };
  for (Case& c : cases) {
    c.arrange(r);
    Json st = run(r.io, r.up.check());
    EXPECT_TRUE(st["error"].get<std::string>().starts_with(c.starts)) << st["error"];
    EXPECT_LE(st["error"].get<std::string>().size(), 300u);
    EXPECT_TRUE(st["staged"].is_null());
  }
}

TEST(Updater, TwoChecksAtOnceDownloadOnce) {
  Rig r;
  const std::string sha = r.bundle("b.tgz");
  r.publish(r.manifest({{platform_bundle(), {{"url", "b.tgz"}, {"sha256", sha}}}}));
  auto one = [&]() -> boost::asio::awaitable<void> { co_await r.up.check(); };
  auto both = [&]() -> boost::asio::awaitable<void> {
    net::TaskGroup g(r.io.get_executor());
    g.spawn(one());
    g.spawn(one());
    co_await g.join();
  };
  run(r.io, both());
  EXPECT_EQ(r.fetched("/rel/b.tgz"), 1);
  EXPECT_EQ(r.up.state()["staged"]["version"], NEXT);
}

TEST(Updater, BundleNeedingANewImageIsNotStaged) {
  Rig r;
  r.env.set("EXECUTOR_REQ_SHA", "aa");
  const std::string sha = r.bundle("b.tgz");
  r.publish(r.manifest({{"bundle", {{"url", "b.tgz"}, {"sha256", sha}, {"requirements_sha256", "bb"}}}}));
  Json st = run(r.io, r.up.check());
  EXPECT_TRUE(st["staged"].is_null());
  EXPECT_EQ(st["needs_image"], NEXT);
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_TRUE(r.notices[0].starts_with("warn: Executor " + NEXT + " needs a new Docker image (")) << r.notices[0];
}

TEST(Updater, UnpackRefusesMembersThatLeaveTheFolder) {
  Rig r;
  TempDir src;
  write_file(src.path() / "f", "x");
  ::symlink("/etc/passwd", (src.path() / "out").c_str());
  ::symlink("../../x", (src.path() / "up").c_str());
  ::symlink("..", (src.path() / "parent").c_str());
  // Each link inside on its own, the first leading out through the second.
  fs::create_directories(src.path() / "s");
  ::symlink("s/m/..", (src.path() / "l").c_str());
  ::symlink("..", (src.path() / "s" / "m").c_str());
  ::mkfifo((src.path() / "pipe").c_str(), 0644);
  const fs::path a = r.data.path() / "a.tgz";
  struct Case {
    std::string tar_args;
    std::string error_has;
  } cases[] = {
      {"-P --transform 's,^f,../f,' f", "leads outside"},
      {"-P --transform 's,^f,/../../f,' f", "leads outside"},
      {"out", "links outside"},
      {"up", "links outside"},
      // A link named as a folder still sits in the folder above its name.
      {"--transform 's,^parent$,parent/,' parent", "links outside"},
      {"l s", "links outside"},
      {"pipe", "device or pipe"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sh("tar -czf " + a.string() + " -C " + src.str() + " " + c.tar_args).status, 0) << c.tar_args;
    fs::remove_all(r.data.path() / "into");
    fs::create_directories(r.data.path() / "into");
    try {
      extract_tgz(a.string(), r.data.path() / "into");
      ADD_FAILURE() << c.tar_args << " was extracted";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_has), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(r.data.path() / "f"));
  }
  // A cut archive fails; set-id and group write bits never land.
  ::chmod((src.path() / "f").c_str(), 04777);
  ASSERT_EQ(sh("tar -czf " + a.string() + " -C " + src.str() + " f").status, 0);
  fs::remove_all(r.data.path() / "into");
  fs::create_directories(r.data.path() / "into");
  extract_tgz(a.string(), r.data.path() / "into");
  struct stat sb {};
  ASSERT_EQ(::stat((r.data.path() / "into" / "f").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  std::string cut = read_file(a);
  write_file(a, cut.substr(0, cut.size() / 2));
  EXPECT_THROW(extract_tgz(a.string(), r.data.path() / "into"), ArchiveError);
  // A bundle without its package leaves no temporary folder.
  ASSERT_EQ(sh("tar -czf " + a.string() + " -C " + src.str() + " f").status, 0);
  EXPECT_THROW(r.up._unpack(a.string(), "9.9.9"), ReleaseError);
  EXPECT_FALSE(fs::exists(fs::path(r.up.app_dir()) / "9.9.9.tmp"));
}

// A download past the size its entry declares (here a file without end, for
// all the updater can tell), a declared size past the most any artifact may
// have, and a bundle refused while unpacking: each a recorded failure that
// leaves nothing behind, neither the part file nor a half-unpacked folder.
TEST(Updater, RefusedDownloadsLeaveNothingOnDisk) {
  Rig r;
  // Sparse: eight gigabytes to nginx, no room on the disk.
  { std::ofstream(r.rel() / "endless.tgz"); }
  fs::resize_file(r.rel() / "endless.tgz", 8ull << 30);
  TempDir src;
  ::mkfifo((src.path() / "pipe").c_str(), 0644);
  ASSERT_EQ(sh("tar -czf " + (r.rel() / "pipe.tgz").string() + " -C " + src.str() + " pipe").status, 0);
  const std::string pipe_sha = sha256_file((r.rel() / "pipe.tgz").string());
  struct Case {
    const char* name;
    Json entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"past its declared size",
       {{"url", "endless.tgz"}, {"sha256", std::string(64, '0')}, {"size", 1u << 20}},
       "BodyTooLarge: The reply's body is larger than the 1 MiB this call takes."},
      {"a declared size past the most",
       {{"url", "endless.tgz"}, {"sha256", std::string(64, '0')}, {"size", ARTIFACT_MAX_BYTES + 1}},
       "the release's artifact declares a size that is not a whole number up to 1024 MiB"},
      {"a declared size that is no number",
       {{"url", "endless.tgz"}, {"sha256", std::string(64, '0')}, {"size", "1"}},
       "the release's artifact declares a size that is not a whole number up to 1024 MiB"},
      {"a bundle that does not unpack",
       {{"url", "pipe.tgz"}, {"sha256", pipe_sha}},
       "bundle member pipe is a device or pipe"},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = "99.1." + std::to_string(version++);
    r.publish(r.manifest({{platform_bundle(), c.entry}}, v));
    Json st = run(r.io, r.up.check());
    EXPECT_EQ(st["error"], c.error);
    EXPECT_TRUE(st["staged"].is_null());
    for (const auto& entry : fs::directory_iterator(r.data.path() / "updates")) ADD_FAILURE() << entry.path();
    EXPECT_FALSE(fs::exists(fs::path(r.up.app_dir()) / (v + ".tmp")));
    EXPECT_FALSE(fs::exists(fs::path(r.up.app_dir()) / v));
  }
  // Only the first was fetched of the three that name the endless file; a
  // size past the most is refused before anything is asked.
  int endless = 0;
  for (const AccessEntry& e : r.web.requests()) endless += e.uri == "/rel/endless.tgz";
  EXPECT_EQ(endless, 1);
}

// Unpacking stops at the bundle's total size and member count, counting the
// sizes members declare and the bytes they carry.
TEST(Updater, UnpackStopsAtItsSizeAndMemberBounds) {
  TempDir src, into;
  write_file(src.path() / "big", std::string(3u << 20, '\0'));
  for (const char* f : {"a", "b", "c"}) write_file(src.path() / f, "x");
  const fs::path a = src.path() / "a.tgz";
  struct Case {
    std::string members;
    UnpackLimits limits;
    std::string error;
  } cases[] = {
      {"big", {.max_bytes = 1u << 20}, "the bundle unpacks to more than 1 MiB"},
      {"a b c", {.max_members = 2}, "the bundle has more than 2 members"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sh("tar -czf " + a.string() + " -C " + src.str() + " " + c.members).status, 0);
    fs::remove_all(into.path() / "x");
    fs::create_directories(into.path() / "x");
    try {
      extract_tgz(a.string(), into.path() / "x", c.limits);
      ADD_FAILURE() << c.members << " was extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Within the bounds the same archive unpacks.
    fs::remove_all(into.path() / "x");
    fs::create_directories(into.path() / "x");
    EXPECT_NO_THROW(extract_tgz(a.string(), into.path() / "x"));
  }
}

// The server goes on answering while a bundle unpacks: a task turning on the
// loop beside the check sees the unpack's temporary folder, which exists only
// inside the unpack.
TEST(Updater, TheLoopTurnsWhileABundleUnpacks) {
  Rig r;
  TempDir extra;
  ASSERT_EQ(sh("head -c 8388608 /dev/urandom > " + (extra.path() / "blob").string()).status, 0);
  const std::string sha = r.bundle("b.tgz", "-C " + extra.str() + " blob");
  r.publish(r.manifest({{platform_bundle(), {{"url", "b.tgz"}, {"sha256", sha}}}}));
  const fs::path tmp = fs::path(r.up.app_dir()) / (NEXT + ".tmp");
  bool done = false, seen = false;
  auto beside = [&]() -> boost::asio::awaitable<void> {
    while (!done) {
      seen = seen || fs::exists(tmp);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  auto checking = [&]() -> boost::asio::awaitable<void> {
    struct Done {
      bool& d;
      ~Done() { d = true; }
    } mark{done};
    co_await r.up.check();
  };
  auto both = [&]() -> boost::asio::awaitable<void> {
    net::TaskGroup g(r.io.get_executor());
    g.spawn(beside());
    g.spawn(checking());
    co_await g.join();
  };
  run(r.io, both());
  EXPECT_EQ(r.up.state()["staged"]["version"], NEXT) << r.up.state().dump();
  EXPECT_TRUE(fs::is_regular_file(fs::path(r.up.app_dir()) / NEXT / "blob"));
  EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(tmp));
}

// Stages NEXT as a Windows setup the quick way: the record as a check leaves it.
void stage(Rig& r, const std::string& version = NEXT) {
  Json st = r.up.state();
  st["staged"] = Json{{"version", version}, {"kind", "windows-setup"}, {"file", "/x/setup.exe"}, {"sha256", "ab"},
                      {"at", "2026-12-19T10:00:00.000+05:30"}};
  r.up._save(st);
}

TEST(Updater, InstallGatesInTheirOrder) {
  Rig r;
  const DateTime weekday_10am = DateTime::from_local(2026, 12, 18, 10, 0);
  struct Case {
    std::function<void(Rig&)> arrange;
    bool force;
    std::string want;
  } cases[] = {
      {[](Rig& x) {
         x.env.set("EXECUTOR_UPDATE_KIND", "");
         stage(x);
       },
       true, "this executor runs from source; updates are installed by the launcher (Docker image or exe)"},
      {[](Rig& x) {
         x.env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
         stage(x, VERSION);
       },
       true, "no newer release has been downloaded"},
      {[](Rig& x) { stage(x); }, false, "updates install outside market hours (after 16:00, before 07:30)"},
      {[](Rig& x) { x.store.sql().x("INSERT INTO pending_confirm(alert_id) VALUES ('a1')"); }, true,
       "waiting: an order is waiting for your confirmation"},
      {[](Rig& x) {
         x.store.sql().x("DELETE FROM pending_confirm");
         x.store.sql().x("INSERT INTO orders(order_ref, account_ref, status) VALUES ('o1', 'paper', 'new')");
       },
       true, "waiting: an order is working at a broker"},
  };
  for (Case& c : cases) {
    c.arrange(r);
    EXPECT_EQ(r.up.install("ui:admin", weekday_10am, c.force), c.want);
  }
  EXPECT_FALSE(r.up.restart_code);
  EXPECT_FALSE(fs::exists(fs::path(r.up.app_dir()) / "next.json"));
}

TEST(Updater, InstallHandsOverNextJsonAndRequestsFollowIt) {
  Rig r;
  r.env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  Json asked = r.up.request("zentrovia:op", false, DateTime::from_local(2026, 12, 18, 10, 0));
  EXPECT_EQ(asked["reason"], "checking");
  EXPECT_TRUE(r.up.check_now_asked());
  stage(r);
  asked = r.up.request("zentrovia:op", false, DateTime::from_local(2026, 12, 18, 10, 0));
  EXPECT_EQ(asked["reason"], "scheduled");
  EXPECT_EQ(asked["text"],
            "Update to " + NEXT + " is queued: updates install outside market hours (after 16:00, before 07:30).");
  asked = r.up.request("zentrovia:op", true, DateTime::from_local(2026, 12, 18, 10, 0));
  EXPECT_EQ(asked["reason"], "installing");
  EXPECT_FALSE(r.up.requested());
  EXPECT_EQ(r.up.restart_code, RESTART_CODE);
  const Json next = loads(read_file(fs::path(r.up.app_dir()) / "next.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : next.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "path", "sha256", "from", "at", "by"}));
  EXPECT_EQ(next["path"], "/x/setup.exe");
  EXPECT_EQ(next["by"], "zentrovia:op");
  EXPECT_EQ(r.up.state()["installed"]["from"], VERSION);
  EXPECT_EQ(r.notices.back(), std::string("info: Updating the executor from ") + VERSION + " to " + NEXT +
                                  "; it restarts in a few seconds.");
  EXPECT_EQ(r.store.sql().q("SELECT who FROM audit WHERE what = 'update_install'").size(), 1u);
}

TEST(Updater, AReleaseThatNeverCameUpIsRefusedForGood) {
  Rig r;
  r.env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  stage(r);
  ASSERT_EQ(r.up.install("auto", std::nullopt, true), "");
  // The launcher gave up on it: next.json read and gone, the old version runs.
  fs::remove(fs::path(r.up.app_dir()) / "next.json");
  r.up.restart_code.reset();
  r.up.refuse_failed_installs("");
  Json st = r.up.state();
  EXPECT_TRUE(st["staged"].is_null());
  EXPECT_EQ(st["refused"], Json::array({NEXT}));
  stage(r);
  EXPECT_EQ(r.up.install("auto", std::nullopt, true), "no newer release has been downloaded");
  // A rollback's version joins the list too.
  r.up.refuse_failed_installs("98.0.0");
  EXPECT_EQ(r.up.state()["refused"], Json::array({NEXT, "98.0.0"}));
}

TEST(Updater, WindowAndStatus) {
  Rig r;
  r.settings.update(Json{{"window", {{"holidays", {"2026-12-21"}}}}});
  struct Case {
    DateTime at;
    bool inside;
  } cases[] = {
      {DateTime::from_local(2026, 12, 18, 7, 29), true},    {DateTime::from_local(2026, 12, 18, 7, 30), false},
      {DateTime::from_local(2026, 12, 18, 15, 59), false},  {DateTime::from_local(2026, 12, 18, 16, 0), true},
      {DateTime::from_local(2026, 12, 21, 11, 0), true},    {DateTime::from_local(2026, 12, 20, 11, 0), true},
      {DateTime::from_local(2026, 12, 18, 23, 0, 0, 0, std::chrono::seconds(0)), true},
  };
  for (const Case& c : cases) EXPECT_EQ(r.up.in_window(c.at), c.inside) << iso(c.at);
  r.env.set("EXECUTOR_UPDATE_KIND", "");
  const Json s = r.up.status(DateTime::from_local(2026, 12, 18, 10, 0));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "enabled", "can_install", "last_check", "error",
                                            "available", "staged", "needs_image", "installed", "in_window", "window",
                                            "idle", "waiting_for", "required", "newest"}));
  EXPECT_TRUE(s["newest"].is_null()) << "no check has told one yet";
  EXPECT_EQ(s["kind"], "source");
  EXPECT_EQ(s["can_install"], false);
  EXPECT_EQ(s["window"], "16:00-07:30");
  EXPECT_EQ(s["in_window"], false);
}

TEST(Updater, LoopChecksOnItsScheduleAndInstallsWhatIsAskedFor) {
  Rig r;
  r.env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  const std::string setup = "setup";
  write_file(r.rel() / "s.exe", setup);
  r.publish(r.manifest({{"windows-setup", {{"url", "s.exe"}, {"sha256", sha256_bytes(setup)}}}}));
  auto checks = [&] { return r.fetched("/rel/manifest.json"); };
  // The first 90 s after the updater was made: no timed check.
  r.mono_now += 60;
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 0);
  r.mono_now += 30;
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 1);
  // Staged on a Saturday, inside the window: the automatic install goes.
  EXPECT_EQ(r.up.restart_code, RESTART_CODE);
  EXPECT_EQ(r.up.state()["installed"]["by"], "auto");
  // Six hours later the next check; before that none.
  r.up.restart_code.reset();
  r.wall = r.wall + std::chrono::hours(5);
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 1);
  r.wall = r.wall + std::chrono::hours(1);
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 2);
  // Off: nothing happens unless asked, then a check at once.
  r.settings.update(Json{{"updates", {{"enabled", false}}}});
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 2);
  r.up.recommend("99.0.0");
  run(r.io, r.up.tick());
  EXPECT_EQ(checks(), 3);
  EXPECT_FALSE(r.up.busy());
}

TEST(Updater, RequiredVersionsIgnoreTheWindow) {
  Rig r;
  r.env.set("EXECUTOR_UPDATE_KIND", "windows-setup");
  r.wall = DateTime::from_local(2026, 12, 18, 10, 0);  // a trading Friday morning
  stage(r, "99.0.0");
  r.up.require("99.0.1");
  run(r.io, r.up.tick());  // checks first (asked): the release server still has 99.0.0 at most
  EXPECT_FALSE(r.up.restart_code);
  r.up.require("99.0.0");
  r.publish(r.manifest({}, "1.0.0"));
  run(r.io, r.up.tick());
  EXPECT_EQ(r.up.restart_code, RESTART_CODE);
  EXPECT_EQ(r.up.state()["installed"]["by"], "auto:required");
}

}  // namespace test_updater
}  // namespace executor::test
