// CSV rows as views into the text for masters that quote every cell
// ("35001","NIFTY",...): a line of ASCII whose quotes only wrap whole cells
// is split in place, each quoted cell seen without its quotes; from the first
// line that is anything else (a doubled quote, a quoted line break, text
// after a closing quote, a byte outside ASCII) the rest of the text is read
// by CsvViews, so every row reads as CsvReader would read it.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "executor/brokers/kit/csv_views.h"

namespace executor::brokers::kit {

class QuotedCsvViews {
 public:
  // A byte-order mark at the start is dropped; empty lines are skipped.
  explicit QuotedCsvViews(std::string_view text, char delim = ',');
  // The next row's cells, valid until the next call; false at the end.
  bool next(std::vector<std::string_view>& cells);

 private:
  // Splits one line; false when it needs the full reader.
  bool split(std::string_view line, std::vector<std::string_view>& cells) const;
  std::string_view text_;
  std::size_t pos_ = 0;
  char delim_;
  std::optional<CsvViews> rest_;
};

}  // namespace executor::brokers::kit
