// The settings routes: the whole settings document, and changes to any part
// of it but the signal sources (which have routes of their own). The
// executor's tag is cleaned and bounded, and a new tag is told to the signal
// service at once. The settings the interface edits as forms (the trading
// window, the default product, risk limits, automatic login and update
// times) are refused when their values cannot work, each with a sentence.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "executor/net/http_server.h"

namespace executor {
class Core;

inline constexpr std::size_t EXECUTOR_TAG_MAX = 40;

// The tag as saved: white space kept, other control, format, surrogate,
// private-use and unassigned characters dropped, then runs of white space
// made one space and the ends trimmed.
std::string clean_tag(std::string_view tag);

// Rows 95 and 96 of the route table.
void add_settings_routes(Core& core, net::HttpServer& app);

}  // namespace executor
