/*
 * Saves the signal source's settings from one request and replays missed alerts on demand.
 * signal_save builds a SourceSave, whose check() works the request into copies of the stored
 * section and throws on the first refusal; write() then stores secrets, settings and audit row in
 * one transaction and feeds the key ring. Depending on what changed, the source is reconnected or
 * a report pass is run. check() has to run before write(), as write() stores the key list,
 * operator and patch that check() prepared.
 */
#include "executor/api/zentrovia_source.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "executor/api/routes.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/server/core.h"
#include "executor/sources/pairing.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/source_secrets.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr const char* NO_KEY = "No such key";
constexpr const char* SWITCH_ON =
    "To switch it on, paste a Zentrovia key (in Zentrovia: Trade \u2192 Broker, switch set to Executor \u2192 "
    "Executor keys \u2192 New key).";
// The switches copied from the body into the patch. Other fields are read by name in the steps
// below, and a field that neither names is ignored.
constexpr std::array<const char*, 6> SWITCHES = {"enabled", "delivery", "reports", "problems", "diagnostics",
                                                 "accept_manual"};

std::string text_of(const Json& entry, const char* key) { return reader::text_or_empty(reader::member(entry, key)); }

// Lets a stored address match a pasted one whether or not it was saved with a slash at its end.
std::string without_slash(std::string_view address) { return std::string(trim_end_view(trim_view(address), "/")); }

// A shallow merge in which entries of `over` win; a base that is no map is replaced by an empty
// one first.
void overlay(Json& base, const Json& over) {
  if (!base.is_object()) base = Json::object();
  for (const auto& [k, v] : over.items()) base[k] = v;
}

// One save of the section: every check runs on copies, and nothing is
// written until they have all passed.
class SourceSave {
 public:
  SourceSave(Core& core, Json body)
      : core_(core), body_(std::move(body)), dev_(pairing::dev_mode()),
        cur_(reader::object_at(core.settings().section("sources"), "zentrovia")),
        keys_(reader::list_at(cur_, "keys")), operator_(text_of(cur_, "operator")) {}

  // Steps up to the last refusal, in their fixed order.
  void check() {
    // The order carries meaning. build_patch assigns reconnect_ outright, so it has to come before
    // paste and remove, which can only raise it. The operator is looked up after both, so a key
    // pasted in this save can be named and a removed one cannot. The last two checks judge the key
    // list and patch as they will be stored.
    check_switches();
    build_patch();
    paste();
    remove();
    share();
    set_operator();
    check_delivery();
    check_switch_on();
  }
  // The writes, one transaction; then the key ring.
  void write(const HttpRequest& req);
  bool reconnect() const { return reconnect_; }

 private:
  // The value as it will stand after the save: the patch wins over the stored section. The
  // contains test is needed because reading a missing key of a const Json is undefined.
  Json effective(const char* key) const { return patch_.contains(key) ? patch_[key] : cur_.value(key, Json()); }
  // The index holds only until keys_ next changes; drop() moves the later entries down by one.
  std::optional<size_t> find(const Json& key) const {
    const std::string wanted = reader::text(key);
    for (size_t i = 0; i < keys_.size(); ++i)
      if (text_of(keys_[i], "key") == wanted) return i;
    return std::nullopt;
  }
  bool client_listed(const std::string& client) const {
    for (const Json& e : keys_)
      if (text_of(e, "client") == client) return true;
    return false;
  }
  void drop(size_t i) {
    // The key id is noted before the erase, after which i points at another entry. The secret
    // itself stays in the store until write().
    drop_secrets_.push_back(text_of(keys_[i], "key"));
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void check_switches() const {
    // A missing or null delivery passes, and "websocket" may have blanks around it; everything
    // else is refused.
    const Json* delivery = reader::member(body_, "delivery");
    if (delivery && !delivery->is_null() && !(delivery->is_string() && trim(delivery->get<std::string>()) == "websocket"))
      throw HttpError(400, "Alerts arrive over the websocket connection (webhook delivery comes later)");
    const Json* manual = reader::member(body_, "accept_manual");
    if (manual && !manual->is_boolean()) throw HttpError(400, "Accept manual orders must be on or off");
  }

  void build_patch() {
    std::vector<const char*> names(SWITCHES.begin(), SWITCHES.end());
    // Outside development mode an address or dev_keys in the body is not copied, so the address
    // can change only through a pasted key.
    if (dev_) names.insert(names.end(), {"address", "dev_keys"});
    for (const char* k : names) {
      const Json* v = reader::member(body_, k);
      if (!v) continue;
      patch_[k] = v->is_string() ? Json(trim(v->get<std::string>())) : *v;
    }
    if (patch_.contains("dev_keys") && !patch_["dev_keys"].is_object()) throw HttpError(400, "dev_keys must be a map");
    reconnect_ = reader::counts(reader::member(body_, "reconnect"));
    // Only a real change asks for a reconnect: sending the enabled value that is already stored
    // leaves the connection alone.
    for (const char* k : {"enabled", "delivery", "address"})
      if (patch_.contains(k) && patch_[k] != cur_.value(k, Json())) reconnect_ = true;
  }

  void paste();
  void remove();
  void share();

  void set_operator() {
    const Json* key = reader::member(body_, "operator");
    if (!reader::counts(key)) return;
    auto i = find(*key);
    if (!i) throw HttpError(404, NO_KEY);
    // The request names a key, but the user behind it is stored, so the operator stays the same
    // when that user's key is exchanged for another.
    operator_ = text_of(keys_[*i], "client");
  }

  void check_delivery() const {
    // check_switches has already refused "webhook" in the body, so this concerns a value stored
    // earlier, when the save would leave more than one key.
    if (reader::text(effective("delivery")) == "webhook" && keys_.size() > 1)
      throw HttpError(400,
                      "Webhook delivery works with one Zentrovia key only. Choose websocket to receive several "
                      "users' signals.");
  }

  void check_switch_on() const {
    // A save that leaves the source off, or needs no reconnect, is let through without a usable
    // key, so sharing can be edited at any time.
    if (!reader::counts(effective("enabled")) || !reconnect_) return;
    bool secret = false;
    SourceSecrets kept(core_.store(), core_.vault());
    // Goes by the key list after the changes: a key dropped in this save does not count although
    // its secret is still stored. A pasted secret is not stored yet, hence the separate test. One
    // key with a secret is enough.
    for (const Json& e : keys_) {
      const std::string key = text_of(e, "key");
      if ((pasted_ && pasted_->first == key) || kept.has_zentrovia(key)) secret = true;
    }
    const Json address = effective("address");
    if (!secret || !address.is_string() || without_slash(address.get<std::string>()).empty())
      throw HttpError(400, SWITCH_ON);
  }

  Json audit_detail() const {
    Json d = Json::object();
    for (const char* k : {"enabled", "delivery", "reports", "problems", "diagnostics"})
      if (patch_.contains(k)) d[k] = patch_[k];
    // The audit row tells that a key was added, never its secret.
    d["key_added"] = pasted_.has_value();
    d["key_removed"] = reader::counts(reader::member(body_, "remove_key"));
    d["users"] = keys_.size();
    Json sharing = Json::object();
    for (const Json& e : keys_) {
      // An entry without a label appears under its key id; paste() writes empty labels, so this is
      // the usual case for a new key.
      std::string label = text_of(e, "label");
      sharing[label.empty() ? text_of(e, "key") : label] = e.value("share", Json());
    }
    d["sharing"] = std::move(sharing);
    return d;
  }

  // Members are initialised in the order declared here, and keys_ and operator_ are read from
  // cur_, so cur_ has to stay above them.
  Core& core_;
  const Json body_;
  const bool dev_;
  const Json cur_;
  Json keys_;
  std::string operator_;
  Json patch_ = Json::object();
  bool reconnect_ = false;
  std::vector<std::string> drop_secrets_;
  std::optional<std::pair<std::string, std::string>> pasted_;  // key id, secret
};

void SourceSave::paste() {
  const Json* text = reader::member(body_, "pairing_key");
  // A missing, null or blank pairing key means that nothing was pasted; the rest of the save goes
  // on.
  if (!text || text->is_null()) return;
  if (!text->is_string()) throw HttpError(400, "pairing_key must be text");
  const std::string trimmed = trim(text->get<std::string>());
  if (trimmed.empty()) return;
  Json parsed;
  try {
    parsed = pairing::parse(trimmed);
  } catch (const InvalidValueError& e) {
    throw HttpError(400, e.what());
  }
  const std::string address = text_of(parsed, "address"), key = text_of(parsed, "key");
  const std::string client = text_of(parsed, "client");
  bool others = false;
  // The section holds one address for all keys. With another user's key in the list the new key
  // must match it; a sole user may move to a new address.
  for (const Json& e : keys_) others = others || text_of(e, "client") != client;
  if (others && without_slash(text_of(cur_, "address")) != address)
    throw HttpError(400, "This key is for a different Zentrovia address than your other keys, so it was not used.");
  // A refused key of the same user is retired by the new one.
  const Json& states = core_.signal().key_state();
  // Counts down because drop() erases: removing entry 2 shifts only entries already looked at. The
  // pasted key itself is spared here, since it is replaced further down.
  for (size_t i = keys_.size(); i-- > 0;) {
    const std::string k = text_of(keys_[i], "key");
    if (text_of(keys_[i], "client") == client && k != key &&
        text_of(reader::object_at(states, k), "status") == "refused")
      drop(i);
  }
  // Looked up after the refused keys are gone: with a remaining entry set to "all" the new key
  // gets "all", with none it gets "own".
  std::optional<std::string> share;  // of the user's first entry
  std::optional<size_t> same;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (text_of(keys_[i], "client") != client) continue;
    if (!share) share = text_of(keys_[i], "share");
    if (!same && text_of(keys_[i], "key") == key) same = i;
  }
  Json entry{{"key", key}, {"client", client}, {"label", ""}, {"share", share && !share->empty() ? *share : "own"}};
  // Pasting a key again replaces its entry in place, so the list never gains a second entry for
  // the same user and key.
  if (same) {
    keys_[*same] = std::move(entry);
  } else {
    keys_.push_back(std::move(entry));
  }
  patch_["address"] = address;
  pasted_.emplace(key, text_of(parsed, "secret"));
  // An operator who still has a key keeps the role; otherwise the user of the pasted key takes it.
  if (operator_.empty() || !client_listed(operator_)) operator_ = client;
  // Only keys the settings have not pinned yet are trusted (development
  // mode trusts every pasted key's).
  const Json trusted = pairing::trusted_keys(parsed, reader::object_at(cur_, "pinned_keys"));
  if (!trusted.empty()) {
    if (dev_) {
      // Starts from the dev_keys sent in this same request, if there were any, so the pasted key's
      // entries are added to them and not to the older stored map.
      Json dev = patch_.contains("dev_keys") ? patch_["dev_keys"] : reader::object_at(cur_, "dev_keys");
      overlay(dev, trusted);
      patch_["dev_keys"] = std::move(dev);
    } else {
      Json pinned = reader::object_at(cur_, "pinned_keys");
      overlay(pinned, trusted);
      patch_["pinned_keys"] = std::move(pinned);
    }
  }
  reconnect_ = true;
}

void SourceSave::remove() {
  const Json* key = reader::member(body_, "remove_key");
  if (!reader::counts(key)) return;
  auto i = find(*key);
  if (!i) throw HttpError(404, NO_KEY);
  const std::string client = text_of(keys_[*i], "client");
  drop(*i);
  // A user with a second key stays operator. Otherwise the role passes to the user of the first
  // remaining key, or to nobody when the list is empty.
  if (operator_ == client && !client_listed(client)) operator_ = keys_.empty() ? "" : text_of(keys_[0], "client");
  reconnect_ = true;
}

void SourceSave::share() {
  const Json* users = reader::member(body_, "users");
  if (!users || users->is_null()) return;
  if (!users->is_array()) throw HttpError(400, "users must be a list");
  // Items are applied in turn to the copy, so a refusal halfway leaves the stored sharing
  // untouched. An item without "share" still has to name a known key.
  for (const Json& item : *users) {
    if (!item.is_object()) throw HttpError(400, "Each item of users must be a map");
    auto i = find(item.value("key", Json()));
    if (!i) throw HttpError(404, NO_KEY);
    if (!item.contains("share")) continue;
    const Json& share = item["share"];
    if (share != "none" && share != "own" && share != "all")
      throw HttpError(400, "Book sharing must be none, own or all");
    keys_[*i]["share"] = share;
  }
}

void SourceSave::write(const HttpRequest& req) {
  // The key list and operator are written with every save, changed or not, as the steps above edit
  // copies and not the patch.
  patch_["keys"] = keys_;
  patch_["operator"] = operator_;
  Store& S = core_.store();
  S.transaction([&] {
    SourceSecrets secrets(S, core_.vault());
    for (const std::string& key : drop_secrets_) secrets.drop_zentrovia(key);
    if (pasted_) secrets.set_zentrovia(pasted_->first, pasted_->second);
    core_.settings().update(Json{{"sources", {{"zentrovia", patch_}}}});
    auto as = acting_user(req);
    S.audit("ui", "signal_source_saved", audit_detail());
  });
  // The in-memory keys follow after the transaction: if it throws, neither dev_keys nor the key
  // ring has taken up a key that was not stored.
  if (patch_.contains("dev_keys")) {
    core_.dev_keys() = patch_["dev_keys"];
    for (const auto& [kid, pub] : core_.dev_keys().items()) core_.keyring().add(kid, pub);
  }
  if (patch_.contains("pinned_keys"))
    for (const auto& [kid, pub] : patch_["pinned_keys"].items()) core_.keyring().add(kid, pub, true);
}

// After a save without a reconnect, one ordinary report pass brings the
// service's copy of the sharing up to date; the save stands if it fails.
net::awaitable<void> report_after_save(ReportPort& reporter) {
  std::optional<std::string> failed;
  try {
    auto pass = reporter.periodic(false);
    co_await std::move(pass);
  } catch (const std::exception& e) {
    // A cancelled request has to unwind; taken for an ordinary failure it would carry on and build
    // an answer.
    if (net::is_cancellation(e)) throw;
    failed = e.what();
  }
  if (failed) LOG_WARN(log::get("executor.app"), "sharing report after save failed: {}", *failed);
}

Route signal_save(Core& core, HttpRequest& req) {
  SourceSave save(core, body_object(req, false));
  save.check();
  save.write(req);
  // A save that asks for a reconnect runs no report pass here. Without one, the pass is made only
  // while the reporter is connected.
  if (save.reconnect()) {
    core.signal().clear_replaced();
    core.signal().reconnect();
  } else if (core.reporter().connected()) {
    co_await report_after_save(core.reporter());
  }
  co_return HttpResponse::json(core.signal().status());
}

Route signal_resync(Core& core, HttpRequest&) {
  std::optional<std::string> failed;
  std::int64_t processed = 0;
  try {
    auto replay = core.signal().resync();
    processed = co_await std::move(replay);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    failed = e.what();
  }
  // Any failure but a cancellation is answered as a 400 with its text; the count of processed
  // alerts is sent only on success.
  if (failed) throw HttpError(400, "Resync failed: " + *failed);
  co_return HttpResponse::json(Json{{"processed", processed}});
}

}  // namespace

void add_signal_source_routes(Core& core, net::HttpServer& app) {
  app.route({"POST"}, "/api/sources/zentrovia", bound(core, signal_save));
  app.route({"POST"}, "/api/sources/zentrovia/resync", bound(core, signal_resync));
}

}  // namespace executor
