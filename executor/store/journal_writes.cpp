// The rows the store writes for every caller: the audit trail with the
// user behind the request, and the traffic journal.
#include <optional>
#include <string>
#include <utility>

#include "executor/core/util.h"
#include "executor/store/store.h"

namespace executor {

namespace {

thread_local std::string current_user;

}  // namespace

// ---- the user behind the current request ----

UserContext CURRENT_USER;

const std::string& UserContext::get() const { return current_user; }

UserContext::Scope UserContext::set(std::string user) {
  std::string previous = std::exchange(current_user, std::move(user));
  return Scope(std::move(previous));
}

UserContext::Scope::~Scope() { current_user = std::move(previous_); }

void Store::audit(const std::string& who, const std::string& what, const std::optional<Json>& detail) {
  const std::string& user = CURRENT_USER.get();
  const std::string& actor = who == "ui" && !user.empty() ? user : who;
  Json text = detail ? Json(dumps(*detail)) : Json(nullptr);
  x("INSERT INTO audit(ts,who,what,detail) VALUES(?,?,?,?)", {iso(), actor, what, text});
}

void Store::traffic(const std::string& channel, const std::string& direction, const std::string& platform,
                    const TrafficFields& f) {
  Json text = f.detail ? Json(dumps(*f.detail).substr(0, 2000)) : Json(nullptr);
  Json seq = f.seq ? Json(*f.seq) : Json(nullptr);
  x("INSERT INTO traffic(ts,channel,direction,platform,source,strategy,kind,seq,alert_id,status,detail,ip,size) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
    {iso(), channel, direction, platform, f.source, f.strategy, f.kind, seq, f.alert_id, f.status, text, f.ip,
     f.size});
}

}  // namespace executor
