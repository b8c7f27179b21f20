/*
 * Moves one JSON value between callers and the store's key-value map, turning whatever is not an
 * array into an empty one on reading.
 */
#include "executor/sources/tradingview_kept.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* TV_SOURCES = "tv_sources";

}  // namespace

Json KeptSources::get() {
  Json list = store_.kv().get(TV_SOURCES);
  return list.is_array() ? list : Json::array();
}

void KeptSources::set(const Json& list) { store_.kv().put(TV_SOURCES, list); }

}  // namespace executor
