// The old names of the lenient JSON readers and text helpers, kept for the
// accounts code only. The readers live in executor/core/json_reader.h and the
// text helpers in executor/core/text.h; this header goes once accounts uses
// those.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

using reader::blank;
using reader::counts;
using reader::empty_map;
using reader::first_object;
using reader::first_of;
using reader::int_of_text;
using reader::list_at;
using reader::member;
using reader::object_at;
using reader::Present;
using reader::present;
using reader::text;
using reader::text_of;
using reader::text_or_empty;
using reader::to_int;
using reader::to_int_strict;
using executor::trim;

inline std::string lower(std::string_view s) { return to_lower(s); }
inline std::string upper(std::string_view s) { return to_upper(s); }
inline std::string cut(std::string_view s, std::size_t n) { return cut_utf8(s, n); }

}  // namespace executor::brokers::kit
