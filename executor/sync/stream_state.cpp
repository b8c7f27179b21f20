// The stream state of each account, its journal rows and the login checks
// that park or end an account's stream.
#include <cctype>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/store/store.h"
#include "executor/sync/callbacks.h"
#include "executor/sync/sync.h"

namespace executor {

namespace sync {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `word` in `text` with no digit right before or after it.
bool whole_number_in(std::string_view text, std::string_view word) {
  // The search goes on after a rejected hit: in "order 54012: http 401" the first "401" has digits
  // around it, the second counts.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && is_digit(text[at - 1]);
    const auto end = at + word.size();
    const bool after = end < text.size() && is_digit(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

bool _is_auth(std::string_view text) {
  const std::string low = to_lower(text);
  for (std::string_view word : AUTH_WORDS) {
    // Entries that start with a digit need a whole-number match; the others match anywhere, so
    // "unauthor" covers both "Unauthorized" and "unauthorised".
    const bool number = is_digit(word.front());
    if (number ? whole_number_in(low, word) : low.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string _mask(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // Short values would blank out ordinary text, and an empty one would match at every position
    // and keep the loop below from ending.
    if (secret.size() < 4) continue;
    // The search resumes behind the three stars just written, not inside them.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace sync

namespace {

// Fields that outlive a change of status; _set drops all others, such as "reason", unless the
// caller passes them again.
const std::set<std::string> KEPT_FIELDS{"events", "last_event_at", "connected_at", "reconnects"};

void journal(Store& store, const std::optional<AccountRow>& row, const std::string& ref, const std::string& status,
             const Json& detail) {
  TrafficFields f;
  f.source = ref;
  f.kind = "stream";
  f.status = status;
  if (!detail.is_null()) f.detail = detail;
  store.traffic("broker", "in", row ? row->broker : "", f);
}

}  // namespace

void BookSync::_set(const std::string& ref, const std::string& status, const Json& fields) {
  const auto found = streams_.find(ref);
  const Json cur = found == streams_.end() ? Json::object() : found->second;
  Json st = Json::object();
  for (const auto& [k, v] : cur.items())
    if (KEPT_FIELDS.contains(k)) st[k] = v;
  const std::string since = reader::text_of(cur, {"since"});
  const bool same = cur.value("status", Json()) == Json(status);
  // "since" marks when the status began, so setting the same status again keeps the old time.
  st["since"] = same && !since.empty() ? since : iso();
  st["status"] = status;
  // Written last, so a caller's value wins over a kept one, as with the "reconnects" that
  // _connected passes.
  for (const auto& [k, v] : fields.items()) st[k] = v;
  streams_[ref] = std::move(st);
  // Doubt belongs to an open connection and ends with it.
  if (status != "connected") _doubt.erase(ref);
  ++shown_;
}

void BookSync::_connected(const std::string& ref) {
  if (_doubt.erase(ref)) ++shown_;
  const auto found = streams_.find(ref);
  const Json st = found == streams_.end() ? Json::object() : found->second;
  // "connected_at" survives drops, so its presence tells a reconnect from a first connection: the
  // first gives 0 reconnects, the next 1.
  const bool again = !reader::blank(reader::member(st, "connected_at"));
  const std::int64_t reconnects = reader::to_int(reader::member(st, "reconnects")) + (again ? 1 : 0);
  _set(ref, "connected", Json{{"reason", ""}, {"connected_at", iso()}, {"stale", 0}, {"reconnects", reconnects}});
  _log(ref, "connected");
  // An open websocket disproves an earlier mark that this login has none.
  PostbackMarks(store_).clear_no_stream(ref);
  // Order changes during the gap sent no message here, so the book is read promptly.
  nudge(ref);
  if (again) _log(ref, "resync", Json{{"why", "reconnected"}});
}

// An order message only raises the tally and asks for a book read; its content is not applied. The
// kind goes back unchanged, so callers can pass it through.
std::string BookSync::_count(const std::string& ref, const std::string& kind) {
  if (kind == "order") {
    Json& st = streams_[ref];
    // For an account without state, operator[] has just made a null value, which becomes an object
    // before fields are set.
    if (!st.is_object()) st = Json::object();
    st["events"] = reader::to_int(reader::member(st, "events")) + 1;
    st["last_event_at"] = iso();
    ++shown_;
    nudge(ref);
  }
  return kind;
}

void BookSync::_park(const std::string& ref, const std::string& status, const std::string& reason,
                     const Json& detail) {
  const std::optional<AccountRow> row = accounts_.rows.get(ref);
  // Keeps the session the account was parked with, or null without one, for comparing with the
  // row's later session.
  _parked[ref] = row && row->session ? Json(*row->session) : Json();
  ++shown_;
  _set(ref, status, Json{{"reason", reason}});
  journal(store_, row, ref, status, detail);
}

void BookSync::_refused(const std::string& ref) {
  const std::optional<AccountRow> row = accounts_.rows.get(ref);
  const std::string session = row ? row->session.value_or("") : "";
  if (!session.empty()) accounts_.sessions.mark_session_ended(ref, session);
  _park(ref, "refused", "the broker refused this login; log in again");
}

void BookSync::_log(const std::string& ref, const std::string& status, const Json& detail) {
  journal(store_, accounts_.rows.get(ref), ref, status, detail);
}

void BookSync::_check_login(const std::string& ref) {
  const Json r = engine_.book_reads(ref);
  const Json* ok = reader::member(r, "ok");
  // Only a recorded failure goes further; a missing record says nothing about the login.
  if (!ok || !ok->is_boolean() || ok->get<bool>()) return;
  // Other errors, such as a timeout, leave the session alone. Even a refusal only ends the session
  // here; parking is left to the caller.
  if (!sync::_is_auth(reader::text_of(r, {"error"}))) return;
  const std::optional<AccountRow> row = accounts_.rows.get(ref);
  const std::string session = row ? row->session.value_or("") : "";
  if (!session.empty()) accounts_.sessions.mark_session_ended(ref, session);
}

}  // namespace executor
