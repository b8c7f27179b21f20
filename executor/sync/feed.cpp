// How the executor follows each account's orders right now: the account
// card's status map (stream state, read intervals, a sentence for the user,
// postbacks) and the small feed summary the state reports and resyncs carry.
#include <algorithm>
#include <cstdio>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/callbacks.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

// An interval in a label: at most six significant digits, no trailing zeros.
std::string secs(double v) {
  char buf[32];
  // So 60.0 prints as 60 and 2.5 as 2.5.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// An interval in a feed detail: 1.0, 0.5; "?" when there is none.
std::string detail_secs(const Json& v) {
  // Zero counts as no interval, just like a missing value or one that is not a number.
  if (!v.is_number() || v.get<double>() == 0) return "?";
  return shortest_float(v.get<double>());
}

// The first case that fits wins: a connected stream in doubt, a connected one, failing reads, then
// plain polling. Failing reads are therefore mentioned only while the stream is not connected.
std::string label(bool connected, bool doubt, bool failing, const SyncCfg& c) {
  const std::string active = secs(c.active_s);
  const std::string idle = secs(c.idle_s);
  if (connected && doubt)
    return "The broker's websocket isn't answering: book checked every " + idle + " s until it does (" + active +
           " s while an order is pending)";
  if (connected)
    return "Live updates from the broker; book also checked every " + secs(std::max(c.idle_s, sync::CONNECTED_IDLE_S)) +
           " s (" + idle + " s while an order is pending)";
  if (failing)
    return "Book reads are failing: checked every " + secs(std::max(c.idle_s, sync::FAILED_IDLE_S)) +
           " s until they work (every " + active + " s while an order is pending)";
  return "Syncs every " + active + " s while an order is pending, otherwise every " + idle + " s in market hours";
}

// A record without `ok` is not a failure, so an account with an empty read record keeps the
// ordinary label.
bool read_failed(const Json& read) {
  const Json* ok = reader::member(read, "ok");
  return ok && !reader::counts(ok);
}

// A missing key and a stored null look the same to the caller.
Json or_null(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return v ? *v : Json();
}

std::string setting_text(const Settings& settings, const char* key, const char* fallback) {
  // The section is held in a local because the pointer taken next points into it.
  const Json timing = settings.section("timing");
  const Json* v = reader::member(timing, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Filled by position in the return lists of decide, so the order of the fields matters.
struct Feed {
  std::string kind;
  bool connected = true;
  Json last;
  Json detail;
};

// The websocket kind's detail: why a stream that should run isn't up.
Json websocket_detail(const std::string& status, const std::string& reason, const Settings& settings) {
  if (status == "connected") return nullptr;
  if (status == "connecting") return "connecting";
  if (status == "down") return reason.empty() ? "reconnecting" : "reconnecting: " + reason;
  // The reason is matched word for word; rewording it where it is made would lose the hours here.
  // With the fallback times the detail reads "outside stream hours 09:00-15:45".
  if (status == "off" && reason == "connects in market hours")
    return "outside stream hours " + setting_text(settings, "stream_from", "09:00") + "-" +
           setting_text(settings, "stream_to", "15:45");
  return reason.empty() ? status : reason;
}

// Reduces a status map to one way of following the account. The order of the tests matters: paper
// first, then the statuses without a usable stream, so that whatever reaches the last line is
// described as a websocket. Polling counts as connected, a postback feed only once a postback has
// been seen.
Feed decide(const Json& s, const Settings& settings) {
  const Json& pb = reader::object_at(s, "postback");
  const bool has_pb = s.contains("postback");
  const Json* last_at = reader::member(pb, "last_at");
  // The tally's own time comes first, and the stored mark stands in when the tally has none.
  const Json pb_last = reader::counts(last_at) ? *last_at : or_null(pb, "seen_at");
  const bool seen = reader::counts(reader::member(pb, "seen_at")) || reader::to_int(reader::member(pb, "count")) != 0;
  const std::string status = reader::text_of(s, {"status"});
  const std::string reason{trim(reader::text_of(s, {"reason"}))};
  const std::string every = detail_secs(or_null(s, "active_s"));
  const std::string no_postback =
      "no postback received from the broker yet; checking the order book every " + every + " s while an order is open";

  if (reader::text_of(s, {"kind"}) == "paper") return {"polling", true, nullptr, "simulated (paper)"};
  if (status == "unavailable" && has_pb)
    return {"postback", seen, pb_last,
            seen ? Json("no websocket for this login; postback + polling") : Json("no websocket for this login; " + no_postback)};
  if (status == "unavailable" || (status == "none" && !has_pb))
    return {"polling", true, nullptr, reason.empty() ? Json() : Json(reason)};
  if (status == "none") return {"postback", seen, pb_last, seen ? Json() : Json(no_postback)};
  return {"websocket", status == "connected", or_null(s, "last_event_at"), websocket_detail(status, reason, settings)};
}

}  // namespace

// An unknown account gives an empty map, which feed turns into no summary.
Json BookSync::status(const std::string& ref) {
  const auto row = accounts_.rows.get(ref);
  return row ? status_of(*row) : Json::object();
}

// Combines the account's intervals, its stream state and its last book read. Paper accounts return
// early, before any driver or stream is looked up.
Json BookSync::status_of(const AccountRow& row_read) {
  const AccountRow* row = &row_read;
  const std::string& ref = row->account_ref;
  const SyncCfg c = cfg_of(*row);
  if (row->paper())
    return Json{{"kind", "paper"},
                {"active_s", c.active_s},
                {"idle_s", c.idle_s},
                {"custom", c.custom},
                {"label", "Simulated; pending orders checked every " + secs(c.active_s) + " s"}};

  const brokers::BrokerDriver* d = driver_of(row->broker);
  const bool websocket = sync::supports_stream(d);
  const auto found = streams_.find(ref);
  // Works on a copy, so the replacements below do not change the recorded stream state.
  Json st = found == streams_.end() ? Json::object() : found->second;
  if (!websocket) {
    st = Json{{"status", "none"}};
  } else if (st.empty()) {
    // With no state recorded, the account shows as connecting only if every condition for a stream
    // holds; a single miss, such as being outside the window, makes it off with a reason.
    const bool due = row->enabled && !row->draft && !_parked.contains(ref) && in_window() && session_valid(*row);
    st = due ? Json{{"status", "connecting"}, {"reason", ""}} : Json{{"status", "off"}, {"reason", _why_off(*row)}};
  }
  const bool connected = reader::text_of(st, {"status"}) == "connected";
  const Json read = engine_.book_reads(ref);

  Json out = {{"kind", "broker"}, {"websocket", websocket}};
  // Stream fields go in first, so the intervals and label written afterwards win over fields of
  // the same name.
  for (const auto& [k, v] : st.items()) out[k] = v;
  out["active_s"] = c.active_s;
  out["idle_s"] = c.idle_s;
  out["custom"] = c.custom;
  out["label"] = label(connected, _doubt.contains(ref), read_failed(read), c);
  out["last_read"] = read.empty() ? Json() : read;
  // Must come after the status and label are set, because the call reads the status from `out` and
  // may rewrite status, reason and label there.
  if (d && d->postback) out["postback"] = postback_block(ref, *d, c, out);
  return out;
}

// The postback address and tally; marks the account as depending on
// postbacks when the broker gives its login no websocket.
Json BookSync::postback_block(const std::string& ref, const brokers::BrokerDriver& d, const SyncCfg& c, Json& out) {
  Json pb = {{"path", postback_path(d.name)}, {"where", d.postback_where}};
  if (const auto t = postbacks_.find(ref); t != postbacks_.end())
    for (const auto& [k, v] : t->second.items()) pb[k] = v;
  // The stored marks are written after the tally's fields and replace any of the same name.
  PostbackMarks marks(store_);
  const std::string seen = marks.seen_at(ref);
  if (!seen.empty()) pb["seen_at"] = seen;
  if (const std::string old = marks.old_at(ref); !old.empty()) pb["old_at"] = old;
  const std::string status = reader::text_of(out, {"status"});
  // The stored mark counts only while the stream is neither up nor being tried. An account that is
  // "off" with the mark set thus becomes "unavailable" below, while a connected one keeps its
  // status.
  const bool needed =
      status == "unavailable" || (status != "connected" && status != "connecting" && marks.no_stream(ref));
  if (needed) {
    pb["needed"] = true;
    pb["why"] = d.postback_needed.empty() ? "This broker gives no websocket to this login." : d.postback_needed;
    out["status"] = "unavailable";
    out["reason"] = "";
    // Until a first postback has been seen, the earlier label stays, as polling is still what
    // brings updates.
    if (!seen.empty())
      out["label"] = "Order updates by postback; book also checked every " + secs(c.active_s) +
                     " s while an order is pending, otherwise every " + secs(c.idle_s) + " s";
  }
  return pb;
}

std::optional<Json> BookSync::feed(const std::string& ref) {
  const Json s = status(ref);
  if (s.empty()) return std::nullopt;
  Feed f = decide(s, settings_);
  // `since` moves only when the kind or the connected flag changes.
  auto prev = _feed_since.find(ref);
  // A websocket going from connected to down gets a new time; a changed detail or a newer event
  // keeps the old one. Either way `prev` ends up on a valid record for the lines below.
  if (prev == _feed_since.end() || prev->second.kind != f.kind || prev->second.connected != f.connected)
    prev = _feed_since.insert_or_assign(ref, FeedSince{f.kind, f.connected, iso()}).first;
  return Json{{"kind", f.kind},
              {"connected", f.connected},
              {"since", prev->second.since},
              {"detail", f.detail},
              {"poll_active_s", or_null(s, "active_s")},
              {"poll_idle_s", or_null(s, "idle_s")},
              {"last_event_at", f.last}};
}

}  // namespace executor
