// The words by which brokers say that a login ended or was refused, shared by
// the contract's book check and the kit's success tests.
#pragma once
#include <string_view>

namespace executor::brokers {

// Whether a broker's reason text speaks of a login that ended or was refused
// (any letter case).
bool speaks_of_session(std::string_view text);

}  // namespace executor::brokers
