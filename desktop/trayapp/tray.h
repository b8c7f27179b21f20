// The tray icon of the launcher process: the server's state at a glance
// (polled from /local/status), balloons when the signal source stays away
// and comes back, and a small menu to open, restart or quit. Portable; the
// icon itself is the Facility's.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/launcher/supervise.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/facility.h"
#include "executor/core/json.h"

namespace executor::trayapp {

inline constexpr char DISPLAY[] = "Zentrovia Executor";
inline constexpr double POLL_S = 5;
inline constexpr double BAD_NOTIFY_AFTER_S = 60;
inline constexpr char NOTIFY_KEY[] = "Control Panel\\NotifyIconSettings";

// A status or ui.json value that counts: present and none of null, false,
// 0, "", [], {}.
bool is_set(const Json* v);

// <folder of the program file>/assets/<name>.
std::string asset(const std::string& name);

// <data>/app/ui.json decoded; an empty map when missing or unreadable.
Json read_ui(const std::string& data);

using Http = std::function<platform::HttpReply(const platform::HttpAsk&)>;

// One call of the local control API at 127.0.0.1 with this run's token; the
// decoded answer ("{}" for an empty body), or nullopt for any failure.
std::optional<Json> call(const std::string& data, const std::string& path, const std::string& method = "GET",
                         double timeout = 3, const Http& http = platform::http_ask);

struct Summary {
  std::string state;  // "ok", "warn", "bad" or "off"
  std::string head;
  std::vector<std::string> lines;
};

// The status answer as the icon tells it. `wall` is the Unix time that
// decides which date is today for the last signal's line.
Summary summarise(const std::optional<Json>& st, double started_at, double now, std::optional<double> wall = std::nullopt);

// The "Last signal: " line's time for an ISO-8601 text, or nullopt when the
// text is no date and time.
std::optional<std::string> last_signal_text(const std::string& iso, double wall);

// Two program paths name one file: made absolute, "." and ".." resolved,
// "/" as "\", letters compared without case.
bool same_program(const std::string& a, const std::string& b);

// Marks the program's notification-area entry promoted: "promoted",
// "kept" (already marked) or "not found" (always, where there is no
// registry).
std::string promote_icon(const std::string& exe, const std::string& key = NOTIFY_KEY);

// Start with Windows as the menu sees it; empty functions: not offered.
struct Startup {
  std::function<bool()> on;
  std::function<void(bool)> set;  // throws with a text for the user
};

// What the tray is given of the system beyond the icon.
struct TrayKit {
  std::shared_ptr<Facility> facility;
  Http http = platform::http_ask;
  std::function<void(const std::string& url)> open_url;
  std::function<double()> clock;  // monotonic seconds; steady_clock when empty
  std::function<void(const std::string& text)> log;  // launcher.log; nothing when empty
  std::function<std::string(const std::string& exe)> promote;  // promote_icon when empty
  bool compiled = false;
  std::string exe;
  double quit_fallback_s = 20;
  double off_poll_s = 2;
  double promote_every_s = 1;
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  using Message = std::function<bool(const std::string& text, bool yesno, bool default_no)>;

  // Loads the four images (a missing one throws) and makes the icon, not
  // yet shown.
  static std::shared_ptr<Tray> create(std::string data, std::string version, launcher::Control& control,
                                      std::function<void()> open_ui, Message message,
                                      std::optional<Startup> startup = std::nullopt, TrayKit kit = {});
  ~Tray();

  void start();
  void stop();
  void window_closed();
  bool quitting() const { return quitting_; }

  // The menu's actions, as the facility runs them.
  void _open();
  void _open_cloud();
  void _restart();
  void _toggle_startup();
  void _quit();
  bool _ask(const std::string& text, std::function<void()> then, bool default_no = false);
  void _do_restart();
  void _do_quit();

  // The status side.
  void refresh();
  void _balloons(const std::string& state, const std::string& head, double now);
  void notify(const std::string& text);

  // A copy of what the menu shows.
  struct View {
    std::string version, state, head;
    std::vector<std::string> lines;
    bool cloud = false;
  };
  View view() const;
  const std::vector<MenuItem>& menu() const { return menu_; }
  Icon& icon() { return *icon_; }

 private:
  Tray(std::string data, std::string version, launcher::Control& control, std::function<void()> open_ui,
       Message message, std::optional<Startup> startup, TrayKit kit);
  std::vector<MenuItem> make_menu();
  void _setup(Icon& icon);
  void _poll();
  void _promote();
  void _log(const std::string& text);
  double now() const;
  // True when the stop event was set before `seconds` passed.
  bool wait_stop(double seconds);
  std::function<void()> control_entry(bool stop) const;

  const std::string data_;
  launcher::Control& ctl_;
  std::function<void()> open_ui_;
  Message message_;
  Startup startup_;
  TrayKit kit_;
  std::map<std::string, Image> images_;
  std::vector<MenuItem> menu_;
  std::unique_ptr<Icon> icon_;

  mutable std::mutex m_;  // the fields below the menu reads
  std::string version_, state_ = "off", head_ = "Starting\u2026";
  std::vector<std::string> lines_;
  bool cloud_ = false;
  std::atomic<double> started_at_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> asking_{false};
  std::optional<double> bad_since_;
  bool told_bad_ = false;

  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

}  // namespace executor::trayapp
