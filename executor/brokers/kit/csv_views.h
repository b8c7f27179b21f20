// CSV rows as views into the text, for large masters of plain cells: a line
// with neither a double quote nor a byte outside ASCII is split at the
// delimiter in place, without copying a cell; from the first line that has
// either, the rest of the text is read by CsvReader (RFC 4180, copied cells,
// invalid UTF-8 replaced), so every row reads as CsvReader would read it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/kit/master.h"

namespace executor::brokers::kit {

class CsvViews {
 public:
  // A byte-order mark at the start is dropped; empty lines are skipped.
  explicit CsvViews(std::string_view text, char delim = ',');
  // The next row's cells, valid until the next call; false at the end.
  bool next(std::vector<std::string_view>& cells);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  char delim_;
  std::optional<CsvReader> slow_;
  std::vector<std::string> held_;
};

// How a header's names are compared: as written, or with their letters
// lowered or raised (the names asked for are then written so).
enum class Names : std::uint8_t { as_written, lower, upper };

// The columns of a header row by name, blanks around each name cut off. A
// repeated name reads its last column.
class HeaderColumns {
 public:
  explicit HeaderColumns(const std::vector<std::string_view>& header, Names names = Names::as_written);
  // The column of `name`; SIZE_MAX (past every row's cells) when the header lacks it.
  std::size_t operator()(std::string_view name) const;

 private:
  std::map<std::string, std::size_t, std::less<>> at_;
};

}  // namespace executor::brokers::kit
