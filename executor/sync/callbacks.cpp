/*
 * Keeps callback secrets and postback marks as entries of the store's key-value map, each family
 * under its own prefix. A secret is made on first request and handed back unchanged until
 * forgotten; checking a sent text only reads, so it never creates one. Marks are set, read and
 * cleared per account, and no copy of either is held outside the store.
 */
#include "executor/sync/callbacks.h"

#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr std::size_t CALLBACK_SECRET_BYTES = 18;  // 24 characters of URL-safe base64

std::string secret_key(Callback kind, const std::string& who) {
  return (kind == Callback::postback ? "postback:" : "notifier:") + who;
}

// A broker named abc has its postback secret under "postback:broker:abc", while an account abc has
// "postback:abc", so the two do not share an entry.
std::string broker_key(Callback kind, const std::string& broker) { return secret_key(kind, "broker:" + broker); }

// A stored mark as text; "" when it is missing or does not count.
std::string mark_text(Store& store, const std::string& key) {
  const Json v = store.kv().get(key);
  return reader::counts(v) ? reader::text(v) : std::string();
}

constexpr const char* SEEN = "postback_seen:";
constexpr const char* OLD = "postback_old:";
constexpr const char* NO_STREAM = "nows:";

}  // namespace

// ---- secrets

std::string CallbackSecrets::made(const std::string& key) {
  const Json kept = store_.kv().get(key);
  // Anything but a non-empty string counts as missing and is replaced by a new secret.
  if (kept.is_string() && !kept.get_ref<const std::string&>().empty()) return kept.get<std::string>();
  std::string secret = b64u(random_bytes(CALLBACK_SECRET_BYTES));
  store_.kv().put(key, secret);
  return secret;
}

bool CallbackSecrets::matches(const std::string& key, const std::string& sent) {
  const Json stored = store_.kv().get(key);
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return false;
  // The loop variable is unsigned on purpose: as a signed char, a byte from 0x80 up would be
  // negative and pass this test.
  for (unsigned char c : sent)
    if (c >= 0x80) return false;
  return equal_ct(stored.get<std::string>(), sent);
}

std::string CallbackSecrets::of_broker(Callback kind, const std::string& broker) {
  return made(broker_key(kind, broker));
}

std::string CallbackSecrets::of_account(Callback kind, const std::string& ref) { return made(secret_key(kind, ref)); }

bool CallbackSecrets::broker_matches(Callback kind, const std::string& broker, const std::string& sent) {
  return matches(broker_key(kind, broker), sent);
}

bool CallbackSecrets::account_matches(Callback kind, const std::string& ref, const std::string& sent) {
  return matches(secret_key(kind, ref), sent);
}

// Only the listed accounts lose their secrets, so the caller must pass each one whose address
// should stop matching.
void CallbackSecrets::forget(Callback kind, const std::string& broker, const std::vector<std::string>& refs) {
  store_.kv().erase(broker_key(kind, broker));
  for (const std::string& ref : refs) store_.kv().erase(secret_key(kind, ref));
}

// ---- postback marks

std::string PostbackMarks::seen_at(const std::string& ref) { return mark_text(store_, SEEN + ref); }

void PostbackMarks::set_seen(const std::string& ref, const std::string& at) { store_.kv().put(SEEN + ref, at); }

std::string PostbackMarks::old_at(const std::string& ref) { return mark_text(store_, OLD + ref); }

void PostbackMarks::set_old(const std::string& ref, const std::string& at) { store_.kv().put(OLD + ref, at); }

void PostbackMarks::clear_old(const std::string& ref) { store_.kv().erase(OLD + ref); }

bool PostbackMarks::no_stream(const std::string& ref) { return reader::counts(store_.kv().get(NO_STREAM + ref)); }

void PostbackMarks::set_no_stream(const std::string& ref, const std::string& at) { store_.kv().put(NO_STREAM + ref, at); }

void PostbackMarks::clear_no_stream(const std::string& ref) {
  // Writes null over the mark instead of erasing it. A missing entry reads as null too, so
  // no_stream answers the same for both.
  if (no_stream(ref)) store_.kv().put(NO_STREAM + ref, nullptr);
}

}  // namespace executor
