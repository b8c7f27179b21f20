// mosquitto, the MQTT broker, on loopback for order-stream tests: a TLS
// listener under a test CA (the streams') and a plain one (publishers), a
// password file and an ACL. Users and their topics are the test's own.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace executor::test {

class Mosquitto {
 public:
  // One MQTT user: its password and the topic patterns it may read.
  struct User {
    std::string name;
    std::string password;
    std::vector<std::string> reads;
  };
  // The streams' user u1 (password pw1, reading orders/#) and the
  // publisher pub (pw2, writing orders/#).
  explicit Mosquitto(const fs::path& dir);
  // The publisher pub (pw2) may write every topic the users read.
  Mosquitto(const fs::path& dir, const std::vector<User>& users);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // mosquitto_pub on the plain listener as pub; `what` are its message options.
  void publish(const std::string& topic, const std::string& what, int qos = 0);
  void pause();
  void resume();
  void stop();

  TestCa ca;
  int tls_port = free_port();
  int plain_port = free_port();
  std::unique_ptr<Process> proc;
};

}  // namespace executor::test
