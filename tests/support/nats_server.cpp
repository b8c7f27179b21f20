#include "tests/support/nats_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "executor/core/json.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::test {

namespace {

// The nkeys type bytes of operator and account keys.
constexpr int PREFIX_OPERATOR = 14 << 3;
constexpr int PREFIX_ACCOUNT = 0;

// A JWT of the NATS scheme: `claims` gain jti, iat, iss and sub, and are
// signed by the issuer.
std::string mint(Json claims, const NatsParty& issuer, int issuer_prefix, const std::string& subject) {
  const Json head = {{"typ", "JWT"}, {"alg", "ed25519-nkey"}};
  claims["jti"] = to_hex(random_bytes(16), HexCase::upper);
  claims["iat"] = static_cast<std::int64_t>(std::time(nullptr)) - 60;
  claims["iss"] = issuer.pub(issuer_prefix);
  claims["sub"] = subject;
  const std::string signing = b64u(head.dump()) + "." + b64u(claims.dump());
  return signing + "." + b64u(issuer.key.sign(signing));
}

Json user_claims(std::optional<std::int64_t> exp = std::nullopt) {
  Json c = {{"name", "user"},
            {"nats", {{"pub", Json::object()}, {"sub", Json::object()}, {"subs", -1}, {"data", -1}, {"payload", -1},
                      {"type", "user"}, {"version", 2}}}};
  if (exp) c["exp"] = *exp;
  return c;
}

std::string read_until(int fd, std::string_view mark) {
  std::string got;
  char buf[4096];
  while (got.find(mark) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

NatsServer::NatsServer(const fs::path& dir) {
  const std::string op_jwt =
      mint({{"name", "op"}, {"nats", {{"type", "operator"}, {"version", 2}}}}, op, PREFIX_OPERATOR,
           op.pub(PREFIX_OPERATOR));
  const Json limits = {{"subs", -1}, {"data", -1},        {"payload", -1}, {"imports", -1},
                       {"exports", -1}, {"wildcards", true}, {"conn", -1},    {"leaf", -1}};
  const std::string acc_jwt = mint({{"name", "acc"}, {"nats", {{"limits", limits}, {"type", "account"}, {"version", 2}}}},
                                   op, PREFIX_OPERATOR, account.pub(PREFIX_ACCOUNT));
  write_file(dir / "nats.conf", "listen: 127.0.0.1:" + std::to_string(port) + "\noperator: " + op_jwt +
                                    "\nresolver: MEMORY\nresolver_preload: {\n  " + account.pub(PREFIX_ACCOUNT) +
                                    ": " + acc_jwt + "\n}\nwebsocket {\n  listen: \"127.0.0.1:" +
                                    std::to_string(ws_port) + "\"\n  no_tls: true\n}\n");
  proc = std::make_unique<Process>(std::vector<std::string>{"nats-server", "-c", (dir / "nats.conf").string()},
                                   dir / "nats.log");
  EXPECT_TRUE(wait_for_port(port) && wait_for_port(ws_port)) << read_file(dir / "nats.log");
}

std::string NatsServer::user_jwt(const std::string& user_pub, std::optional<std::int64_t> exp) const {
  return mint(user_claims(exp), account, PREFIX_ACCOUNT, user_pub);
}

void NatsServer::publish(const std::string& subject, const std::string& payload) const {
  const auto me = nats::new_user_key();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string info = read_until(fd, "\r\n");
  const Json server = loads(info.substr(5, info.find("\r\n") - 5));
  const Json options = {{"verbose", false}, {"pedantic", false}, {"jwt", user_jwt(me.public_key)},
                        {"sig", nats::nats_sign(me.seed, server.value("nonce", ""))}};
  const std::string out = "CONNECT " + options.dump() + "\r\nPUB " + subject + " " +
                          std::to_string(payload.size()) + "\r\n" + payload + "\r\nPING\r\n";
  ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  EXPECT_NE(read_until(fd, "PONG").find("PONG"), std::string::npos);
  ::close(fd);
}


}  // namespace executor::test
