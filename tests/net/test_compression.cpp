// Whether an Accept-Encoding value lets an answer go gzip: a coding named by
// its name is weighed by its own weight, and "*" stands only for the codings
// the value leaves unnamed, wherever each item stands in the list.
#include "executor/net/compression.h"

#include <gtest/gtest.h>

namespace executor::net {
namespace {

TEST(Compression, GzipIsTakenByItsOwnWeightBeforeTheWildcards) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip", true},
      {"GZIP;q=0.5", true},
      {"x-gzip", true},
      {" gzip ; level=1 ; q=0.001", true},
      {"gzip;q=0", false},
      {"gzip;q=1.5", false},
      {"*", true},
      {"*;q=0", false},
      {"br, *;q=0.1", true},
      // A named coding's weight wins over "*", before it or after it.
      {"*;q=1, gzip;q=0", false},
      {"*, x-gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0, gzip", true},
      {"*;q=0, br, gzip;q=0.2", true},
      {"deflate;q=0, *;q=0.5, identity", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << '"' << c.header << '"';
}

}  // namespace
}  // namespace executor::net
