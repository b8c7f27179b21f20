/*
 * Checks the vault's key file, tokens and warnings from outside, through seal, open and the files
 * left in a temporary directory. A Vault reads its key from vault.key in the directory it is given
 * and creates that file when there is none, so a test that needs a particular key writes the file
 * before constructing the Vault. A token that does not open yields an empty object and a warning,
 * while an unusable key file makes the constructor throw.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <sstream>

#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/store/vault.h"
#include "tests/support/support.h"
#include "tests/support/node_crypto.h"

using namespace executor;
using namespace executor::test;

namespace test_vault {

std::string key_text(const TempDir& dir) { return read_file(dir.path() / "vault.key"); }

// Collects what the loggers write during one test.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_formatter(log::make_formatter());
    log::add_sink(sink_);
  }
  // Detached before the members are destroyed, as loggers still holding the sink would write into
  // a dead stream.
  ~LogCapture() { log::remove_sink(sink_); }
  std::string text() {
    log::get("executor.vault")->flush();
    return out_.str();
  }

 private:
  // Declared before sink_, which keeps a reference to it: members are destroyed in reverse order,
  // so the stream outlives this class's hold on the sink.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Steps by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

TEST(Vault, FirstStartMakesAPrivateKeyFileThatLaterStartsReuse) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back as soon as the key file exists.
  const mode_t old_mask = ::umask(0);  // the file must be private whatever the umask says
  std::string token;
  {
    Vault first(dir.str());
    token = first.seal({{"a", "b"}});
  }
  ::umask(old_mask);
  const std::string key = key_text(dir);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  // 32 bytes encode to 43 characters and one '=', so the first character outside the URL-safe
  // alphabet is the padding at index 43.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
  EXPECT_EQ(b64u_dec(key).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "vault.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  Vault second(dir.str());
  EXPECT_EQ(key_text(dir), key);
  EXPECT_EQ(second.open(token), Json({{"a", "b"}}));

  // Blanks around the key text do not change the key.
  write_file(dir.path() / "vault.key", "  " + key + "\n\n");
  EXPECT_EQ(Vault(dir.str()).open(token), Json({{"a", "b"}}));
}

TEST(Vault, SealsAndOpens) {
  TempDir dir;
  Vault v(dir.str());
  const Json secrets = {{"user", "u1"}, {"pin", "\xC3\xA9 1234"}};
  const auto t1 = v.seal(secrets), t2 = v.seal(secrets);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(v.open(t1), secrets);
  EXPECT_EQ(v.open(t2), secrets);
  // "pin" sorts before "user", so this holds only if members keep their insertion order.
  EXPECT_EQ(v.open(t1).begin().key(), "user");
  EXPECT_EQ(v.open(v.seal(Json::array({1, "x"}))), Json::array({1, "x"}));
  EXPECT_EQ(v.open(std::nullopt), Json::object());
  EXPECT_EQ(v.open(std::string()), Json::object());

  const std::string raw = b64u_dec(t1);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  // A Fernet token has 57 bytes around its ciphertext: version 1, timestamp 8, IV 16 and HMAC 32.
  // The rest is whole AES blocks.
  EXPECT_EQ((raw.size() - 57) % 16, 0u);
}

TEST(Vault, TokensThatDoNotOpenReadAsEmptyAndWarnOncePerKind) {
  TempDir a, b;
  Vault va(a.str()), vb(b.str());
  const std::string token = vb.seal({{"secret", "hunter2"}});
  std::string changed = token;
  // Character 30 carries bits 180 to 185, within bytes 22 and 23 of the token. That is inside the
  // IV, so the text still decodes but the HMAC no longer matches.
  changed[30] = changed[30] == 'A' ? 'B' : 'A';
  LogCapture logs;
  EXPECT_EQ(va.open(token, "broker credentials"), Json::object());
  EXPECT_EQ(va.open(token, "broker credentials"), Json::object());
  EXPECT_EQ(vb.open(changed, "pair secret"), Json::object());
  EXPECT_EQ(vb.open("just some words", "cloud keys"), Json::object());
  // An earlier failure under the same label must not stop a good token from opening.
  EXPECT_EQ(vb.open(token, "pair secret"), Json({{"secret", "hunter2"}}));

  const std::string text = logs.text();
  EXPECT_EQ(count(text, "WARNING executor.vault: the stored broker credentials could not be opened"), 1u) << text;
  EXPECT_EQ(count(text, "the stored pair secret could not be opened"), 1u) << text;
  EXPECT_NE(text.find("vault.key was replaced or lost"), std::string::npos) << text;
  EXPECT_NE(text.find("the stored cloud keys could not be opened and reads as empty: it is not a vault token"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST(Vault, RefusesBadKeyFilesWithoutTouchingThem) {
  TempDir dir;
  write_file(dir.path() / "vault.key", "0123456789");
  EXPECT_THROW(Vault{dir.str()}, VaultKeyError);
  EXPECT_EQ(key_text(dir), "0123456789");
  // 31 bytes also encode to 44 characters, so the text's length alone cannot reject this key.
  write_file(dir.path() / "vault.key", b64u_padded(std::string(31, 'k')));
  EXPECT_THROW(Vault{dir.str()}, VaultKeyError);

  TempDir unreadable;
  // A directory in the file's place cannot be read even by root, whom permission bits would not
  // stop.
  fs::create_directory(unreadable.path() / "vault.key");
  EXPECT_THROW(Vault{unreadable.str()}, VaultFileError);

  try {
    Vault v((dir.path() / "missing").string());
    ADD_FAILURE() << "no error";
  } catch (const VaultFileError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be created"), std::string::npos) << e.what();
  }
}

TEST(Vault, TokensInterchangeWithAnotherFernetImplementation) {
  TempDir dir;
  write_file(dir.path() / "vault.key", node_crypto({"fernet-key"}));
  Vault v(dir.str());
  const std::string key = key_text(dir);

  const std::string theirs = node_crypto({"fernet-encrypt", key, to_hex(R"({"api_key": "k", "n": "\u00e9"})")});
  EXPECT_EQ(v.open(theirs), Json({{"api_key", "k"}, {"n", "\xC3\xA9"}}));

  const std::string ours = v.seal({{"api_key", "k"}, {"n", "\xC3\xA9"}, {"list", {1, 2}}});
  EXPECT_EQ(from_hex(node_crypto({"fernet-decrypt", key, ours})),
            R"({"api_key": "k", "n": "\u00e9", "list": [1, 2]})");
  EXPECT_EQ(node_crypto_or_empty({"fernet-decrypt", b64u_padded(std::string(32, 'z')), ours}), "");
}

}  // namespace test_vault
