/*
 * Sorts a source name into its kind by exact, case-sensitive match, except that anything starting
 * with "tv:" counts as tradingview.
 */
#include "executor/engine/records/records.h"

namespace executor {

SourceKind source_kind(std::string_view source) {
  if (source == "zentrovia") return SourceKind::zentrovia;
  if (source.starts_with("tv:")) return SourceKind::tradingview;
  if (source == "test") return SourceKind::test;
  if (source == "manual") return SourceKind::manual;
  return SourceKind::other;
}

}  // namespace executor
