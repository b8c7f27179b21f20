#include "executor/updates/updater.h"


#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/version.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/views.h"
#include "executor/net/async_mutex.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/updates/kept.h"
#include "executor/updates/unpack.h"

namespace executor {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::size_t NOTES_CHARS = 2000;
constexpr std::size_t ERROR_CHARS = 300;
constexpr double CLIENT_TIMEOUT_S = 60;
// The manifest and its signature are read whole before the signature proves
// them: a manifest is a few kilobytes, its signature under a hundred bytes.
constexpr std::size_t MANIFEST_MAX_BYTES = 1u << 20;
constexpr std::size_t SIGNATURE_MAX_BYTES = 4096;

std::string app_folder_of(const std::string& ddir) {
  fs::path p = platform::utf8_path(ddir) / "app";
  platform::create_owner_only_folders(p);
  return platform::path_utf8(p);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A reply whose status is no success, as the HTTP client's own errors read.
class StatusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string text_or(const Json* v, const char* fallback) {
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::string staged_version(const Json& st) {
  const Json* staged = reader::member(st, "staged");
  return staged && staged->is_object() ? text_of(reader::member(*staged, "version")) : std::string();
}

// The host part of an address, port included ("https://h:9/x" -> "h:9").
std::string host_in(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The errors a check records rather than passing on: the network, the file
// system, archives and bad values. The interface shows the text after "The
// update check failed: ", so it carries no such prefix of its own.
std::optional<std::string> failure_text(const std::exception& e, const std::string& url) {
  if (net::never_reached(e))
    return "couldn't reach the release server (" + host_in(url) +
           "): check this computer's internet connection, then try again";
  if (const auto* t = dynamic_cast<const net::TransportError*>(&e)) return t->describe();
  if (dynamic_cast<const StatusError*>(&e) || dynamic_cast<const std::system_error*>(&e) ||
      dynamic_cast<const ArchiveError*>(&e) || dynamic_cast<const std::invalid_argument*>(&e))
    return std::string(e.what());
  return std::nullopt;
}

awaitable<net::HttpReply> fetch(net::HttpClient& client, const std::string& url, Headers headers,
                                std::size_t max_body, std::function<void(std::string_view)> on_data = {}) {
  Request req;
  req.method = "GET";
  req.url = url;
  req.headers = std::move(headers);
  req.timeout = 0;  // a large artifact takes what it takes; each wait has its own limit
  net::CallOptions opts{.follow_redirects = true,
                        .phase_timeout = CLIENT_TIMEOUT_S,
                        .on_data = std::move(on_data),
                        .max_body = max_body};
  net::HttpReply reply = co_await client.request(std::move(req), std::move(opts));
  if (reply.status < 200 || reply.status >= 300)
    throw StatusError("HTTP " + std::to_string(reply.status) + " from " + url);
  co_return reply;
}

// The file a download goes to; its folder cleared of everything else later.
struct Target {
  fs::path dir, file, part;
};

Target target_of(const std::string& ddir, const std::string& kind, const std::string& version) {
  Target t;
  t.dir = platform::utf8_path(ddir) / "updates";
  platform::create_owner_only_folders(t.dir);
  const std::string ext = kind.starts_with("windows") ? ".exe" : ".tgz";
  t.file = t.dir / platform::utf8_path(kind + "-" + version + ext);
  t.part = t.file;
  t.part += ".part";
  return t;
}

void clear_folder_but(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path() == keep) continue;
    std::error_code ignored;
    if (!entry.is_directory(ignored)) fs::remove(entry.path(), ignored);
  }
}

// Puts a file's bytes on the disk, so that a record naming it never outlives
// its content in a crash; the check records a failure like any file error.
void flush_file(const fs::path& file) {
  const int fd = platform::open_read(file);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + platform::path_utf8(file));
  const bool ok = platform::sync_file(fd);
  const int err = errno;
  platform::close_file(fd);
  if (!ok) throw std::system_error(err, std::generic_category(), "cannot flush " + platform::path_utf8(file));
}

// Every file and folder of an unpacked bundle, the folder itself included.
void flush_tree(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) platform::sync_folder(entry.path());
    else if (entry.is_regular_file()) flush_file(entry.path());
  }
  platform::sync_folder(root);
}

// A version names files and folders: nothing that could leave them.
bool safe_version(const std::string& v) {
  if (v.empty() || v.find("..") != std::string::npos) return false;
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '/' || c == '\\'; });
}

double hours_setting(const Json* v) {
  if (!reader::counts(v)) return 6;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string t = trim(v->get<std::string>());
    std::size_t used = 0;
    const double h = std::stod(t, &used);  // a text that is no number ends the tick
    if (used != t.size()) throw std::invalid_argument("updates.check_every_h is not a number: " + t);
    return h == 0 ? 6 : h;
  }
  throw std::invalid_argument("updates.check_every_h is not a number");
}

}  // namespace

std::string app_dir() { return app_folder_of(data_dir()); }

bool installable(std::string_view kind) {
  return std::find(INSTALLABLE.begin(), INSTALLABLE.end(), kind) != INSTALLABLE.end();
}

std::string platform_tag() {
  std::string machine = to_lower(platform::system_name().machine);
  if (machine == "x86_64" || machine == "amd64") machine = "amd64";
  else if (machine == "aarch64" || machine == "arm64") machine = "arm64";
#ifdef _WIN32
  return "win32-" + machine;
#else
  return "linux-" + machine;
#endif
}

bool compiled() { return env_or_empty("EXECUTOR_COMPILED") == "1"; }

std::pair<const Json*, bool> pick_artifact(const Json& arts, const std::string& kind) {
  if (!arts.is_object()) return {nullptr, false};
  if (kind == "bundle") {
    const Json* own = reader::member(arts, "bundle-" + platform_tag());
    if (reader::counts(own)) return {own, true};
    if (compiled()) return {nullptr, false};
  }
  const Json* art = reader::member(arts, kind);
  return {art && !art->is_null() ? art : nullptr, false};
}

Updater::Updater(Settings& settings, Store& store, boost::asio::any_io_executor ex, HasWorking has_working,
                 Notify notify, std::string ddir)
    : sleep([](double s) { return net::sleep_for(s); }),
      settings_(settings),
      store_(store),
      ex_(ex),
      has_working_(std::move(has_working)),
      notify_(std::move(notify)),
      ddir_(ddir.empty() ? data_dir() : std::move(ddir)),
      mono_(steady_seconds),
      started_(mono_()),
      checking_(std::make_unique<net::AsyncMutex>(ex)) {}

Updater::~Updater() = default;

std::string Updater::app_dir() const { return app_folder_of(ddir_); }

void Updater::set_mono(std::function<double()> mono) {
  mono_ = std::move(mono);
  started_ = mono_();
}

// ---- settings, record, window, idle test

Json Updater::cfg() const {
  Json c = settings_.section("updates");
  if (!c.is_object()) c = Json::object();
  if (!c.contains("enabled")) c["enabled"] = true;
  if (text_of(reader::member(c, "url")).empty()) {
    // Tests and private deployments move the built-in address.
    const char* env = std::getenv("EXECUTOR_RELEASE_URL");
    c["url"] = env ? std::string(env) : std::string(DEFAULT_URL);
  }
  return c;
}

Json Updater::state() const {
  Json st = UpdateKept(store_).state();
  return st.is_object() ? st : Json::object();
}

void Updater::_save(const Json& st) { UpdateKept(store_).keep_state(st); }

bool Updater::trading_day(std::chrono::year_month_day d) const {
  const DateTime day = DateTime::from_local(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day())));
  if (day.weekday() >= 5) return false;
  const Json window = settings_.section("window");
  const Json* holidays = reader::member(window, "holidays");
  if (!holidays || !holidays->is_array()) return true;
  const std::string iso_day = day.date_str();
  return std::none_of(holidays->begin(), holidays->end(), [&](const Json& h) { return h == iso_day; });
}

bool Updater::in_window(const DateTime& now) const {
  const DateTime india = now.astimezone(IST);
  if (!trading_day(india.date())) return true;
  const Json c = cfg();
  const std::string from = text_or(reader::member(c, "apply_from"), "16:00");
  const std::string to = text_or(reader::member(c, "apply_to"), "07:30");
  const std::string hm = iso(india).substr(11, 5);
  return hm >= from || hm < to;
}

std::string Updater::idle_reason() {
  try {
    if (Plans(store_).any()) return "an order is waiting for your confirmation";
    // An order still "new" is about to go out: a group's sells may wait for
    // its buys, and a restart now would leave the position half built.
    if (Views(store_).unsent_order(std::nullopt)) return "an order is working at a broker";
    if (has_working_ && has_working_()) return "an order is working at a broker";
    if (resync_running) {
      const std::optional<std::string> running = resync_running();
      if (running && !running->empty()) return "a resync is running";
    }
    return "";
  } catch (const std::exception& e) {
    return std::string("couldn't check: ") + e.what();
  }
}

Json Updater::status(std::optional<DateTime> now) {
  const DateTime at = now.value_or(this->now());
  const Json c = cfg();
  const Json st = state();
  const std::string kind = update_kind();
  auto field = [&](const char* k) {
    const Json* v = reader::member(st, k);
    return v ? *v : Json(nullptr);
  };
  Json available = field("available");
  if (available.is_object() && !newer(text_of(reader::member(available, "version")), VERSION)) available = nullptr;
  // Only a check that worked tells that this version is the newest.
  Json newest = nullptr;
  if (available.is_object())
    newest = available["version"];
  else if (!field("last_check").is_null() && field("error").is_null())
    newest = VERSION;
  const std::string waiting = idle_reason();
  return object_of("version", VERSION, "kind", kind.empty() ? std::string("source") : kind, "enabled",
                   reader::counts(reader::member(c, "enabled")), "can_install", installable(kind), "last_check",
                   field("last_check"), "error", field("error"), "available", available, "staged", field("staged"),
                   "needs_image", field("needs_image"), "installed", field("installed"), "in_window", in_window(at),
                   "window",
                   text_or(reader::member(c, "apply_from"), "") + "-" + text_or(reader::member(c, "apply_to"), ""),
                   "idle", waiting.empty(), "waiting_for", waiting, "required",
                   required_ ? Json(*required_) : Json(nullptr), "newest", newest);
}

// ---- install and requests

std::string Updater::install(const std::string& who, std::optional<DateTime> now, bool force_window) {
  Json st = state();
  if (!installable(update_kind()))
    return "this executor runs from source; updates are installed by the launcher (Docker image or exe)";
  const std::string version = staged_version(st);
  if (version.empty() || !newer(version, VERSION) || refused(st, version)) return "no newer release has been downloaded";
  if (!force_window && !in_window(now.value_or(this->now()))) {
    const Json c = cfg();
    return "updates install outside market hours (after " + text_or(reader::member(c, "apply_from"), "16:00") +
           ", before " + text_or(reader::member(c, "apply_to"), "07:30") + ")";
  }
  if (std::string why = idle_reason(); !why.empty()) return "waiting: " + why;
  const Json& staged = st["staged"];
  const std::string path = text_of(reader::member(staged, "path"));
  const Json* sha = reader::member(staged, "sha256");
  const std::string at = iso(this->now());
  const Json next = object_of("version", version, "kind", text_of(reader::member(staged, "kind")), "path",
                              path.empty() ? text_of(reader::member(staged, "file")) : path, "sha256",
                              sha ? *sha : Json(nullptr), "from", VERSION, "at", at, "by", who);
  replace_file(platform::utf8_under(app_dir(), "next.json"), dumps(next));
  st["installed"] = object_of("version", version, "from", VERSION, "at", at, "by", who);
  _save(st);
  store_.audit(who, "update_install", object_of("from", VERSION, "to", version));
  if (notify_)
    notify_("info", std::string("Updating the executor from ") + VERSION + " to " + version +
                        "; it restarts in a few seconds.");
  stop_with(RESTART_CODE, "installing release " + version);
  return "";
}

void Updater::require(const std::string& min_version) {
  required_ = min_version;
  check_now_ = true;
}

void Updater::recommend(const std::string&) { check_now_ = true; }

Json Updater::request(const std::string& who, bool anyway, std::optional<DateTime> now) {
  if (!installable(update_kind()))
    return object_of("result", "refused", "reason", "not_updatable", "text",
                     "This executor can't update itself (it runs from source); update it the way it was installed.");
  requested_ = object_of("who", who, "anyway", anyway, "at", iso(this->now()));
  const std::string version = staged_version(state());
  if (!version.empty() && newer(version, VERSION)) {
    const std::string why = install(who, now, anyway);
    if (!why.empty())
      return object_of("result", "started", "reason", "scheduled", "text",
                       "Update to " + version + " is queued: " + why + ".");
    requested_.reset();
    return object_of("result", "started", "reason", "installing", "text",
                     "Updating to " + version + "; it restarts in a few seconds.");
  }
  check_now_ = true;
  return object_of("result", "started", "reason", "checking", "text",
                   "Getting the newest release; it installs as soon as it's allowed.");
}

void Updater::request_quit(const std::string& reason) { stop_with(0, reason); }

void Updater::stop_with(int code, const std::string& reason) {
  restart_code = code;
  if (stop_reason.empty()) stop_reason = reason;
  if (server) server->stop();
}

// ---- versions the launcher would not keep

bool Updater::refused(const Json& st, const std::string& version) const {
  const Json* list = reader::member(st, "refused");
  return list && list->is_array() && std::find(list->begin(), list->end(), Json(version)) != list->end();
}

void Updater::refuse_failed_installs(const std::string& rolled_back) {
  Json st = state();
  std::vector<std::string> bad;
  if (!rolled_back.empty()) bad.push_back(rolled_back);
  const Json* installed = reader::member(st, "installed");
  if (installed && installed->is_object()) {
    const std::string v = text_of(reader::member(*installed, "version"));
    const bool handed_over = fs::exists(platform::utf8_path(app_dir()) / "next.json");
    if (newer(v, VERSION) && text_of(reader::member(*installed, "from")) == VERSION && !handed_over) bad.push_back(v);
  }
  bool changed = false;
  for (const std::string& v : bad) {
    if (!refused(st, v)) {
      if (!st["refused"].is_array()) st["refused"] = Json::array();
      st["refused"].push_back(v);
      changed = true;
    }
    if (staged_version(st) == v) {
      st["staged"] = nullptr;
      changed = true;
    }
  }
  if (changed) _save(st);
}

// ---- check and download

std::string Updater::kind_label(const std::string& kind) const {
  return kind == "bundle" ? kind + ", " + platform_tag() : kind;
}

awaitable<Json> Updater::check(net::HttpClient* client) {
  // A check from the web interface and the loop's would share the download
  // files and overwrite each other's record.
  auto guard = co_await checking_->scoped();
  if (client) co_return co_await check_locked(*client);
  net::HttpClientOptions options;
  options.tls.ca_file = ca_file;
  net::HttpClient own(ex_, options);
  struct Close {
    net::HttpClient& c;
    ~Close() { c.close(); }
  } close{own};
  co_return co_await check_locked(own);
}

awaitable<Json> Updater::fetch_verified(net::HttpClient& client, const std::string& url) {
  const std::size_t slash = url.rfind('/');
  const std::string sig_url = (slash == std::string::npos ? url : url.substr(0, slash)) + "/manifest.sig";
  // Braced lists inside a co_await expression are miscompiled by GCC 12.
  const Headers nocache{{"Cache-Control", "no-cache"}};
  for (int attempt = 1;; ++attempt) {
    const net::HttpReply body = co_await fetch(client, url, nocache, MANIFEST_MAX_BYTES);
    const net::HttpReply sig = co_await fetch(client, sig_url, nocache, SIGNATURE_MAX_BYTES);
    try {
      co_return verify_manifest(body.body, sig.body);
    } catch (const ReleaseError&) {
      if (attempt == 2) throw;
    }
    co_await sleep(RETRY_S);
  }
}

awaitable<Json> Updater::check_locked(net::HttpClient& client) {
  Json st = state();
  st["last_check"] = iso(this->now());
  const std::string url = text_of(reader::member(cfg(), "url"));
  try {
    const Json manifest = co_await fetch_verified(client, url);
    st["error"] = nullptr;
    const std::string version = manifest["version"].is_string() ? manifest["version"].get<std::string>()
                                                                 : manifest["version"].dump();
    if (!newer(version, VERSION)) {
      st["available"] = nullptr;
      _save(st);
      co_return st;
    }
    const Json* notes = reader::member(manifest, "notes");
    const Json* released = reader::member(manifest, "released_at");
    st["available"] = object_of("version", version, "notes", cut_utf8(text_of(notes), NOTES_CHARS), "released_at",
                                released ? *released : Json(nullptr));
    // The version names the download and the unpacked folder.
    if (!safe_version(version)) throw ReleaseError("the release manifest is not for this app");
    const std::string kind = update_kind();
    const auto [art, platform_bundle] =
        kind.empty() ? std::pair<const Json*, bool>{nullptr, false} : pick_artifact(manifest["artifacts"], kind);
    if (!kind.empty() && !art) {
      st["error"] = "release " + version + " has nothing for this install (" + kind_label(kind) + ")";
    } else if (art && staged_version(st) != version && !refused(st, version)) {
      if (!art->is_object() || !reader::member(*art, "url") || !(*art)["url"].is_string() ||
          !reader::member(*art, "sha256") || !(*art)["sha256"].is_string())
        throw std::invalid_argument("the release's " + kind + " entry has no url or sha256");
      st["staged"] = co_await _download(client, url, version, kind, *art);
      st["needs_image"] = nullptr;
      const std::string req_sha = text_of(reader::member(*art, "requirements_sha256"));
      const char* own_sha = std::getenv("EXECUTOR_REQ_SHA");
      if (kind == "bundle" && !platform_bundle && !req_sha.empty() && own_sha && req_sha != own_sha) {
        st["needs_image"] = version;
        st["staged"] = nullptr;
        if (notify_)
          notify_("warn", "Executor " + version +
                              " needs a new Docker image (it brings new runtime libraries). Run the install command "
                              "again on the server to update (or: docker compose pull && docker compose up -d); "
                              "automatic updates can't install this one.");
      }
    }
  } catch (const ReleaseError& e) {
    st["error"] = e.what();
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    const std::optional<std::string> text = failure_text(e, url);
    if (!text) throw;
    st["error"] = cut_utf8(*text, ERROR_CHARS);
  }
  _save(st);
  co_return st;
}

namespace {

// Deleting an artifact of many megabytes takes the file system a while: not
// on the loop, which goes on answering meanwhile. A cancelled task cannot
// wait for the pool, so its file goes at once.
awaitable<void> discard(fs::path file, std::exception_ptr why) {
  if (why && net::is_cancellation(why)) {
    std::error_code ignored;
    fs::remove(file, ignored);
    co_return;
  }
  auto remove = [file = std::move(file)] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };
  co_await net::Blocking::shared().run(std::move(remove));
}

// The size an artifact entry declares, else the most any artifact may have;
// a declared size past that is refused before anything is fetched.
std::size_t artifact_limit(const Json& art) {
  const Json* size = reader::member(art, "size");
  if (!size || size->is_null()) return ARTIFACT_MAX_BYTES;
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() > ARTIFACT_MAX_BYTES)
    throw std::invalid_argument("the release's artifact declares a size that is not a whole number up to " +
                                std::to_string(ARTIFACT_MAX_BYTES >> 20) + " MiB");
  return static_cast<std::size_t>(size->get<std::uint64_t>());
}

}  // namespace

awaitable<Json> Updater::_download(net::HttpClient& client, const std::string& manifest_url,
                                   const std::string& version, const std::string& kind, const Json& art) {
  const Target t = target_of(ddir_, kind, version);
  const std::string part = platform::path_utf8(t.part);
  // Whatever ends a download early leaves no part file behind: a refused or
  // cut-off download is never resumed, so its bytes only fill the disk.
  std::exception_ptr failed;
  std::string digest;
  try {
    const std::size_t limit = artifact_limit(art);
    {
      std::ofstream out(t.part, std::ios::binary | std::ios::trunc);
      if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + part);
      const std::string from = artifact_url(manifest_url, art["url"].get<std::string>());
      std::function<void(std::string_view)> write = [&out, &part](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + part);
      };
      co_await fetch(client, from, Headers(), limit, std::move(write));
      out.close();
      if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + part);
    }
    // Callables are named before the co_await: GCC 12 destroys a temporary
    // inside a co_await expression twice.
    // Flushed here, on the pool: left to the system, a hundred megabytes of
    // unwritten pages would hold up the store's next commit on the loop.
    auto hash = [part] {
      flush_file(platform::utf8_path(part));
      return sha256_file(part);
    };
    digest = co_await net::Blocking::shared().run(std::move(hash));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    co_await discard(t.part, failed);
    std::rethrow_exception(failed);
  }
  const std::string want = art["sha256"].get<std::string>();
  if (digest != want) {
    co_await discard(t.part, nullptr);
    throw ReleaseError("the download of " + version + " doesn't match the signed release; discarded");
  }
  fs::rename(t.part, t.file);
  Json record = object_of("version", version, "kind", kind, "file", platform::path_utf8(t.file), "sha256", want, "at",
                          iso(this->now()));
  if (kind == "bundle") {
    const std::string tgz = platform::path_utf8(t.file);
    auto unpack = [this, tgz, version] { return _unpack(tgz, version); };
    try {
      record["path"] = co_await net::Blocking::shared().run(std::move(unpack));
    } catch (...) {
      failed = std::current_exception();
    }
    // A bundle that does not unpack is not kept: the next check fetches it anew.
    if (failed) {
      co_await discard(t.file, failed);
      std::rethrow_exception(failed);
    }
  }
  // The older downloads are as large as this one (see the discard above).
  auto clear = [dir = t.dir, keep = t.file] {
    clear_folder_but(dir, keep);
    platform::sync_folder(dir);  // the rename into place
  };
  co_await net::Blocking::shared().run(std::move(clear));
  log::get("executor.updater")->info("update {} downloaded ({})", version, kind);
  co_return record;
}

std::string Updater::_unpack(const std::string& tgz, const std::string& version) {
  const fs::path final_dir = platform::utf8_path(app_dir()) / platform::utf8_path(version);
  fs::path tmp = final_dir;
  tmp += ".tmp";
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  if (!fs::create_directories(tmp)) throw std::system_error(EEXIST, std::generic_category(), platform::path_utf8(tmp));
  // A refused or damaged bundle leaves no half-unpacked folder behind.
  try {
    extract_tgz(tgz, tmp);
    if (!fs::is_regular_file(tmp / BUNDLE_PACKAGE / BUNDLE_ENTRY))
      throw ReleaseError("the bundle has no executor package");
    flush_tree(tmp);
  } catch (...) {
    fs::remove_all(tmp, ignored);
    throw;
  }
  fs::remove_all(final_dir, ignored);
  fs::rename(tmp, final_dir);
  platform::sync_folder(final_dir.parent_path());
  return platform::path_utf8(final_dir);
}

// ---- the loop

awaitable<void> Updater::tick(std::optional<DateTime> now) {
  if (busy_) co_return;
  if (!reader::counts(reader::member(cfg(), "enabled")) && !check_now_ && !requested_) co_return;
  busy_ = true;
  struct Idle {
    bool& b;
    ~Idle() { b = false; }
  } idle{busy_};
  Json st = state();
  double every = hours_setting(reader::member(cfg(), "check_every_h")) * 3600;
  if (!text_of(reader::member(st, "error")).empty()) every = std::min(every, ERROR_RETRY_S);
  const std::string last = text_of(reader::member(st, "last_check"));
  bool due = check_now_;
  if (!due && mono_() - started_ >= FIRST_CHECK_S) {
    due = last.empty();
    if (!due) {
      const double since = std::chrono::duration<double>(this->now() - parse_ts(last)).count();
      due = since >= every;
    }
  }
  if (due) {
    check_now_ = false;
    st = co_await check();
  }
  const std::optional<Json> req = requested_;
  std::string staged = staged_version(st);
  if (req && !staged.empty() && newer(staged, VERSION) && installable(update_kind())) {
    if (install(text_of(reader::member(*req, "who")), now, reader::counts(reader::member(*req, "anyway"))).empty())
      requested_.reset();
    co_return;
  }
  if (req && !check_now_) requested_.reset();
  if (!reader::counts(reader::member(cfg(), "enabled"))) co_return;
  staged = staged_version(st);
  if (!staged.empty() && installable(update_kind())) {
    const bool forced = required_ && (required_->empty() || !newer(*required_, staged));
    if (forced) install("auto:required", now, true);
    else install("auto", now, false);
  }
}

awaitable<void> Updater::run() {
  for (;;) {
    try {
      co_await tick();
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.updater"), "updater: {}", e.what());
    }
    co_await sleep(LOOP_S);
  }
}

}  // namespace executor
