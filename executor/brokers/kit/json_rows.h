// Reading a large JSON list of flat objects (a symbol master) one object at
// a time, through the parser's event interface: no document of the whole
// file is ever built, so memory stays at one object however long the list.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/kit/master.h"

namespace executor::brokers::kit {

// One object of the list as read: its members whose values are texts,
// numbers or flags, each in its text form (numbers as the file writes them,
// flags as "true"/"false"). Null members and members holding lists or maps
// are left out, as if missing.
class FlatObject {
 public:
  // The member's text, or nullptr when the object has no such member.
  const std::string* find(std::string_view key) const;
  // The member's text, or "" when it is missing.
  std::string_view operator[](std::string_view key) const;
  // Whether the member was written as a JSON text (a quoted value) rather
  // than a number or a flag; false when it is missing.
  bool quoted(std::string_view key) const;
  std::size_t size() const { return used_; }

  // For the reader: storage is reused from one object to the next, so a
  // member costs no allocation once the first objects have been read.
  void clear() { used_ = 0; }
  void add(std::string_view key, std::string_view value, bool quoted = false);

 private:
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<char> quoted_;
  std::size_t used_ = 0;
};

// Calls `row` with each object of a JSON text whose top level is a list of
// objects, in list order, as each object ends. Bytes that are not UTF-8 read
// as U+FFFD. A text that is not JSON, a
// top level that is no list, or an item that is no object fails with
// std::invalid_argument (rows already handed over stay handed over; callers
// that must not keep part of a file collect first and commit after).
void each_object(std::string_view text, const std::function<void(const FlatObject&)>& row);

// As `each_object`, for lists sent either at the top level or under `key` of
// a top-level map: a map without a list there has no rows, and items that
// are no object are passed over. A text that is not JSON still fails.
void each_object_in(std::string_view text, std::string_view key, const std::function<void(const FlatObject&)>& row);

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// As `each_object`, for a list read in chunks as they come (an inflating
// download), so that neither the whole text nor a document of it is held.
// Invalid UTF-8 runs read as U+FFFD, also where a chunk ends inside one.
void each_object(Chunks source, const std::function<void(const FlatObject&)>& row);

}  // namespace executor::brokers::kit
