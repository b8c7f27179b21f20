#include "tests/fuzz/entries.h"

#include <optional>

#include "executor/certs/certs.h"

namespace executor::fuzz {

// Whatever the bytes, a certificate reads whole or not at all: a name list or
// a date that does not decode gives nothing, never an exception.
void certificate(std::string_view data) {
  const std::optional<certs::CertInfo> info = certs::cert_info_of(data);
  if (info) (void)info->json();
}

}  // namespace executor::fuzz
