/*
 * Splits fully quoted lines in place and, at the first line it cannot split, hands that line and
 * all after it to a CsvViews for good. Until then the cells point into the caller's text, which
 * must outlive them.
 */
#include "executor/brokers/kit/csv_quoted_views.h"

#include <algorithm>

namespace executor::brokers::kit {

QuotedCsvViews::QuotedCsvViews(std::string_view text, char delim) : text_(text), delim_(delim) {
  if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
}

bool QuotedCsvViews::split(std::string_view line, std::vector<std::string_view>& cells) const {
  for (unsigned char c : line)
    if (c >= 0x80) return false;
  for (std::size_t at = 0;;) {
    std::size_t cut;
    if (at < line.size() && line[at] == '"') {
      const std::size_t close = line.find('"', at + 1);
      // Wraps to 0 when no closing quote is found, so `close` is tested before `cut` is used. In
      // "a""b" a quote follows the closing one, and the line is left to the full reader.
      cut = close + 1;
      if (close == std::string_view::npos || (cut < line.size() && line[cut] != delim_)) return false;
      cells.push_back(line.substr(at + 1, close - at - 1));
    } else {
      cut = std::min(line.find(delim_, at), line.size());
      cells.push_back(line.substr(at, cut - at));
    }
    if (cut >= line.size()) return true;
    at = cut + 1;
  }
}

bool QuotedCsvViews::next(std::vector<std::string_view>& cells) {
  cells.clear();
  if (rest_) return rest_->next(cells);
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  if (pos_ >= text_.size()) return false;
  std::size_t end = text_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) end = text_.size();
  if (split(text_.substr(pos_, end - pos_), cells)) {
    pos_ = end;
    return true;
  }
  // A failed split may already have added cells.
  cells.clear();
  rest_.emplace(text_.substr(pos_), delim_);
  return rest_->next(cells);
}

}  // namespace executor::brokers::kit
