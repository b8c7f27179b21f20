// Readers of broker symbol masters: CSV read row by row, JSON lists, gzip and
// ZIP unpacking, and the date layouts the masters write expiries in. Masters
// run to hundreds of thousands of rows, so the CSV path keeps only one row
// (and one input chunk) in memory at a time.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/core/json.h"

namespace executor::brokers::kit {

// A source of bytes in chunks; an empty view means the end. The view stays
// valid until the next call.
using Chunks = std::function<std::string_view()>;

// Chunks of an in-memory text (one chunk).
Chunks chunks_of(std::string_view whole);
// Chunks of a file, read as they are needed. Fails with std::runtime_error
// when the file cannot be opened.
Chunks file_chunks(const std::string& path);
// The inflated chunks of gzip (or zlib) data, several gzip members in a row
// included. A damaged stream fails with std::runtime_error when reached.
Chunks gunzip_chunks(Chunks compressed);

// RFC 4180 CSV, one row at a time: quoted cells may hold the delimiter,
// doubled quotes and line breaks; rows end at CRLF, LF or CR; a byte-order
// mark at the start is dropped; each invalid UTF-8 run becomes one U+FFFD; empty
// lines are skipped.
class CsvReader {
 public:
  explicit CsvReader(Chunks source, char delim = ',');
  explicit CsvReader(std::string_view whole, char delim = ',');
  // The next row into `cells` (reusing its storage); false at the end.
  bool next(std::vector<std::string>& cells);

 private:
  bool fill();
  Chunks source_;
  std::string_view buf_;
  std::size_t pos_ = 0;
  char delim_;
  bool started_ = false;
};

// How header names are cleaned before they are looked up.
enum class HeaderRule { keep, trim, trim_lower, trim_upper };

// CSV with a header row; cells are looked up by column name. Short rows are
// padded with empty cells; when a name repeats, the last column wins.
class CsvTable {
 public:
  explicit CsvTable(CsvReader reader, HeaderRule rule = HeaderRule::trim);
  const std::vector<std::string>& header() const { return header_; }
  // Moves to the next data row; false at the end.
  bool next();
  // Index of a column, for lookups in tight loops.
  std::optional<std::size_t> column(std::string_view name) const;
  // The cell of the current row; "" for an unknown column.
  std::string_view operator[](std::string_view name) const;
  std::string_view at(std::size_t i) const { return i < cells_.size() ? std::string_view(cells_[i]) : ""; }
  const std::vector<std::string>& cells() const { return cells_; }

 private:
  CsvReader reader_;
  HeaderRule rule_;
  std::vector<std::string> header_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> cells_;
};

// The items of a JSON list, or of the list under `key` of a JSON map. A text
// that is not JSON fails with std::invalid_argument; any other shape has no
// items.
Json json_items(std::string_view text, std::string_view key = "");

// The whole inflated text of gzip or zlib data.
std::string gunzip(std::string_view data);

// ZIP archives. `unzip_first` gives the first member that is a file;
// `unzip_matching` every file member whose name `want` accepts, in archive
// order, as (name, bytes). A damaged archive fails with std::runtime_error.
std::string unzip_first(std::string_view data);
std::vector<std::pair<std::string, std::string>> unzip_matching(std::string_view data,
                                                                const std::function<bool(const std::string&)>& want);
// For brokers that serve a master zipped or as it is: the first file member
// when `data` is a ZIP archive that holds one and reads whole, else `data`
// itself.
std::string unzip_first_or_plain(std::string_view data);

// A date and time read by `strptime`.
struct ParsedTime {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const ParsedTime&) const = default;
};

// Reads `text` as a whole with a strptime layout, without locale: %d %m %H %M
// %S take one or two digits, %Y four, %y two (69-99 are 19xx, 00-68 20xx), %b
// an English month abbreviation in any case, %% a percent sign, white space
// matches any run of white space, other characters match themselves in any
// case. An impossible date, or characters left over, gives absent.
std::optional<ParsedTime> strptime(std::string_view text, std::string_view layout);
// YYYY-MM-DD.
std::string iso_date(const ParsedTime& d);
// The ISO date of the first layout that reads `text`, or absent.
std::optional<std::string> read_date(std::string_view text, std::initializer_list<std::string_view> layouts);

// A strike as instrument keys write it (plain, without trailing zeros:
// "23500.00" gives "23500"); "" for a cell that is no finite number.
std::string strike_text(std::string_view cell);

}  // namespace executor::brokers::kit
