// The key-value homes of the addresses brokers call back on: the secret
// parts of the postback and login-notifier addresses, and an account's
// postback marks. Every key of these families is made here.
#pragma once
#include <string>
#include <vector>

namespace executor {

class Store;

// What an address is for.
enum class Callback { postback, notifier };

// The secrets of the callback addresses: one address per broker (the form
// handed out) and the earlier per-account ones, kept while stored.
class CallbackSecrets {
 public:
  explicit CallbackSecrets(Store& store) : store_(store) {}

  // The secret of the broker's address, made when missing or empty. Nothing
  // here waits, so two requests can't make two secrets.
  std::string of_broker(Callback kind, const std::string& broker);
  std::string of_account(Callback kind, const std::string& ref);
  // Whether `sent` is the stored secret. Nothing (or an empty text) stored
  // matches nothing; the secrets are ASCII, so a text outside ASCII never
  // matches; equal lengths compare in constant time.
  bool broker_matches(Callback kind, const std::string& broker, const std::string& sent);
  bool account_matches(Callback kind, const std::string& ref, const std::string& sent);
  // Drops the broker's secret and those of the accounts: each is made anew
  // when next asked for, and the old addresses stop matching.
  void forget(Callback kind, const std::string& broker, const std::vector<std::string>& refs);

 private:
  std::string made(const std::string& key);
  bool matches(const std::string& key, const std::string& sent);

  Store& store_;
};

// An account's postback marks: when its last postback was taken, when one
// last came to an earlier address, and since when its login gives no
// websocket (postbacks are then the way to hear of fills).
class PostbackMarks {
 public:
  explicit PostbackMarks(Store& store) : store_(store) {}

  // "" when never.
  std::string seen_at(const std::string& ref);
  void set_seen(const std::string& ref, const std::string& at);
  // "" when the last postback came to the current address.
  std::string old_at(const std::string& ref);
  void set_old(const std::string& ref, const std::string& at);
  void clear_old(const std::string& ref);
  bool no_stream(const std::string& ref);
  void set_no_stream(const std::string& ref, const std::string& at);
  // Writes only when the mark is set.
  void clear_no_stream(const std::string& ref);

 private:
  Store& store_;
};

}  // namespace executor
