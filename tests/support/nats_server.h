// A nats-server (Debian's) in operator mode on loopback, with a websocket
// listener: it trusts one account, whose user JWTs it mints for any user
// key, as a broker's token service does.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "executor/core/natskey.h"
#include "executor/core/signing.h"
#include "tests/support/support.h"

namespace executor::test {

// An nkeys party (operator or account) with its signing key.
struct NatsParty {
  Ed25519Key key = Ed25519Key::generate();
  std::string pub(int prefix) const { return nats::encode_public(prefix, key.public_raw()); }
};

class NatsServer {
 public:
  explicit NatsServer(const fs::path& dir);
  // A user JWT for `user_pub`, issued by the account.
  std::string user_jwt(const std::string& user_pub, std::optional<std::int64_t> exp = std::nullopt) const;
  // Publishes one message over the plain client port as a user of its own;
  // blocking, with the server's PONG as the sign that it took the message.
  void publish(const std::string& subject, const std::string& payload) const;

  NatsParty op, account;
  int port = free_port();
  int ws_port = free_port();
  std::unique_ptr<Process> proc;
};

}  // namespace executor::test
