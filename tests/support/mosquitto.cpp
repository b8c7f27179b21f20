#include "tests/support/mosquitto.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace executor::test {

Mosquitto::Mosquitto(const fs::path& dir) : Mosquitto(dir, {{"u1", "pw1", {"orders/#"}}}) {}

Mosquitto::Mosquitto(const fs::path& dir, const std::vector<User>& users) : ca(make_test_ca(dir / "ca")) {
  const auto [crt, key] = ca.issue("mqtt");
  const std::string passwords = (dir / "passwd").string();
  std::string acl;
  std::string pub = "user pub\n";
  sh("mosquitto_passwd -c -b '" + passwords + "' pub pw2");
  for (const User& u : users) {
    sh("mosquitto_passwd -b '" + passwords + "' '" + u.name + "' '" + u.password + "'");
    acl += "user " + u.name + "\n";
    for (const std::string& t : u.reads) {
      acl += "topic read " + t + "\n";
      pub += "topic write " + t + "\n";
    }
  }
  write_file(dir / "acl", acl + pub);
  // CI runs as root, which mosquitto leaves for its own user unless told.
  const struct passwd* me = getpwuid(geteuid());
  write_file(dir / "mosquitto.conf",
             "per_listener_settings false\nallow_anonymous false\npersistence false\n"
             "user " + std::string(me ? me->pw_name : "root") + "\n"
             "password_file " + passwords + "\nacl_file " + (dir / "acl").string() + "\n"
             "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + ca.ca_cert.string() +
             "\ncertfile " + crt.string() + "\nkeyfile " + key.string() + "\n"
             "listener " + std::to_string(plain_port) + " 127.0.0.1\n");
  proc = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", (dir / "mosquitto.conf").string()},
                                   dir / "mosquitto.log");
  EXPECT_TRUE(wait_for_port(tls_port) && wait_for_port(plain_port)) << read_file(dir / "mosquitto.log");
}

Mosquitto::~Mosquitto() { resume(); }

void Mosquitto::publish(const std::string& topic, const std::string& what, int qos) {
  const auto r = sh("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(plain_port) + " -u pub -P pw2 -q " +
                    std::to_string(qos) + " -t '" + topic + "' " + what);
  EXPECT_EQ(r.status, 0) << r.output;
}

void Mosquitto::pause() { proc->signal(SIGSTOP); }

void Mosquitto::resume() {
  if (proc) proc->signal(SIGCONT);
}

void Mosquitto::stop() {
  resume();
  proc->stop();
}

}  // namespace executor::test
