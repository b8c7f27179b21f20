// The operator's funds refresh: reads the funds of a list of accounts at
// once, reports them and journals the outcome. (The periodic funds reads
// belong to the scheduler.)
#include <spdlog/spdlog.h>

#include <memory>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/reads.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

// The result record of one account's read, from what Accounts.funds gave.
Json funds_record(const Json& read) {
  Json rec = {{"ok", !read.contains("error")}, {"funds_at", read.value("funds_at", Json())}};
  if (reader::counts(reader::member(read, "funds"))) rec["funds"] = read["funds"];
  if (reader::counts(reader::member(read, "funds_detail"))) rec["detail"] = read["funds_detail"];
  if (reader::counts(reader::member(read, "error"))) rec["error"] = sync::_cut_error(reader::text(read["error"]));
  return rec;
}

boost::asio::awaitable<void> fill(std::shared_ptr<std::vector<Json>> got, std::size_t at,
                                  boost::asio::awaitable<Json> read) {
  Json rec = co_await std::move(read);
  (*got)[at] = std::move(rec);
}

}  // namespace

boost::asio::awaitable<Json> BookSync::funds_one(std::string ref) {
  if (!accounts_.rows.get(ref)) co_return Json{{"ok", false}, {"error", "account missing"}};
  Json read;
  try {
    read = co_await accounts_.reads.funds(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    read = Json{{"error", e.what()}};
  }
  // The next periodic read waits a full period from this one.
  _funds_at[ref] = mono();
  co_return funds_record(read);
}

boost::asio::awaitable<Json> BookSync::funds_refresh(std::vector<std::string> refs, std::string refresh_id,
                                                     std::string who) {
  // Shared with the reads, which may outlive this frame when it is cancelled.
  auto got = std::make_shared<std::vector<Json>>(refs.size());
  std::vector<net::Task> reads;
  struct CancelLeft {
    std::vector<net::Task>& reads;
    ~CancelLeft() {
      for (auto& t : reads)
        if (!t.done()) t.cancel();
    }
  } cancel_left{reads};
  for (std::size_t i = 0; i < refs.size(); ++i) reads.push_back(tasks_.spawn(fill(got, i, funds_one(refs[i]))));
  for (auto& t : reads) co_await t.wait();
  // An error outside an account's read ends the refresh, once every read has ended.
  for (auto& t : reads)
    if (auto error = t.error()) std::rethrow_exception(error);

  Json result = Json::object();
  std::int64_t ok = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (sync::_ok((*got)[i])) ++ok;
    result[refs[i]] = (*got)[i];
  }
  if (reports_) {
    try {
      co_await reports_->funds_refresh(refresh_id, result);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(sync::logger(), "funds refresh report: {}", e.what());
    }
  }
  funds_last_ = Json{{"id", refresh_id}, {"at", iso()}, {"accounts", result}, {"by", who}};
  const auto failed = static_cast<std::int64_t>(refs.size()) - ok;
  sync::_journal(store_, "funds refresh", "done",
                 Json{{"id", refresh_id}, {"by", who}, {"ok", ok}, {"failed", failed}});
  co_return result;
}

}  // namespace executor
