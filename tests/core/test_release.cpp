// Release manifests: the signature check against an independent signer
// (openssl), what a signed manifest must hold, requirement digests and
// artifact addresses.
#include <gtest/gtest.h>

#include "executor/core/release.h"
#include "executor/core/signing.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_release {

// Takes blanks and newlines off the end only, so that a key file's final newline does not become
// part of the key text.
std::string trim_copy(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

fs::path key_pem() { return fixture("release/test_release_key.pem"); }
std::string test_pub() { return trim_copy(read_file(fixture("release/test_release_key.pub"))); }

// manifest.sig as openssl writes it for `body`.
std::string openssl_sig(const TempDir& d, const std::string& body) {
  // openssl reads the message from a file, so the body is written out byte for byte first. base64
  // -w0 keeps the signature on one line, as sign_manifest gives it.
  write_file(d.path() / "m.json", body);
  CommandResult r = sh("openssl pkeyutl -sign -rawin -inkey " + key_pem().string() + " -in " +
                       (d.path() / "m.json").string() + " | base64 -w0");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

const std::string GOOD = R"({"app": "executor", "version": "0.2.40", "artifacts": {}})";

TEST(Release, SignatureMatchesOpensslAndVerifiesWithTheTestKey) {
  TempDir d;
  const std::string mine = sign_manifest(GOOD, read_file(key_pem()));
  EXPECT_EQ(mine.size(), 88u);
  // Ed25519 signatures are deterministic, so two correct signers must give the same text: 64
  // bytes, 88 characters in padded base64.
  EXPECT_EQ(mine, openssl_sig(d, GOOD));
  const std::map<std::string, std::string> keys{{"t", test_pub()}};
  // A newline after the signature is accepted, as a signature file may end with one.
  EXPECT_EQ(verify_manifest(GOOD, mine + "\n", keys)["version"], "0.2.40");
  // The test build carries the test key among the built-in ones.
  EXPECT_EQ(verify_manifest(GOOD, mine)["app"], "executor");
}

TEST(Release, RefusalsInTheirOrder) {
  const std::string pem = read_file(key_pem());
  const std::map<std::string, std::string> keys{{"t", test_pub()}};
  // Gives the refusal text, or "accepted". Without a signature the body is signed properly, so the
  // case gets past the signature check and reaches the later ones. An empty key map stands for the
  // test key.
  auto refusal = [&](const std::string& body, std::optional<std::string> sig = std::nullopt,
                     const std::map<std::string, std::string>& k = {}) {
    try {
      verify_manifest(body, sig.value_or(sign_manifest(body, pem)), k.empty() ? keys : k);
    } catch (const ReleaseError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const std::string unsigned_ = "the release is not signed by the release key; ignored";
  const std::string not_json = "the release manifest is not valid JSON";
  const std::string not_ours = "the release manifest is not for this app";
  std::string changed = GOOD;
  // Blanks the inner closing brace, which also breaks the JSON. The expected answer is still the
  // one about the signature, so this shows that the signature is checked before the body is
  // parsed.
  changed[changed.size() - 2] = ' ';
  struct Case {
    std::string body;
    std::optional<std::string> sig;
    std::string want;
  } cases[] = {
      {GOOD, std::string(""), unsigned_},
      {GOOD, std::string("ab$d") + std::string(84, 'A'), "the release signature is not readable"},
      {changed, sign_manifest(GOOD, pem), unsigned_},
      {"\xEF\xBB\xBF" + GOOD, std::nullopt, not_json},
      {"{\"app\": \"executor\", \"version\": \"\xff\", \"artifacts\": {}}", std::nullopt, not_json},
      {R"({"app": "Executor", "version": "1.0.0", "artifacts": {}})", std::nullopt, not_ours},
      {R"({"app": "executor", "version": "", "artifacts": {}})", std::nullopt, not_ours},
      {R"({"app": "executor", "version": "1.0.0", "artifacts": []})", std::nullopt, not_ours},
      {R"(["executor"])", std::nullopt, not_ours},
      {GOOD, std::nullopt, "accepted"},
  };
  // The second case has the full 88 characters but one outside the alphabet, so it is unreadable
  // rather than wrong. Properly signed bodies are still refused for a byte order mark, a byte that
  // is not UTF-8, an app name in another case, an empty version or artifacts that are not an
  // object.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.body, c.sig), c.want) << c.body;
  // Another key alone refuses what the test key signed.
  const std::string other = b64_std(Ed25519Key::generate().public_raw());
  // The body is correctly signed, but by a key that is not in the given map.
  EXPECT_EQ(refusal(GOOD, std::nullopt, {{"other", other}}), unsigned_);
}

TEST(Release, RequirementDigestsIgnoreOrderBlanksCommentsAndLineEnds) {
  EXPECT_EQ(requirements_sha("b==2\r\na==1\n"), requirements_sha("  a==1\n\n# libraries\nb==2  \n"));
  // Only whole comment lines are ignored; a comment after a requirement is part of its text and
  // changes the digest.
  EXPECT_NE(requirements_sha("a==1 # pinned"), requirements_sha("a==1"));
  // With nothing left after the blanks and comments, the digest is that of empty text.
  EXPECT_EQ(requirements_sha("\n# only\n  \n"), sha256_bytes(""));
}

TEST(Release, FileDigestMatchesSha256sumAndMissingFilesRaise) {
  TempDir d;
  // 3 MiB and four bytes more, so a reader working in blocks must also handle a short last one.
  std::string big(3 << 20, 'x');
  big += "tail";
  write_file(d.path() / "big", big);
  CommandResult r = sh("sha256sum " + (d.path() / "big").string() + " | cut -c1-64");
  // cut ends its output with a newline, which the digest itself does not have.
  EXPECT_EQ(sha256_file((d.path() / "big").string()) + "\n", r.output);
  EXPECT_THROW(sha256_file((d.path() / "none").string()), std::system_error);
}

TEST(Release, ArtifactAddresses) {
  const std::string m = "https://rel.test/executor/stable/manifest.json";
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"a.exe", "https://rel.test/executor/stable/a.exe"},
               {"/a.exe", "https://rel.test/executor/stable/a.exe"},
               {"//b/c.tgz", "https://rel.test/executor/stable/b/c.tgz"},
               {"http://cdn.test/x.tgz", "http://cdn.test/x.tgz"},
               {"HTTPS://cdn.test/x.tgz", "https://rel.test/executor/stable/HTTPS://cdn.test/x.tgz"}};
  // The name replaces what follows the last slash of the manifest address, after its own leading
  // slashes are dropped. An absolute address is used as it stands, but only with a lower-case
  // scheme: "HTTPS:" is taken as a relative name.
  for (const Case& c : cases) EXPECT_EQ(artifact_url(m, c.url), c.want) << c.url;
  // Without a slash there is nothing to cut, so the whole manifest name becomes the base.
  EXPECT_EQ(artifact_url("manifest.json", "a"), "manifest.json/a");
}

}  // namespace test_release
}  // namespace executor::test
