// Placeholders for order-sync operations whose own sources are still being
// written; each is removed when its implementation lands.
#include <stdexcept>

#include "executor/sync/sync.h"

namespace executor {

namespace {
[[noreturn]] void not_built(const char* what) { throw std::logic_error(std::string(what) + " is not built yet"); }
}  // namespace

std::vector<std::string> BookSync::resync_scope(const std::optional<std::string>&) { not_built("resync_scope"); }
std::optional<std::string> BookSync::resync_running() const { not_built("resync_running"); }
int BookSync::resync_wait(const std::optional<std::string>&) { not_built("resync_wait"); }
void BookSync::start_resync(std::vector<std::string>, std::string, std::string, std::optional<std::string>, bool) {
  not_built("start_resync");
}
int BookSync::funds_refresh_wait(const std::optional<std::string>&) { not_built("funds_refresh_wait"); }
void BookSync::start_funds_refresh(std::vector<std::string>, std::string, std::string, std::optional<std::string>) {
  not_built("start_funds_refresh");
}
std::string BookSync::postback_path(const std::string&) { not_built("postback_path"); }
void BookSync::pushed(const std::string&, const std::string&) { not_built("pushed"); }

}  // namespace executor
