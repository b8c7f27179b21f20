#include "executor/server/sync_engine.h"

#include "executor/engine/engine.h"

namespace executor {

boost::asio::awaitable<std::optional<std::vector<OrderState>>> EngineForSync::poll_account(std::string ref,
                                                                                          bool always) {
  co_return co_await engine_.poll_account(std::move(ref), always);
}

Json EngineForSync::book_reads(const std::string& ref) const {
  const auto found = engine_.book_reads.find(ref);
  if (found == engine_.book_reads.end()) return Json::object();
  const BookRead& r = found->second;
  Json out = {{"ok", r.ok}, {"at", r.at}};
  if (r.error) out["error"] = *r.error;
  return out;
}

bool EngineForSync::has_working(const std::string& ref) { return engine_.has_working(ref); }

void EngineForSync::book_sync(BookSync* sync) { engine_.book_sync = sync; }

}  // namespace executor
