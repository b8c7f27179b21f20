// The server's parts on their own: the instance lock and its guard, the
// entry's choice of address and port, the address file, the ticker and the
// building of Core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/accounts.h"
#include "executor/cloud/cloud.h"
#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/server/entry.h"
#include "executor/sources/signal_source.h"
#include "executor/server/instance.h"
#include "executor/server/ticker.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_parts {

// A plain listener on 127.0.0.1:port, closed when this goes away.
struct Listener {
  // Public, so a test can poll it for connections waiting to be accepted.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit Listener(int port) {
    // SO_REUSEADDR lets the bind succeed while old connections on the port linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Nothing calls accept: the kernel completes a client's handshake and queues it in the
    // backlog, so to a client the port looks like a running server, and the queued connection
    // makes fd readable.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("listener failed");
  }
  ~Listener() { ::close(fd); }
};

// The "app" folder isn't made beforehand, so taking the lock has to create it. The zero wait makes
// a refusal come back at once instead of after retries.
TEST(InstanceLock, OneHolderAtATimeAndFreeOnceClosed) {
  TempDir d;
  instance::InstanceLock first(d.path() / "app");
  ASSERT_TRUE(first.acquire(0));
  Json content = loads(read_file(d.path() / "app" / "executor.lock"));
  EXPECT_EQ(content["pid"], ::getpid());

  // Both lock objects are in this one process, so the lock has to exclude by object. One that
  // belonged to the whole process would let the second acquire succeed.
  instance::InstanceLock second(d.path() / "app");
  EXPECT_FALSE(second.acquire(0));
  EXPECT_FALSE(second.held());
  // The object that was refused above is used again, so a failed acquire must leave it able to try
  // later.
  first.release();
  EXPECT_TRUE(second.acquire(0));
}

TEST(InstanceLock, LeftOverFileIsReusedAndRewritten) {
  TempDir d;
  fs::create_directories(d.path() / "app");
  // The old text is longer on purpose: if the new content were written over it without truncating,
  // its tail would follow the JSON and the pid couldn't be read back.
  write_file(d.path() / "app" / "executor.lock", "some old text that is longer than the new content");
  instance::InstanceLock lock(d.path() / "app");
  ASSERT_TRUE(lock.acquire(0));
  EXPECT_EQ(loads(read_file(d.path() / "app" / "executor.lock"))["pid"], ::getpid());
}

TEST(SingleInstance, GivesUpWhenTheLockStaysTaken) {
  TempDir d;
  fs::create_directories(d.path() / "app");
  // An unreadable address file means no quit request can be delivered, so the holder keeps the
  // lock and the wait of 0.5 s runs out.
  write_file(d.path() / "app" / "ui.json", "{garbled");
  instance::InstanceLock other(d.path() / "app");
  ASSERT_TRUE(other.acquire(0));
  LogCapture logs;
  // Starts as the other value, so the check for `folder` below passes only if the guard really
  // wrote its reason.
  instance::Busy why = instance::Busy::port;
  EXPECT_FALSE(instance::single(d.path() / "app", free_port(), 0.5, &why));
  EXPECT_EQ(why, instance::Busy::folder);
  EXPECT_EQ(logs.messages("WARNING", "executor.instance"),
            std::vector<std::string>{"another executor is running on this data folder; asking it to stop"});
}

// Holding the folder's lock, the guard knows that the port's holder is no
// copy of this folder: it asks nobody to quit (this folder's ui.json names
// a listener that would see the request) and gives the port up at once.
TEST(SingleInstance, APortHeldWhileTheFolderIsFreeIsGivenUpWithoutAskingAnyone) {
  TempDir d;
  const int port = free_port();
  Listener busy(port);
  // Two ports with separate roles: `busy` occupies the one the guard wants, while `asked` sits at
  // the address in ui.json and serves only to reveal a quit request.
  const int asked_port = free_port();
  Listener asked(asked_port);
  fs::create_directories(d.path() / "app");
  write_file(d.path() / "app" / "ui.json", dumps(Json{{"port", asked_port}, {"scheme", "http"}, {"token", "t"}}));
  EXPECT_TRUE(instance::port_busy(port));
  LogCapture logs;
  instance::Busy why = instance::Busy::folder;
  EXPECT_FALSE(instance::single(d.path() / "app", port, instance::WAIT_S, &why));
  EXPECT_EQ(why, instance::Busy::port);
  EXPECT_EQ(logs.messages("WARNING", "executor.instance"),
            std::vector<std::string>{"port " + std::to_string(port) +
                                     " is held by a program that is not this data folder's executor"});
  // A zero timeout only looks at the present state. A connection made during the call would still
  // be queued, since nobody accepts it, so poll would return 1.
  pollfd quit{asked.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quit, 1, 0), 0) << "a quit request went to this folder's address";
  // The guard had the folder's lock when it found the port taken. A fresh lock succeeding with no
  // wait shows it let go before returning.
  instance::InstanceLock after(d.path() / "app");
  EXPECT_TRUE(after.acquire(0));  // released on the way out
}

// The busy line says which was taken and how to stop, or avoid, the other
// program the way this system does it.
TEST(SingleInstance, TheBusyLineNamesWhatWasTakenAndHowToGetPastIt) {
  // The pid given as third argument ends up in the kill command; the port message below is built
  // without one.
  const std::string folder = busy_line(instance::Busy::folder, 8770, 4242);
  EXPECT_NE(folder.find("with the same data"), std::string::npos) << folder;
  EXPECT_NE(folder.find("\"kill 4242\""), std::string::npos) << folder;
  const std::string port = busy_line(instance::Busy::port, 8770);
  EXPECT_TRUE(
      port.starts_with("Port 8770 is in use by another program, or by a Zentrovia Executor on another data "
                       "folder"))
      << port;
  // The suggested port is the refused one plus one: 8770 gives 8771.
  EXPECT_NE(port.find("--port 8771"), std::string::npos) << port;
  EXPECT_NE(port.find("ss -ltnp 'sport = :8770'"), std::string::npos) << port;
  EXPECT_EQ(port.find("same data"), std::string::npos) << port;
  EXPECT_EQ(port.find("tray"), std::string::npos) << port;  // none on Linux
  for (const std::string& line : {folder, port}) EXPECT_EQ(line.find("Task Manager"), std::string::npos) << line;
}

// On success the caller receives the lock itself, already held, and has to keep it for as long as
// the folder is to stay reserved.
TEST(SingleInstance, FreeFolderAndPortGiveTheLockWithoutAWord) {
  TempDir d;
  LogCapture logs;
  auto lock = instance::single(d.path() / "app", free_port(), 0.5);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(logs.messages("WARNING", "executor.instance").empty());
}

TEST(SingleInstance, QuitRequestFailsQuietlyOnAnUnusableAddressFile) {
  TempDir d;
  const fs::path ui = d.path() / "ui.json";
  EXPECT_FALSE(instance::ask_to_quit(ui));  // missing
  // In order: no JSON at all, an address without a token, a token without a port, and valid JSON
  // that is not an object. Each must give false rather than throw.
  for (const char* text : {"{garbled", R"({"port": 1, "scheme": "http"})", R"({"token": "x"})", "[]"}) {
    write_file(ui, text);
    EXPECT_FALSE(instance::ask_to_quit(ui)) << text;
  }
  // This file has a port and a token, so the failure now comes from the refused connection and not
  // from reading the file.
  write_file(ui, dumps(Json{{"port", free_port()}, {"token", "x"}}));  // nothing listens
  EXPECT_FALSE(instance::ask_to_quit(ui));
}

// The order is command-line option, then environment variable, then the stored ui settings. A
// value counting as not given falls through to the next source.
TEST(Entry, HostAndPortPrecedence) {
  struct Case {
    std::optional<std::string> host_option;
    std::optional<std::string> bind_env;
    std::optional<int> port_option;
    std::optional<std::string> port_env;
    Json ui;
    std::string host;
    int port;
  };
  const Json ui_default{{"bind", "127.0.0.1"}, {"port", 8770}};
  // In the first row the three sources disagree and the option wins with 9001. In the second, ""
  // and 0 fall through to the environment's 9002. The fourth shows that spaces around a number are
  // accepted, the last that the stored port may be text.
  const Case cases[] = {
      {"0.0.0.0", "127.0.0.2", 9001, "9002", ui_default, "0.0.0.0", 9001},
      {"", "127.0.0.2", 0, "9002", ui_default, "127.0.0.2", 9002},  // empty and 0 count as not given
      {std::nullopt, "", std::nullopt, "", ui_default, "127.0.0.1", 8770},
      {std::nullopt, std::nullopt, std::nullopt, " 9003 ", ui_default, "127.0.0.1", 9003},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json{{"bind", "::1"}, {"port", "9004"}}, "::1", 9004},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("EXECUTOR_BIND", c.bind_env).set("EXECUTOR_PORT", c.port_env);
    EXPECT_EQ(resolve_host(c.host_option, c.ui), c.host);
    EXPECT_EQ(resolve_port(c.port_option, c.ui), c.port);
  }
}

// A stored port must be a whole number in range: "1e3" is refused although it equals 1000, 70000
// exceeds 65535, and true doesn't pass as 1. An empty text is an error here, whereas in the
// environment it merely counts as not given.
TEST(Entry, PortsThatAreNoWholeNumberAreRefused) {
  ScopedEnv env("EXECUTOR_PORT", std::nullopt);
  for (const Json& bad : {Json("abc"), Json("12.5"), Json("1e3"), Json(70000), Json(-1), Json(true), Json("")}) {
    EXPECT_THROW(resolve_port(std::nullopt, Json{{"port", bad}}), StartupError) << bad;
  }
  // A malformed variable stops the start; it is not skipped in favour of the usable 8770 in the
  // settings.
  env.set("EXECUTOR_PORT", "80x");
  EXPECT_THROW(resolve_port(std::nullopt, Json{{"port", 8770}}), StartupError);
}

// 24 random bytes are 192 bits, which at 6 bits a character make exactly 32 characters, so no
// padding sign is needed.
TEST(Entry, LocalTokensAreFreshUrlSafeTexts) {
  std::string a = new_local_token(), b = new_local_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(b64u_dec(a).size(), 24u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Entry, AddressFileIsReplacedWholeAndStaysOwnerOnly) {
  TempDir d;
  // The earlier file is both longer and readable by others, so leftover text or a kept 0644 mode
  // would show up below.
  write_file(d.path() / "ui.json", "an older, longer file left by an earlier run");
  ::chmod((d.path() / "ui.json").c_str(), 0644);
  write_ui_json(d.path(), 8771, "http", "tok");
  // The comparison is on the exact text, so the key order and the spacing count too.
  EXPECT_EQ(read_file(d.path() / "ui.json"), R"({"port": 8771, "scheme": "http", "token": "tok"})");
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "ui.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(Ticker, PollSecondsReadsNumbersAndNumberTexts) {
  // No value in `seconds` means the setting is unusable, which differs from 0, a valid pause of no
  // length.
  struct Case {
    Json value;
    std::optional<double> seconds;
  };
  // "1e999" is written like a number but overflows a double, so it is refused just as text is.
  // Negative pauses are refused, and spaces around a number are ignored.
  const Case cases[] = {
      {1.0, 1.0},     {0, 0.0},          {"0.25", 0.25},           {" 2 ", 2.0},      {-1, std::nullopt},
      {"abc", std::nullopt}, {nullptr, std::nullopt}, {Json::array(), std::nullopt}, {"1e999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(poll_seconds(c.value), c.seconds) << c.value;
}

// The member order matters: the store's file lies in `dir` and the settings are built on the
// store, so they are constructed in this order and destroyed in reverse.
struct TickerEnv {
  TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
  Settings settings{store};
  boost::asio::io_context io;

  // Runs the ticker for `seconds` and gives the number of ticks it made.
  int ticks_within(double seconds, bool failing) {
    int ticks = 0;
    // Kept in a named variable because the coroutine reads its captures from the lambda object,
    // which must outlive each tick.
    auto tick = [&ticks, failing]() -> boost::asio::awaitable<void> {
      ++ticks;
      if (failing) throw std::runtime_error("boom");
      co_return;
    };
    net::Task task = net::spawn(io.get_executor(), tick_loop(tick, settings));
    // The duration is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, so this temporary lambda may vanish while the sleep goes on.
    run(io, [](double s) -> boost::asio::awaitable<void> { co_await net::sleep_for(s); }(seconds));
    task.cancel();
    // The loop must have ended before this returns, since its callback increments the local
    // `ticks`.
    run(io, task.wait());
    return ticks;
  }
};

TEST(Ticker, FailingTicksAreLoggedAndTheLoopGoesOn) {
  TickerEnv env;
  // A pause of 0.01 s leaves room for about 30 ticks in 0.3 s. The test asks for only 3, so a slow
  // machine still passes.
  env.settings.update(Json{{"timing", {{"poll_s", "0.01"}}}});
  LogCapture logs;
  int ticks = env.ticks_within(0.3, true);
  EXPECT_GE(ticks, 3);
  auto warnings = logs.messages("WARNING", "executor.app");
  // One warning for each failed tick: repeated failures with the same text are not merged.
  EXPECT_EQ(warnings.size(), static_cast<size_t>(ticks));
  EXPECT_EQ(warnings.front(), "tick: boom");
}

TEST(Ticker, UnusablePauseIsWarnedOnceAndTheDefaultIsUsed) {
  TickerEnv env;
  env.settings.update(Json{{"timing", {{"poll_s", "soon"}}}});
  LogCapture logs;
  // With the default pause the ticks fall at about 0 s and 1 s, and a third would come at 2 s.
  // Stopping at 1.4 s leaves slack on both sides, and two pauses have begun by then for the single
  // warning expected.
  int ticks = env.ticks_within(1.4, false);
  EXPECT_EQ(ticks, 2);  // one at once, one after the default pause of 1 s
  EXPECT_EQ(logs.messages("WARNING", "executor.app"),
            std::vector<std::string>{"timing.poll_s is not a number of seconds (\"soon\"); pausing 1.0 s"});
}

TEST(Core, BuildsOnAFreshFolder) {
  TempDir d;
  boost::asio::io_context io;
  Core core(io.get_executor(), d.str());
  EXPECT_EQ(core.store().kv().get("vault_format"), "fernet-keyfile-1");
  EXPECT_TRUE(fs::exists(d.path() / "vault.key"));
  // A new folder already holds one account, the paper one, created while Core is built.
  Json accounts = core.account_list().list();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["broker"], "paper");
  // Construction alone starts no background task, and the local token and bind address stay empty
  // until someone sets them.
  EXPECT_TRUE(core.tasks().empty());
  EXPECT_EQ(core.local_token, "");
  EXPECT_EQ(core.bind_host, "");
  // Stopping must also work on a Core that was never started.
  run(io, core.stop());
}

TEST(Core, ARollbackIsReportedOnceAndItsVersionIsNeverStagedAgain) {
  TempDir d;
  fs::create_directories(d.path() / "app");
  // Written before Core exists, because the constructor is what reads the marker, turns it into a
  // notice and removes it.
  write_file(d.path() / "app" / "rolled_back.json", R"({"bad": "9.1.0", "back_to": "", "at": "x"})");
  boost::asio::io_context io;
  {
    // The inner scope destroys this Core before a second one opens the same folder.
    Core core(io.get_executor(), d.str());
    const Json notices = core.store().kv().get("notices");
    ASSERT_TRUE(notices.is_array() && !notices.empty());
    EXPECT_EQ(notices[0]["text"],
              "Update 9.1.0 didn't start properly, so the executor went back to its built-in version. It won't be "
              "installed again.");
    EXPECT_EQ(notices[0]["level"], "warn");
    EXPECT_FALSE(fs::exists(d.path() / "app" / "rolled_back.json"));
    // The version is remembered apart from the marker file, which is gone by now; this list is
    // what keeps it from being staged again.
    EXPECT_EQ(core.updater().state()["refused"], Json::array({"9.1.0"}));
    run(io, core.stop());
  }
  // A marker that can't be parsed must not stop the start. It adds no notice, so the count stays
  // at the one stored by the first Core, and the file is left where it is.
  write_file(d.path() / "app" / "rolled_back.json", "{not json");
  Core again(io.get_executor(), d.str());
  EXPECT_EQ(again.store().kv().get("notices").size(), 1u);
  EXPECT_TRUE(fs::exists(d.path() / "app" / "rolled_back.json"));
  run(io, again.stop());
}

TEST(Core, TheCloudAsksForTheInstallIdAndTheChannelWhenItNeedsThem) {
  TempDir d;
  boost::asio::io_context io;
  Core core(io.get_executor(), d.str());
  EXPECT_EQ(core.cloud().install_id(), core.signal().install_id());
  // The channel comes from the folder directly before the file name, once trailing slashes are
  // dropped. So ".../test/manifest.json//" gives "test", while ".../executor/test/" ends in "test"
  // as its last part, with "executor" before it, and gives "stable". Unknown folders such as
  // "beta" also give "stable".
  const struct {
    const char* url;
    const char* channel;
  } cases[] = {
      {"", "stable"},
      {"https://rel.example/executor/test/manifest.json", "test"},
      {"https://rel.example/executor/test/manifest.json//", "test"},
      {"https://rel.example/executor/stable/manifest.json", "stable"},
      {"https://rel.example/executor/beta/manifest.json", "stable"},
      {"https://rel.example/executor/test/", "stable"},
      {"manifest.json", "stable"},
      {"test/manifest.json", "test"},
  };
  for (const auto& c : cases) {
    // The address changes on a running Core, so the channel has to be worked out anew at the call
    // and not kept from construction.
    core.settings().update(Json{{"updates", {{"url", c.url}}}});
    EXPECT_EQ(core.cloud().channel(), c.channel) << c.url;
  }
  run(io, core.stop());
}

TEST(Core, StopReturnsOnlyOnceEveryTaskHasEnded) {
  TempDir d;
  boost::asio::io_context io;
  Core core(io.get_executor(), d.str());
  // These never finish by themselves, so stop can only complete by cancelling them.
  auto forever = []() -> boost::asio::awaitable<void> {
    for (;;) co_await net::sleep_for(60);
  };
  core.tasks().push_back(net::spawn(io.get_executor(), forever()));
  core.tasks().push_back(net::spawn(io.get_executor(), forever()));
  run(io, core.start());
  run(io, core.stop());
  // Checked without running the io_context again: a stop that merely requested cancellation could
  // leave tasks unfinished here.
  for (const net::Task& t : core.tasks()) EXPECT_TRUE(t.done());
}

// Funds live in memory only: after a restart each account that is logged in
// (the paper account always is) has them read once, without being asked.
TEST(Core, StartReadsTheFundsOfTheLoggedInAccountsOnce) {
  TempDir d;
  boost::asio::io_context io;
  Core core(io.get_executor(), d.str());
  const auto rows = core.store().sql().q("SELECT account_ref FROM accounts WHERE broker='paper'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string ref = rows[0]["account_ref"].get<std::string>();
  // Makes sure the funds seen later come from start and not from construction.
  EXPECT_FALSE(core.account_health().health_of(ref).contains("funds"));
  run(io, core.start());
  auto funds_read = [&]() -> boost::asio::awaitable<bool> {
    // Waits up to 200 × 0.05 s = 10 s. The sleep yields to the io_context, without which the
    // background read could not progress.
    for (int i = 0; i < 200 && !core.account_health().health_of(ref).contains("funds"); ++i)
      co_await net::sleep_for(0.05);
    co_return core.account_health().health_of(ref).contains("funds");
  };
  EXPECT_TRUE(run(io, funds_read())) << core.account_health().health_of(ref).dump();
  run(io, core.stop());
}

TEST(Core, KeepsAStoredVaultFormatAndTurnsWebhookDeliveryIntoWebsocket) {
  TempDir d;
  {
    // The folder is prepared through a separate Store, closed at the end of this block before Core
    // opens the same database.
    Store store((d.path() / "executor.db").string());
    store.kv().put("vault_format", "something-else");
    Settings(store).update(Json{{"sources", {{"zentrovia", {{"delivery", "webhook"}}}}}});
  }
  boost::asio::io_context io;
  Core core(io.get_executor(), d.str());
  // Core records its own format name only where none is stored, as on a fresh folder; an existing
  // value is not overwritten.
  EXPECT_EQ(core.store().kv().get("vault_format"), "something-else");
  EXPECT_EQ(core.settings().section("sources")["zentrovia"]["delivery"], "websocket");
  // Reads the raw stored settings as well, so the change has to be saved and not just applied when
  // the section is read.
  EXPECT_EQ(core.store().kv().get("settings")["sources"]["zentrovia"]["delivery"], "websocket");
  run(io, core.stop());
}

TEST(Core, DevelopmentKeysOnlyInDevelopmentMode) {
  const std::string good = new_keypair().second;
  const std::string other = new_keypair().second;
  const Json section{{"dev_keys", {{"a", good}, {"b", other}}}};
  // Covers the parsing: spaces around names and keys are trimmed, an entry without "=" is skipped,
  // and only the first "=" separates, so c keeps the "=" at its end.
  ScopedEnv env("EXECUTOR_DEV_KEYS", " b = " + good + " ,noequals, c=" + other + "=,d=not-a-key");
  // The environment adds to the stored keys and wins on the same name, so b changes from `other`
  // to `good`. Keys are not checked at this point, which is why d is still present.
  EXPECT_EQ(dev_keys(section), (Json{{"a", good}, {"b", good}, {"c", other + "="}, {"d", "not-a-key"}}));

  struct Case {
    std::optional<std::string> dev;
    size_t keys;
  };
  // Only the exact text "1" turns development mode on; "true" and "1 " with a space do not. The 3
  // counts names, not distinct keys, since a and b hold the same one.
  for (const Case& c : {Case{"1", 3u}, Case{"true", 0u}, Case{"1 ", 0u}, Case{std::nullopt, 0u}}) {
    TempDir d;
    {
      Store store((d.path() / "executor.db").string());
      Settings(store).update(Json{{"sources", {{"zentrovia", section}}}});
    }
    // Has to be set before Core is built, as the key ring is filled during construction.
    env.set("EXECUTOR_DEV", c.dev);
    boost::asio::io_context io;
    Core core(io.get_executor(), d.str());
    // a, b and c decode to keys (a pad sign is skipped); "d" is refused by the ring.
    EXPECT_EQ(core.keyring().keys().size(), c.keys) << c.dev.value_or("(unset)");
    run(io, core.stop());
  }
}

}  // namespace
}  // namespace executor::test
