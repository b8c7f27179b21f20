#include "tests/support/node_crypto.h"

#include <stdexcept>

#include "tests/support/support.h"

namespace executor::test {
namespace {

CommandResult run_peer(const std::vector<std::string>& args) {
  std::string cmd = "node '" + fixture("crypto/peer.js").string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  auto r = sh(cmd);
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r;
}

}  // namespace

std::string node_crypto(const std::vector<std::string>& args) {
  auto r = run_peer(args);
  if (r.status != 0) throw std::runtime_error("node crypto peer failed: " + r.output);
  return r.output;
}

std::string node_crypto_or_empty(const std::vector<std::string>& args) {
  auto r = run_peer(args);
  return r.status == 0 ? r.output : std::string();
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace executor::test
