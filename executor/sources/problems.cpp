// Problem reports: notices that carry a problem code (and the problem reports
// of notices the trader was told of another way) go to the service as
// "problem" report frames, or are kept (the last 50) until the link next goes
// live. Other components send their report frames through `send_report`.
#include <boost/asio/post.hpp>

#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/net/websocket.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor {

using link::str;

namespace {
// The notice's text as the service gets it: its own wording when the notice
// carries one (which may name an alert the trader's text does not).
std::string report_text(const Json& d) {
  std::string text = str(d, "report_text");
  return text.empty() ? str(d, "text") : text;
}
}  // namespace

void SignalSource::_on_notice(const std::string& kind, const Json& d) {
  // A problem report is a notice the trader was told of another way.
  if ((kind != "notice" && kind != "problem_report") || str(d, "problem").empty()) return;
  Json c = cfg();
  const Json* enabled = reader::member(c, "enabled");
  const Json* problems = reader::member(c, "problems");
  if (!enabled || *enabled != true || (problems && *problems == false)) return;
  Json frame{{"t", "report"},
             {"type", "problem"},
             {"at", iso()},
             {"text", cut_utf8(squeeze_spaces(report_text(d)), PROBLEM_TEXT_MAX)},
             {"code", str(d, "problem")}};
  Json id = ident(str(d, "strategy"));
  for (auto& [k, v] : id.items()) frame[k] = v;
  if (std::string account = str(d, "account"); !account.empty()) frame["account_ref"] = account;
  if (loop_ && std::this_thread::get_id() == loop_thread_) spawn_live(send_problem(std::move(frame)));
  else if (loop_) boost::asio::post(*loop_, [this, frame = std::move(frame)]() mutable {
    spawn_live(send_problem(std::move(frame)));
  });
  else _keep_problem(std::move(frame));
}

Json SignalSource::ident(const std::string& sid) {
  if (sid.empty()) return Json::object();
  auto row = Strategies(store_).service_identity(sid);
  if (!row) return Json::object();
  const std::string& remote = row->remote_id;
  Json out{{"strategy_id", remote.empty() ? sid : remote}};
  if (const std::string& client = row->client; !client.empty()) out["client"] = client;
  return out;
}

void SignalSource::_keep_problem(Json frame) {
  std::lock_guard lock(problems_mutex_);
  pending_problems_.push_back(std::move(frame));
  if (pending_problems_.size() > PROBLEMS_KEPT)
    pending_problems_.erase(pending_problems_.begin(),
                            pending_problems_.end() - static_cast<std::ptrdiff_t>(PROBLEMS_KEPT));
}

std::vector<Json> SignalSource::pending_problems() const {
  std::lock_guard lock(problems_mutex_);
  return pending_problems_;
}

net::awaitable<void> SignalSource::send_problem(Json frame) {
  try {
    std::string channel;
    if (str(cfg(), "delivery") == "webhook") {
      auto post = rest("POST", "/v0/reports", frame);
      co_await std::move(post);
      channel = "rest";
    } else if (ws_ && state_ == "live") {
      auto send = send_frame(frame);
      co_await std::move(send);
      channel = "websocket";
    } else {
      _keep_problem(std::move(frame));
      co_return;
    }
    store_.traffic(channel, "out", name,
                   {.kind = "problem",
                    .status = "ok",
                    .detail = Json{{"code", frame["code"]}, {"text", frame["text"]}}});
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    _keep_problem(std::move(frame));
  }
}

net::awaitable<void> SignalSource::flush_problems() {
  std::vector<Json> taken;
  {
    std::lock_guard lock(problems_mutex_);
    taken.swap(pending_problems_);
  }
  for (Json& frame : taken) {
    auto send = send_problem(std::move(frame));
    co_await std::move(send);
  }
}

net::awaitable<std::string> SignalSource::send_report(Json frame) {
  if (str(cfg(), "delivery") == "webhook") {
    auto post = rest("POST", "/v0/reports", std::move(frame));
    co_await std::move(post);
    co_return "rest";
  }
  if (!ws_ || state_ != "live") co_return "";
  auto send = send_frame(frame);
  co_await std::move(send);
  co_return "websocket";
}

}  // namespace executor
