// Version demands of the service: a required update is recorded, told once
// per welcome and handed to the updater; a recommended version is told once.
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"

namespace executor {

using link::str;

namespace {
constexpr std::size_t DEMAND_TEXT_MAX = 300;
}

void SignalSource::_update_required(const Json& f) {
  std::string need = str(f, "min_version");
  // Read before the next line overwrites the record: a null or empty record means that no demand
  // stands yet.
  bool first = update_required_.is_null() || update_required_.empty();
  update_required_ = Json{{"min_version", need}, {"text", cut_utf8(str(f, "text"), DEMAND_TEXT_MAX)}, {"at", iso()}};
  state_ = "update_required";
  last_error_ = std::string("Zentrovia no longer accepts executor ") + VERSION +
                (need.empty() ? "" : "; it needs " + need + " or newer") +
                ". Update the executor to get signals again.";
  // A repeated demand has by now refreshed the record, state and error text, but it neither
  // notifies nor calls the updater again, even when its minimum version differs.
  if (!first) return;
  notify("error", last_error_, "update_required");
  if (on_update_required_) on_update_required_(need);
}

void SignalSource::_update_recommended(const std::string& version, const std::string& text) {
  // Only the last version told is remembered: 1.4, 1.4, 1.5 notifies twice, and a further 1.4
  // would notify again. An empty version never counts as a repeat.
  if (!version.empty() && version == recommended_told_) return;
  recommended_told_ = version;
  // A text from the service replaces the built-in sentence whole, version included.
  std::string message = !text.empty() ? text
                                      : "Zentrovia recommends updating the executor" +
                                            (version.empty() ? "" : " to " + version + " or newer") +
                                            ". It installs by itself outside market hours.";
  notify("warn", message);
  if (on_update_recommended_) on_update_recommended_(version);
}

}  // namespace executor
