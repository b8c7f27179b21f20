// The Jainam driver: the XTS driver on Jainam's own address, with Jainam's
// set-up texts. The account form offers no host field: every call goes to
// Jainam's address.
#pragma once
#include <string_view>

#include "executor/brokers/registrar.h"
#include "executor/brokers/xts_common/xts_common.h"

namespace executor::brokers {

namespace jainam {

inline constexpr std::string_view HOST = "https://smpb.jainam.in:5000";
inline constexpr std::string_view DASHBOARD = "smpb.jainam.in:5000/dashboard";

// Offers the driver class "Jainam".
void register_drivers(Registrar& r);

}  // namespace jainam

class Jainam : public XtsDriver {
 public:
  Jainam();
};

}  // namespace executor::brokers
