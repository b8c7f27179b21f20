// The cloud executor's state and keys, and the one long action at a time.
// The state record (kv "cloud") is read, changed and written whole without a
// suspension point in between, so actions and requests running beside each
// other on the event loop never lose each other's fields. The AWS keys and
// the link key shared with the cloud copy are kept vault-sealed in kv
// "cloud_keys"; the link key outlives the AWS keys.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "executor/cloud/aws.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/loop.h"

namespace executor {
class Store;
class Vault;
}  // namespace executor

namespace executor::cloud {

class CloudSession;

// Builds a client from a key id, a secret and a region.
using AwsFactory = std::function<Aws(const std::string& key_id, const std::string& secret, const std::string& region)>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

class Cloud {
 public:
  // `install_id` and `channel` are asked whenever they are needed. Without
  // a factory, clients use the endpoints of the "cloud" settings section.
  // Reads nothing at construction.
  Cloud(Store& store, Vault& vault, std::function<std::string()> install_id, std::function<std::string()> channel,
        boost::asio::any_io_executor ex, AwsFactory aws_factory = {});
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  Store& store;
  Vault& vault;
  const std::function<std::string()> install_id;
  const std::function<std::string()> channel;
  AwsFactory aws_factory;
  // Unix seconds: the steps' and prices' stamps and the price cache's age.
  TimeSource clock = system_seconds;

  // A copy of kv "cloud"; {"status": "none"} when it is absent or empty.
  Json state() const;
  // Sets these fields of the record (others kept) and writes it whole.
  Json _save(const Json& fields);
  // Appends a timed progress line; the 30 newest before it stay.
  void _step(const std::string& text);
  // The opened keys record; an empty map when none is stored or the vault
  // can't open it.
  Json keys() const;
  // The record (without the certificate pin) and the interface's twelve
  // fields; never a secret or the link key.
  Json status() const;

  // CloudError "Pick one of the listed regions" for a region not offered;
  // otherwise stores the trimmed keys with the link key (kept, or made),
  // and the region while no server exists or is being made.
  void save_keys(const std::string& key_id, const std::string& secret, const std::string& region);
  // Drops the AWS keys; the link key stays.
  void forget_keys();
  // A client for the stored keys in the record's region; CloudError "Enter
  // your AWS keys first" without a key id.
  Aws aws() const;

  // True while the last started action runs.
  bool busy() const;
  // Runs the action in the background; CloudError (and the action dropped
  // unstarted) while another runs. The action records its own outcome.
  void start(boost::asio::awaitable<void> action);
  // Cancels the running action and waits for it to end.
  boost::asio::awaitable<void> stop();

  // An empty size is the default; one not offered is refused. Saved and returned.
  std::string choose_size(const std::string& size);
  // The five query parameters that tag a new resource of `kind`.
  static TextPairs tags(const std::string& kind, const std::string& install_id);
  // The permission policy as JSON text indented by two spaces.
  static std::string policy_json();
  // India time now, to the second, with "+05:30".
  std::string _now_iso() const;

  // The monthly cost of each size in the record's region: a fresh AWS sheet
  // from kv "cloud_prices", else priced anew from the price list (or the
  // built-in estimate when it has no price or refuses) and stored.
  boost::asio::awaitable<Json> prices(bool force = false);

  // ---- the link with the cloud copy
  // "https://<ip>:8770/link/signin?t=<fresh token>"; CloudError "No cloud
  // server yet" without a recorded address or link key.
  std::string sign_in_url() const;
  // A client signed in to the cloud copy, bound to the recorded certificate
  // (any certificate while none is recorded). Closed before any error leaves;
  // network errors pass through as they are. The caller closes it.
  boost::asio::awaitable<std::unique_ptr<CloudSession>> session();

 private:
  boost::asio::any_io_executor ex_;
  net::Task task_;
};

// Rounded to `places` decimals, to the nearest, ties to even, on the binary
// value as it is.
double round_places(double value, int places);

}  // namespace executor::cloud
