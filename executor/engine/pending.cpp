// Placeholders for engine operations whose own sources are still being
// written; each is removed when its implementation lands.
#include <stdexcept>

#include "executor/engine/engine.h"

namespace executor {

namespace {
[[noreturn]] void not_built(const char* what) { throw std::logic_error(std::string(what) + " is not built yet"); }
}  // namespace

boost::asio::awaitable<void> Engine::_execute_manual(std::vector<OrderRow>, std::optional<Decimal>) {
  not_built("_execute_manual");
  co_return;
}
boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> Engine::_outside_order(std::string, Json) {
  not_built("_outside_order");
  co_return std::pair<std::optional<OrderRow>, std::string>{};
}
boost::asio::awaitable<int> Engine::_adopt_outside_orders(std::string) {
  not_built("_adopt_outside_orders");
  co_return 0;
}
boost::asio::awaitable<int> Engine::_adopt_outside_positions(std::string, std::optional<Instrument>) {
  not_built("_adopt_outside_positions");
  co_return 0;
}
boost::asio::awaitable<std::string> Engine::confirm(std::string, bool) {
  not_built("confirm");
  co_return std::string();
}
boost::asio::awaitable<void> Engine::adopt(std::string, std::string, Instrument, std::int64_t, std::string) {
  not_built("adopt");
  co_return;
}

}  // namespace executor
