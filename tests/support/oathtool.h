// TOTP codes from oathtool, an implementation independent of ours, for
// tests that check the code a login sent.
#pragma once
#include <cstdio>
#include <string>

#include "executor/core/text.h"

namespace executor::test {

// The code oathtool gives now for a base32 secret; "" when it cannot run.
inline std::string oathtool_now(const std::string& secret) {
  std::string out;
  FILE* p = popen(("oathtool --totp -b " + secret).c_str(), "r");
  if (!p) return out;
  char buf[64];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return trim(out);
}

}  // namespace executor::test
