// Broker profiles: who a login belongs to, read from the broker after a
// login or on request; the last good profile is kept in the account row and
// the masked replies that produced it under kv "profile_raw:<ref>".
#include "executor/accounts/profiles.h"

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/store/capture_mask.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {


namespace {
constexpr const char* NOT_KEPT = "(too large: not kept)";

// Not empty, and no error named in it.
bool good_profile(const Json& profile) {
  return profile.is_object() && !profile.empty() && reader::blank(reader::member(profile, "error"));
}

// A reply summary with its body masked; a reply that is no map is masked whole.
Json masked_reply(const Json& reply) {
  if (!reply.is_object()) return redact(reply);
  Json out = reply;
  out["body"] = redact(reply.contains("body") ? reply["body"] : Json());
  return out;
}

using reader::member_or_null;
}  // namespace

Profiles::Profiles(AccountRows& rows, DriverAccounts& drivers, Gateway& gateway, Store& store, const WallClock& wall)
    : rows_(rows), drivers_(drivers), gateway_(gateway), store_(store), wall_(wall) {}

awaitable<Json> Profiles::refresh(std::string ref, std::optional<Json> login_replies) {
  const brokers::BrokerDriver& d = drivers_.driver(ref);
  brokers::Account acct = drivers_.account(ref);
  auto replies = std::make_shared<Json>(Json::array());
  brokers::Send send = gateway_.logged_send(ref, replies);

  Json profile;
  try {
    auto read = d.fetch_profile(acct, send);
    brokers::TextMap got = co_await std::move(read);
    profile = got.to_json();
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    profile = Json{{"error", e.what()}};
    if (dynamic_cast<const BrokerUnreachable*>(&e)) profile["unreachable"] = true;
  }
  if (!good_profile(profile)) co_return profile;

  rows_.set_profile(ref, profile);
  if (!replies->empty())
    save_raw(ref, *replies, "profile");
  else if (login_replies && login_replies->is_array() && !login_replies->empty())
    save_raw(ref, *login_replies, "login");
  co_return profile;
}

void Profiles::save_raw(const std::string& ref, const Json& replies, const std::string& source) {
  Json kept = Json::array();
  if (replies.is_array())
    for (const Json& r : replies) kept.push_back(masked_reply(r));
  if (dumps(kept).size() > RAW_MAX) {
    Json bare = Json::array();
    for (const Json& r : kept) {
      Json call = member_or_null(r, "call");
      Json status = member_or_null(r, "status");
      bare.push_back(Json{{"call", call}, {"status", status}, {"body", NOT_KEPT}});
    }
    kept = std::move(bare);
  }
  store_.kv().put(std::string(PROFILE_RAW_KEY) + ref, Json{{"at", iso(wall_.now())}, {"source", source}, {"replies", kept}});
}

Json Profiles::raw(const std::string& ref) { return store_.kv().get(std::string(PROFILE_RAW_KEY) + ref); }

}  // namespace executor
