// What the pair keeps in the key-value map: the other executor's last state
// and the stamp of the last one sent, the last role frame, the sealed pair
// secret, the other executor's announcement and the peer link's used
// nonces. Every key of these entries is made here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class Store;
class Vault;

// A role frame as the service sent it, with when it came.
struct RoleNote {
  bool active = false;
  std::string reason;
  bool takeover = false;
};

// Nonce -> wall-clock seconds of its acceptance.
using PeerNonces = std::map<std::string, double, std::less<>>;

class PairKept {
 public:
  explicit PairKept(Store& store) : store_(store) {}

  // ---- the other executor's last state: its sealed blob with its number,
  // times, summary and error, as a map; an empty map when none is kept.
  Json state_in();
  void set_state_in(const Json& record);
  void forget_state_in();

  // ---- the states this executor sent: the number of the last one (0 before any).
  std::int64_t sent_seq();
  void note_sent(std::int64_t seq);

  void note_role(const RoleNote& note);

  // The three records the status shows, as stored (null when absent).
  struct ForStatus {
    Json in, out, last_role;
  };
  ForStatus for_status();

  // ---- the pair secret, sealed by the vault; "" when none is kept.
  std::string secret(const Vault& vault);
  void set_secret(const Vault& vault, const std::string& secret);
  void forget_secret();

  // ---- the other executor's announcement, stamped when it came.
  void set_peer_info(const Json& info);
  // Its addresses, in its order.
  std::vector<std::string> peer_addrs();

  // ---- the peer link's used nonces
  PeerNonces nonces();
  void keep_nonces(const PeerNonces& nonces);

 private:
  Store& store_;
};

}  // namespace executor
