// The cloud executor's state and keys, and the one long action at a time.
// The state record (kv "cloud") is read, changed and written whole without a
// suspension point in between, so actions and requests running beside each
// other on the event loop never lose each other's fields. The AWS keys and
// the link key shared with the cloud copy are kept vault-sealed in kv
// "cloud_keys"; the link key outlives the AWS keys.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/cloud/aws.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/loop.h"

namespace executor {
class Settings;
class Store;
class Vault;
}  // namespace executor

namespace executor::cloud {

class CloudSession;

// Builds a client from a key id, a secret and a region.
using AwsFactory = std::function<Aws(const std::string& key_id, const std::string& secret, const std::string& region)>;
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// What one readiness probe saw: the JSON body of a 200 answer (none for any
// other status or no answer), and the lower-case hex SHA-256 of the DER of
// the certificate presented on the connection that carried the answer
// (empty when there was no answer).
struct ProbeResult {
  std::optional<Json> info;
  std::string fingerprint;
  // A 200 answer whose `version` is a non-empty value.
  bool ready() const;
  // The answer's `version` as text; empty when not ready.
  std::string version() const;
};
using Probe = std::function<boost::asio::awaitable<ProbeResult>(std::string ip)>;

// The waits of the long actions, in seconds; tests shorten them.
struct CloudPauses {
  double poll_s = 5;       // between state readings of a server
  double probe_s = 10;     // between readiness probes
  double firewall_s = 10;  // between attempts to delete a firewall rule
  double ready_wait_s = READY_WAIT_S;
};

class Cloud {
 public:
  // `install_id` and `channel` are asked whenever they are needed. Without
  // a factory, clients use the endpoints of the "cloud" settings section.
  // Reads nothing at construction.
  // Without a probe, `probe` is the object's own `_probe`.
  Cloud(Store& store, Vault& vault, const Settings& settings, std::function<std::string()> install_id,
        std::function<std::string()> channel, boost::asio::any_io_executor ex, AwsFactory aws_factory = {},
        Probe probe = {});
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  Store& store;
  Vault& vault;
  // The "cloud" section: the AWS endpoints and the release address.
  const Settings& settings;
  const std::function<std::string()> install_id;
  const std::function<std::string()> channel;
  AwsFactory aws_factory;
  // The readiness probe every check, wait and server list uses.
  Probe probe;
  CloudPauses pauses;
  // Unix seconds: the steps' and prices' stamps and the price cache's age.
  TimeSource clock = system_seconds;
  // Told the sentence whenever a background action or the prices could not
  // reach AWS at all, so that the user also sees it among the notices.
  std::function<void(const std::string& text)> unreachable_notice;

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
  // kept as "cloud_prices", else priced anew from the price list (or the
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

  // ---- the long actions (run through `start`)

  // Makes, or finds again by tag, the firewall rule, the static address and
  // the server, joins them, waits for the executor to answer and records
  // the outcome in the record. Missing keys raise CloudError before
  // anything is written; later failures are recorded, not raised.
  boost::asio::awaitable<void> create();
  // Removes every tagged server, address and firewall rule, renews a stored
  // link key and resets the record to its status, region and steps. Missing
  // keys raise CloudError before anything is written; later failures are
  // recorded, not raised.
  boost::asio::awaitable<void> remove();

  // ---- requests

  // Probes the recorded server now and adopts the certificate it presents;
  // {"ok": true, "version"} or {"ok": false}. CloudError "No cloud server
  // yet" without a recorded address.
  boost::asio::awaitable<Json> check();
  // This installation's servers (not terminated) with their health; also
  // stored as `servers_read`. {"servers", "errors", "read_at"}.
  boost::asio::awaitable<Json> servers();
  // "start", "stop" or "reboot" for one of this installation's servers;
  // {"ok": true}.
  boost::asio::awaitable<Json> server_action(const std::string& inst, const std::string& action);
  // Reboots the recorded server.
  boost::asio::awaitable<void> restart();

  // ---- the steps

  // The `item` elements, nested ones included, of an EC2 Describe action
  // filtered by this installation's tag (then the `extra` parameters).
  boost::asio::awaitable<std::vector<XmlElement>> _find(const Aws& aws, const std::string& action,
                                                        const std::string& item, const std::string& iid,
                                                        const AwsParams& extra = {});
  // The firewall rule's group id; saved as `sg_id`.
  boost::asio::awaitable<std::string> _security_group(const Aws& aws, const std::string& iid);
  // The static address and its allocation id; saved.
  boost::asio::awaitable<std::pair<std::string, std::string>> _address(const Aws& aws, const std::string& iid);
  // The server's instance id; saved with `created_at`.
  boost::asio::awaitable<std::string> _instance(const Aws& aws, const std::string& iid, const std::string& sg,
                                                const std::string& ip, const std::string& channel);
  // Waits for the server to run, then attaches the address.
  boost::asio::awaitable<void> _associate(const Aws& aws, const std::string& inst, const std::string& alloc);
  // One GET of "/api/auth" on the address's PORT, checking nothing of the
  // certificate, 8 s per phase. Never raises for a failed exchange.
  static boost::asio::awaitable<ProbeResult> _probe(std::string ip);
  // Probes every `every` seconds until an answer is ready (pinning its
  // certificate) or `wait_s` has passed (CloudError); the version.
  boost::asio::awaitable<std::string> _wait_ready(const std::string& ip, double wait_s = READY_WAIT_S,
                                                  double every = 10);
  // Records a long action's failure: "failed" with a CloudError's sentence
  // whole, or any other error's kind and message cut to 300 characters
  // (the kind alone logged as "<action>: <kind>"); the step is `stopped`
  // followed by the sentence or the kind.
  void _failed(const std::exception& e, const std::string& stopped, const std::string& action);
  // Plain-language problems of one server entry of `servers()`.
  static std::vector<std::string> _problems(const Json& entry);

 private:
  boost::asio::any_io_executor ex_;
  net::Task task_;
};

// The words for an EC2 state reason: the known code's sentence, else the
// message after its first ":".
std::string state_reason(std::string_view code, std::string_view msg);

// The state name inside the first "instanceState" of a DescribeInstances
// answer; empty without one.
std::string instance_state(const XmlElement& reply);

// The short name of an error's kind, for the user and the log: a transport
// failure's own kind, else the exception type without its namespaces.
std::string failure_kind(const std::exception& e);

// Rounded to `places` decimals, to the nearest, ties to even, on the binary
// value as it is.
double round_places(double value, int places);

}  // namespace executor::cloud
