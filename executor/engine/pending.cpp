// Placeholders for engine operations whose own sources are still being
// written; each is removed when its implementation lands.
#include <stdexcept>

#include "executor/engine/engine.h"

namespace executor {

namespace {
[[noreturn]] void not_built(const char* what) { throw std::logic_error(std::string(what) + " is not built yet"); }
}  // namespace

boost::asio::awaitable<Json> Engine::mtm(std::optional<std::string>, std::optional<std::string>, std::optional<Json>) {
  not_built("mtm");
  co_return Json();
}

}  // namespace executor
