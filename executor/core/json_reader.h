// Lenient readers of JSON replies. Broker replies are loosely typed: numbers
// arrive as texts, texts as numbers, lists where maps were expected. These
// readers never fail on the shape of what they are given.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor::reader {

// A member that is missing (nullptr), null or the empty text. Zero is not blank.
bool blank(const Json* v);
bool blank(const Json& v);
// Blank, or an empty map or list: a value that holds nothing worth keeping.
bool holds_nothing(const Json& v);

// Whether a value counts as given: null, false, zero, the empty text, an
// empty list and an empty map do not.
bool counts(const Json* v);
bool counts(const Json& v);

// Which of the two tests a multi-key reader uses.
enum class Present { not_blank, counting };
bool present(const Json* v, Present rule);

// A member of a map; nullptr when `obj` is no map or lacks the key.
const Json* member(const Json& obj, std::string_view key);

// A member of a map, or a shared null when `obj` is no map or lacks the key.
const Json& member_or_null(const Json& obj, std::string_view key);

// The first of `keys` present in `obj`, in key order.
const Json* first_of(const Json& obj, std::initializer_list<std::string_view> keys,
                     Present rule = Present::not_blank);
// The same across several maps: every key of the first map, then the next map.
const Json* first_of(std::initializer_list<const Json*> objs, std::initializer_list<std::string_view> keys,
                     Present rule = Present::not_blank);

// A shared empty map, for readers that fall back to "nothing there".
const Json& empty_map();

// `obj[key]` when that is a map, else an empty map.
const Json& object_at(const Json& obj, std::string_view key);
// `v` itself when it is a map, the first item of a list when that is a map,
// else an empty map.
const Json& first_object(const Json& v);
// `obj[key]` when that is a list, else an empty list; a map under the key is
// taken as a one-item list (brokers send a lone row that way).
Json list_at(const Json& obj, std::string_view key);

// The text form of a value: a text as it is; an integer in plain decimal; any
// other number as shortest_float writes it ("1.0", "1e-05"); "True", "False"
// and "None"; maps and lists as their JSON text.
std::string text(const Json& v);
// As `text`, with missing and null giving "".
std::string text_or_empty(const Json* v);
// The text form of `obj`'s member `key`, or "" when it is missing or null.
std::string text_at(const Json& obj, std::string_view key);
// The text form of the first present key, or "".
std::string text_of(const Json& obj, std::initializer_list<std::string_view> keys,
                    Present rule = Present::not_blank);

// Whole numbers. `to_int` reads numbers and number texts ("10", " -2.5 ",
// "1e3") and cuts toward zero; blank or unreadable values give 0.
std::int64_t to_int(const Json* v);
std::int64_t to_int(const Json& v);
// As `to_int`, but absent for a blank value and a failure for one that is no
// number (std::invalid_argument).
std::optional<std::int64_t> to_int_strict(const Json* v);

// The integral part of a decimal number text, or absent when `s` is no number.
std::optional<std::int64_t> int_of_text(std::string_view s);

}  // namespace executor::reader
