// The signal service's key format: the fixed prefix every service key starts
// with. The broker accounts refuse credentials that begin with it, since a
// browser may fill a service key into a broker's key field.
#pragma once
#include <string_view>

namespace executor::pairing {

// Five characters, the last an underscore; matched exactly, case included.
inline constexpr std::string_view PREFIX = "zntv_";

}  // namespace executor::pairing
