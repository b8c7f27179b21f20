#include <chrono>
#include <thread>

#include "desktop/trayapp/tray.h"
#include "executor/core/text.h"

namespace executor::trayapp {

namespace {

constexpr char RESTART_Q[] =
    "Restart Zentrovia Executor?\n\nIt stops for a few seconds and then picks up where it left off.";
constexpr char QUIT_Q[] =
    "Quit Zentrovia Executor?\n\nWhile it is closed it does not place or manage orders for your strategies on this "
    "computer. Open it again from the Start menu.";
constexpr char CLOSED_Q[] =
    "The Zentrovia Executor window is closed. Quit Zentrovia Executor too?\n\nYes: quit. While it is closed it does "
    "not place or manage orders for your strategies on this computer.\n\nNo: keep it running in the background, so "
    "your strategies keep working. The Z icon by the clock opens it again.";
constexpr char NO_CLOUD[] = "The cloud executor isn't set up on this computer";
constexpr std::size_t DETAIL_ITEMS = 5;
constexpr std::size_t TITLE_MAX = 127;

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

template <class F>
void detached(F&& f) {
  std::thread(std::forward<F>(f)).detach();
}

}  // namespace

std::shared_ptr<Tray> Tray::create(std::string data, std::string version, launcher::Control& control,
                                   std::function<void()> open_ui, Message message, std::optional<Startup> startup,
                                   TrayKit kit) {
  return std::shared_ptr<Tray>(new Tray(std::move(data), std::move(version), control, std::move(open_ui),
                                        std::move(message), std::move(startup), std::move(kit)));
}

Tray::Tray(std::string data, std::string version, launcher::Control& control, std::function<void()> open_ui,
           Message message, std::optional<Startup> startup, TrayKit kit)
    : data_(std::move(data)), ctl_(control), open_ui_(std::move(open_ui)), message_(std::move(message)),
      kit_(std::move(kit)), version_(std::move(version)) {
  if (!kit_.facility) throw std::runtime_error("no tray facility on this system");
  if (startup && startup->on && startup->set) startup_ = *startup;
  for (const char* word : {"ok", "warn", "bad", "off"})
    images_[word] = kit_.facility->load_png(asset(std::string("tray-") + word + ".png"));
  started_at_ = now();
  menu_ = make_menu();
  icon_ = kit_.facility->make_icon("ZentroviaExecutor", images_.at("off"), DISPLAY, menu_);
}

Tray::~Tray() = default;

double Tray::now() const { return kit_.clock ? kit_.clock() : steady_seconds(); }

std::vector<MenuItem> Tray::make_menu() {
  // The items run on the facility's thread; the icon that holds them is
  // the tray's own, so they never outlive it.
  auto with = [this](auto f) { return [this, f] { return f(view()); }; };
  auto act = [this](void (Tray::*m)()) { return [this, m] { (this->*m)(); }; };
  std::vector<MenuItem> items;
  MenuItem title;
  title.text = with([](const View& v) { return std::string(DISPLAY) + " " + v.version; });
  title.enabled = false;
  items.push_back(title);
  MenuItem head;
  head.text = with([](const View& v) { return v.head; });
  head.enabled = false;
  items.push_back(head);
  for (std::size_t n = 0; n < DETAIL_ITEMS; ++n) {
    MenuItem line;
    line.text = with([n](const View& v) { return n < v.lines.size() ? v.lines[n] : std::string(); });
    line.visible = with([n](const View& v) { return n < v.lines.size(); });
    line.enabled = false;
    items.push_back(line);
  }
  items.push_back(MenuItem::line());
  MenuItem open;
  open.text = [] { return std::string("Open ") + DISPLAY; };
  open.action = act(&Tray::_open);
  open.is_default = true;
  items.push_back(open);
  MenuItem cloud;
  cloud.text = [] { return std::string("Open cloud executor"); };
  cloud.action = act(&Tray::_open_cloud);
  cloud.visible = with([](const View& v) { return v.cloud; });
  items.push_back(cloud);
  MenuItem restart;
  restart.text = [] { return std::string("Restart"); };
  restart.action = act(&Tray::_restart);
  items.push_back(restart);
  if (startup_.on) {
    MenuItem su;
    su.text = [] { return std::string("Start with Windows"); };
    su.action = act(&Tray::_toggle_startup);
    su.checked = [this] {
      try {
        return startup_.on();
      } catch (...) {
        return false;
      }
    };
    items.push_back(su);
  }
  items.push_back(MenuItem::line());
  MenuItem quit;
  quit.text = [] { return std::string("Quit"); };
  quit.action = act(&Tray::_quit);
  items.push_back(quit);
  return items;
}

Tray::View Tray::view() const {
  std::lock_guard<std::mutex> hold(m_);
  return {version_, state_, head_, lines_, cloud_};
}

std::function<void()> Tray::control_entry(bool stop) const {
  return stop ? ctl_.stop_entry() : ctl_.restart_entry();
}

bool Tray::wait_stop(double seconds) {
  std::unique_lock<std::mutex> hold(stop_m_);
  return stop_cv_.wait_for(hold, std::chrono::duration<double>(seconds), [this] { return stopped_; });
}

// ---- status

void Tray::refresh() {
  if (quitting_) return;
  const double t = now();
  const std::optional<Json> st = call(data_, "/local/status", "GET", 3, kit_.http);
  Summary s = summarise(st, started_at_, t);
  const bool cloud = st && st->is_object() && is_set(st->contains("cloud") ? &(*st)["cloud"] : nullptr);
  _balloons(s.state, s.head, t);
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(m_);
    if (st && st->is_object() && st->contains("version") && is_set(&(*st)["version"]) && (*st)["version"].is_string())
      version_ = (*st)["version"].get<std::string>();
    changed = s.state != state_ || s.head != head_ || s.lines != lines_ || cloud != cloud_;
    state_ = s.state;
    head_ = s.head;
    lines_ = s.lines;
    cloud_ = cloud;
  }
  if (!changed) return;
  icon_->set_image(images_.at(s.state));
  icon_->set_title(cut_utf8(std::string(DISPLAY) + "\n" + s.head, TITLE_MAX));
  icon_->update_menu();
}

void Tray::_balloons(const std::string& state, const std::string& head, double t) {
  if (state == "bad") {
    if (!bad_since_) bad_since_ = t;
    if (!told_bad_ && t - *bad_since_ >= BAD_NOTIFY_AFTER_S) {
      told_bad_ = true;
      notify(head + ". Signals don't reach this executor until it reconnects.");
    }
    return;
  }
  if (told_bad_ && state == "ok") notify("Connected again.");
  bad_since_.reset();
  told_bad_ = false;
}

void Tray::notify(const std::string& text) {
  try {
    icon_->balloon(text, DISPLAY);
  } catch (...) {
  }
}

void Tray::_log(const std::string& text) {
  try {
    if (kit_.log) kit_.log(text);
  } catch (...) {
  }
}

void Tray::_poll() {
  for (;;) {
    const bool off = view().state == "off";
    if (wait_stop(off ? kit_.off_poll_s : POLL_S)) return;
    try {
      refresh();
    } catch (...) {
    }
  }
}

void Tray::_promote() {
  for (int i = 0; i < 30; ++i) {
    if (wait_stop(kit_.promote_every_s)) return;
    std::string r;
    try {
      r = kit_.promote ? kit_.promote(kit_.exe) : promote_icon(kit_.exe);
    } catch (...) {
      return;
    }
    if (r == "not found") continue;
    if (r == "promoted") _log("tray icon moved out of the hidden icons");
    return;
  }
}

void Tray::_setup(Icon& icon) {
  icon.show();
  _log("tray icon shown");
  auto self = shared_from_this();
  detached([self] { self->_poll(); });
  if (kit_.compiled) detached([self] { self->_promote(); });
}

// ---- menu and actions

void Tray::start() {
  auto self = shared_from_this();
  detached([self] {
    try {
      self->icon_->run([self](Icon& icon) { self->_setup(icon); });
    } catch (...) {
    }
  });
}

void Tray::stop() {
  {
    std::lock_guard<std::mutex> hold(stop_m_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  try {
    icon_->stop();
  } catch (...) {
  }
}

void Tray::_open() { open_ui_(); }

void Tray::_open_cloud() {
  const std::optional<Json> r = call(data_, "/local/cloud_open", "GET", 3, kit_.http);
  std::string url;
  if (r && r->is_object() && r->contains("url") && (*r)["url"].is_string()) url = (*r)["url"].get<std::string>();
  // The answer comes from whatever listens on ui.json's port; the shell runs
  // or opens what it is handed, so only a web address goes to it.
  if (url.rfind("https://", 0) == 0 && url.size() > 8 && kit_.open_url) {
    kit_.open_url(url);
    return;
  }
  notify(NO_CLOUD);
}

bool Tray::_ask(const std::string& text, std::function<void()> then, bool default_no) {
  bool expected = false;
  if (!asking_.compare_exchange_strong(expected, true)) return false;
  auto self = shared_from_this();
  detached([self, text, then = std::move(then), default_no] {
    try {
      if (self->message_(text, true, default_no) && then) then();
    } catch (...) {
    }
    self->asking_ = false;
  });
  return true;
}

void Tray::_restart() { _ask(RESTART_Q, [this] { _do_restart(); }); }

void Tray::_do_restart() {
  started_at_ = now();
  if (call(data_, "/local/restart", "POST", 3, kit_.http)) return;
  if (auto restart = control_entry(false)) restart();
}

void Tray::_toggle_startup() {
  try {
    startup_.set(!startup_.on());
  } catch (const std::exception& e) {
    try {
      message_(e.what(), false, false);
    } catch (...) {
    }
  }
  icon_->update_menu();
}

void Tray::window_closed() {
  if (quitting_) return;
  {
    std::lock_guard<std::mutex> hold(stop_m_);
    if (stopped_) return;
  }
  _ask(CLOSED_Q, [this] { _do_quit(); }, true);
}

void Tray::_quit() { _ask(QUIT_Q, [this] { _do_quit(); }); }

void Tray::_do_quit() {
  quitting_ = true;
  icon_->set_image(images_.at("off"));
  icon_->set_title(std::string(DISPLAY) + ": closing\u2026");
  if (!call(data_, "/local/quit", "POST", 3, kit_.http)) {
    if (auto stop = control_entry(true)) {
      stop();
      return;
    }
  }
  auto self = shared_from_this();
  detached([self] {
    if (self->wait_stop(self->kit_.quit_fallback_s)) return;
    if (auto stop = self->control_entry(true)) stop();
  });
}

}  // namespace executor::trayapp
