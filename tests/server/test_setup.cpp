// The setup file's sealed box: scrypt and AES-256-GCM checked against Node's
// crypto module both ways and a fixed vector, and the box's failures.
#include "executor/server/setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "tests/support/node_crypto.h"

namespace executor {
namespace test_setup {

using test::from_hex;
using test::node_crypto;
using test::to_hex;

const std::string SALT = from_hex("000102030405060708090a0b0c0d0e0f");
const std::string NONCE = from_hex("000102030405060708090a0b");

std::string error_of(const Json& box, std::string_view pass) {
  try {
    unseal(box, pass);
  } catch (const BackupError& e) {
    return e.what();
  }
  return "opened";
}

TEST(SetupBox, FixedVectorMatchesNode) {
  // Node: scryptSync(..., {N: 32768, r: 8, p: 1, maxmem: 64 MiB}), AES-256-GCM
  // with the format tag as AAD, over the text {"a": 1}.
  const Json box = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  EXPECT_EQ(box, object_of("kdf", "scrypt-n32768-r8-p1", "cipher", "aes-256-gcm", "salt", "AAECAwQFBgcICQoLDA0ODw==",
                           "nonce", "AAECAwQFBgcICQoL", "data", "kD+k7gUQdB3qrebmjIxQ0GT95frcoHvc"));
  EXPECT_EQ(unseal(box, "correct horse"), object_of("a", 1));
}

TEST(SetupBox, BoxesOpenBothWaysWithNode) {
  const Json value = object_of("accounts", object_of("A1", object_of("api_secret", "s\u00E9cret")), "kv",
                               Json::object());
  const std::string pass = "p\u00E4ssw\u00F6rd-\u20B9";
  const Json ours = seal(value, pass);
  EXPECT_EQ(from_hex(node_crypto({"setup-open", to_hex(pass), to_hex(dumps(ours))})), dumps(value));
  const Json theirs = loads(node_crypto({"setup-seal", to_hex(pass), to_hex(dumps(value))}));
  EXPECT_EQ(unseal(theirs, pass), value);
}

TEST(SetupBox, FreshSaltAndNonceEveryTimeAndTheEmptyPassphrase) {
  const Json a = seal(Json::array({1, 2}), "");
  const Json b = seal(Json::array({1, 2}), "");
  for (const char* f : {"salt", "nonce", "data"}) EXPECT_NE(a[f], b[f]) << f;
  EXPECT_EQ(unseal(a, ""), Json::array({1, 2}));
  EXPECT_EQ(unseal(b, ""), Json::array({1, 2}));
  // The parameters are fixed: the informational fields are not read.
  Json relabelled = a;
  relabelled["kdf"] = "pbkdf2";
  relabelled["cipher"] = "none";
  EXPECT_EQ(unseal(relabelled, ""), Json::array({1, 2}));
}

TEST(SetupBox, AlteredBoxesAndWrongPassphrasesReadAsWrongPassphrase) {
  const Json box = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  EXPECT_EQ(error_of(box, "correct horsf"), "Wrong passphrase for this file");
  Json data = box;
  std::string raw = b64_std_dec(box["data"].get<std::string>());
  raw[0] ^= 1;
  data["data"] = b64_std(raw);
  EXPECT_EQ(error_of(data, "correct horse"), "Wrong passphrase for this file");
  Json salt = box;
  salt["salt"] = b64_std(std::string(16, 'x'));
  EXPECT_EQ(error_of(salt, "correct horse"), "Wrong passphrase for this file");
}

TEST(SetupBox, UnreadableBoxesAreDamaged) {
  const Json good = _seal_with(object_of("a", 1), "correct horse", SALT, NONCE);
  auto with = [&](const char* field, const Json& v) {
    Json b = good;
    if (v.is_discarded())
      b.erase(field);
    else
      b[field] = v;
    return b;
  };
  const Json gone(Json::value_t::discarded);
  const std::vector<Json> damaged = {
      Json("box"), Json(nullptr), Json::array(), with("nonce", gone), with("salt", 16), with("data", nullptr),
      with("nonce", "AAE"), with("nonce", ""), with("data", b64_std(std::string(15, 'x'))),
      // A box that authenticates but holds no JSON text.
      loads(R"({"salt": "AAECAwQFBgcICQoLDA0ODw==", "nonce": "AAECAwQFBgcICQoL",
                "data": "hXKx7FVDKg4Abc4/l8iCqOw/Ye6Obbro"})"),
  };
  for (const Json& box : damaged) EXPECT_EQ(error_of(box, "correct horse"), "The file's sealed keys are damaged") << dumps(box);
  // Characters outside the alphabet, such as a line break, are skipped.
  EXPECT_EQ(error_of(with("data", "kD+k7gUQdB3q\nrebmjIxQ0GT95frcoHvc"), "correct horse"), "opened");
}

}  // namespace test_setup
}  // namespace executor
