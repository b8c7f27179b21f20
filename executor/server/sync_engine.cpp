#include "executor/server/sync_engine.h"

#include "executor/engine/engine.h"

namespace executor {

boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> EngineForSync::poll_account(std::string ref,
                                                                                             bool always) {
  co_return co_await engine_.tracking().read_and_apply(std::move(ref), always);
}

Json EngineForSync::book_reads(const std::string& ref) const {
  const std::optional<BookRead> read = engine_.tracking().book_read(ref);
  if (!read) return Json::object();
  const BookRead& r = *read;
  Json out = {{"ok", r.ok}, {"at", r.at}};
  if (r.error) out["error"] = *r.error;
  return out;
}

bool EngineForSync::has_working(const std::string& ref) { return engine_.tracking().has_working(ref); }

void EngineForSync::book_sync(BookSync* sync) {
  sync_ = sync;
  engine_.operations().order_sync(sync ? &port_ : nullptr);
}

std::vector<std::string> EngineForSync::Port::resync_scope(const std::optional<std::string>& account_ref) {
  return owner_.sync_->resync_scope(account_ref);
}

int EngineForSync::Port::resync_wait(const std::optional<std::string>& account_ref) {
  return owner_.sync_->resync_wait(account_ref);
}

void EngineForSync::Port::start_resync(std::vector<std::string> refs, std::string resync_id, std::string who,
                                       std::optional<std::string> account_ref, bool hard) {
  owner_.sync_->start_resync(std::move(refs), std::move(resync_id), std::move(who), std::move(account_ref), hard);
}

int EngineForSync::Port::funds_refresh_wait(const std::optional<std::string>& account_ref) {
  return owner_.sync_->funds_refresh_wait(account_ref);
}

void EngineForSync::Port::start_funds_refresh(std::vector<std::string> refs, std::string refresh_id, std::string who,
                                              std::optional<std::string> account_ref) {
  owner_.sync_->start_funds_refresh(std::move(refs), std::move(refresh_id), std::move(who), std::move(account_ref));
}

}  // namespace executor
