// The server's self-update component: its settings and record, the install
// window and the idle test that gate every install, the check that fetches
// and verifies a signed release and stages its artifact, the install that
// hands the staged release to the launcher (next.json, exit code 75), and the
// loop that drives both once a minute. Everything runs on the server's one
// event loop; the record "update_state" is read afresh at every use and
// written whole.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "executor/core/json.h"
#include "executor/core/util.h"

namespace executor {
class Settings;
class Store;
namespace net {
class HttpServer;
class HttpClient;
class AsyncMutex;
}  // namespace net

// The exit code that asks the launcher to apply a staged release and start
// the server again.
inline constexpr int RESTART_CODE = 75;
// The install kinds that update themselves.
inline constexpr std::array<std::string_view, 3> INSTALLABLE = {"bundle", "windows-x64", "windows-setup"};
// The release manifest when the setting "updates.url" is empty.
inline constexpr std::string_view DEFAULT_URL = "https://releases.zentrovia.in/executor/stable/manifest.json";
inline constexpr double FIRST_CHECK_S = 90;
inline constexpr double LOOP_S = 60;
inline constexpr double ERROR_RETRY_S = 1800;
inline constexpr double RETRY_S = 10;
// The largest artifact downloaded: an artifact entry may declare its own
// "size" (bytes), which then bounds its download; without one this does. The
// largest release file, the Windows setup program, is well under a tenth of it.
inline constexpr std::size_t ARTIFACT_MAX_BYTES = 1u << 30;

// <data folder>/app, created with its parents when missing.
std::string app_dir();
bool installable(std::string_view kind);
// "linux-amd64", "win32-arm64", ...: the system and the processor, whose
// names for 64-bit x86 and ARM are folded to "amd64" and "arm64".
std::string platform_tag();
// Whether the process runs as the packaged program (EXECUTOR_COMPILED "1").
bool compiled();
// The manifest's artifact for an install kind (null when none) and whether
// it is this platform's own bundle.
std::pair<const Json*, bool> pick_artifact(const Json& arts, const std::string& kind);

class Updater {
 public:
  // A notice to the user: level and text.
  using Notify = std::function<void(const std::string& level, const std::string& text)>;
  // Whether any account has an order at its broker that is not finished.
  using HasWorking = std::function<bool()>;
  using Sleep = std::function<boost::asio::awaitable<void>(double)>;

  // `ddir` empty: data_dir().
  Updater(Settings& settings, Store& store, boost::asio::any_io_executor ex, HasWorking has_working, Notify notify,
          std::string ddir = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The running HTTP server, handed over by the entry before it serves.
  net::HttpServer* server = nullptr;
  // The code the entry exits with once the server has stopped; none: 0.
  std::optional<int> restart_code;
  // Why the server was told to stop, for the line the entry prints; the
  // first reason given stands.
  std::string stop_reason;
  // The order sync's running resync, set by Core once both exist.
  std::function<std::optional<std::string>()> resync_running;
  // The wall clock every record is stamped with, and the loop's pause;
  // tests replace them.
  std::function<DateTime()> now = now_ist;
  Sleep sleep;
  // An extra CA file the check's own client trusts (private release servers).
  std::string ca_file;

  // The monotonic clock the first check's grace counts on; the grace starts
  // again from its reading now.
  void set_mono(std::function<double()> mono);
  const std::string& ddir() const { return ddir_; }
  // <ddir>/app, created when missing.
  std::string app_dir() const;

  // The effective "updates" section, `enabled` and `url` defaulted.
  Json cfg() const;
  // A copy of the stored record, {} when none.
  Json state() const;
  void _save(const Json& st);
  // What the interface shows; its "newest" is the newest release known (this
  // version when the last check found nothing newer), null while no check
  // has told one: none ran, or the last failed without a newer one known.
  Json status(std::optional<DateTime> now = std::nullopt);
  bool trading_day(std::chrono::year_month_day d) const;
  bool in_window(const DateTime& now) const;
  // "" when nothing is in flight, else what an install waits for.
  std::string idle_reason();

  // "" when the install started, else why not.
  std::string install(const std::string& who = "auto", std::optional<DateTime> now = std::nullopt,
                      bool force_window = false);
  void require(const std::string& min_version = "");
  void recommend(const std::string& version = "");
  Json request(const std::string& who, bool anyway = false, std::optional<DateTime> now = std::nullopt);
  // Ends the server for good: exit code 0, and the server is told to stop.
  void request_quit(const std::string& reason = "quit from the local control API");
  // Sets the exit code and tells the server, when there is one, to stop
  // gracefully; without a server the code applies whenever it next stops.
  void stop_with(int code, const std::string& reason);

  // Fetches and verifies the manifest, stages a newer release; the record as
  // stored. One check runs at a time: a second waits for the first.
  boost::asio::awaitable<Json> check(net::HttpClient* client = nullptr);
  boost::asio::awaitable<void> tick(std::optional<DateTime> now = std::nullopt);
  // Ticks every LOOP_S until cancelled.
  boost::asio::awaitable<void> run();

  // Releases the launcher would not keep: the version a rollback names, and
  // one installed from this version that never came up (no next.json left,
  // yet the older version runs). They leave "staged" and are never staged
  // or handed over again.
  void refuse_failed_installs(const std::string& rolled_back);

  const std::optional<std::string>& required() const { return required_; }
  bool check_now_asked() const { return check_now_; }
  const std::optional<Json>& requested() const { return requested_; }
  bool busy() const { return busy_; }

  // The unpacked folder of a downloaded bundle, under the safe-extraction
  // rules (no member leaves the folder, no devices, no set-id bits).
  std::string _unpack(const std::string& tgz, const std::string& version);

 private:
  boost::asio::awaitable<Json> check_locked(net::HttpClient& client);
  boost::asio::awaitable<Json> fetch_verified(net::HttpClient& client, const std::string& url);
  boost::asio::awaitable<Json> _download(net::HttpClient& client, const std::string& manifest_url,
                                         const std::string& version, const std::string& kind, const Json& art);
  void stage(Json& st, net::HttpClient& client, const std::string& url, const Json& manifest);
  bool refused(const Json& st, const std::string& version) const;
  std::string kind_label(const std::string& kind) const;

  Settings& settings_;
  Store& store_;
  boost::asio::any_io_executor ex_;
  HasWorking has_working_;
  Notify notify_;
  const std::string ddir_;
  std::function<double()> mono_;
  double started_;
  bool busy_ = false;
  std::optional<std::string> required_;
  bool check_now_ = false;
  std::optional<Json> requested_;
  std::unique_ptr<net::AsyncMutex> checking_;
};

}  // namespace executor
