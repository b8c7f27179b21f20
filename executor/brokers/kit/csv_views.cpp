/*
 * Reads rows as views, into the caller's text while lines are plain and into `held_` once
 * CsvReader has taken over, a switch that is not undone. HeaderColumns then finds cells by their
 * column's name.
 */
#include "executor/brokers/kit/csv_views.h"

#include <cstdint>

#include "executor/core/text.h"

namespace executor::brokers::kit {

CsvViews::CsvViews(std::string_view text, char delim) : text_(text), delim_(delim) {
  if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
}

bool CsvViews::next(std::vector<std::string_view>& cells) {
  cells.clear();
  if (!slow_) {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
    if (pos_ >= text_.size()) return false;
    std::size_t end = pos_;
    bool plain = true;
    for (; end < text_.size() && text_[end] != '\n' && text_[end] != '\r'; ++end)
      if (text_[end] == '"' || static_cast<unsigned char>(text_[end]) >= 0x80) plain = false;
    if (plain) {
      for (std::size_t at = pos_;;) {
        std::size_t cut = text_.find(delim_, at);
        // The search may run on into later lines, so a delimiter past this line's end counts as
        // none.
        if (cut == std::string_view::npos || cut > end) cut = end;
        cells.push_back(text_.substr(at, cut - at));
        if (cut == end) break;
        at = cut + 1;
      }
      pos_ = end;
      return true;
    }
    // Starts at the line that was not plain, so that line is read whole by CsvReader.
    slow_.emplace(text_.substr(pos_), delim_);
  }
  if (!slow_->next(held_)) return false;
  // The views point into `held_`, which the next call overwrites.
  cells.assign(held_.begin(), held_.end());
  return true;
}

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// Names are copied into the map, so lookups still work after the reader's next row replaces the
// header cells.
HeaderColumns::HeaderColumns(const std::vector<std::string_view>& header, Names names) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string_view name = trim_view(header[i]);
    at_[names == Names::lower ? to_lower(name) : names == Names::upper ? to_upper(name) : std::string(name)] = i;
  }
}

std::size_t HeaderColumns::operator()(std::string_view name) const {
  auto it = at_.find(name);
  return it == at_.end() ? SIZE_MAX : it->second;
}

}  // namespace executor::brokers::kit
