#include "executor/brokers/kit/master.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "executor/core/json_reader.h"
#include "executor/core/platform.h"
#include "executor/core/util.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

// ---------------------------------------------------------------- sources

Chunks chunks_of(std::string_view whole) {
  return [whole, done = false]() mutable -> std::string_view {
    if (done) return {};
    done = true;
    return whole;
  };
}

Chunks file_chunks(const std::string& path) {
  auto in = std::make_shared<std::ifstream>(platform::utf8_path(path), std::ios::binary);
  if (!*in) throw std::runtime_error("cannot open " + path);
  auto buf = std::make_shared<std::vector<char>>(1 << 16);
  return [in, buf]() -> std::string_view {
    in->read(buf->data(), static_cast<std::streamsize>(buf->size()));
    return {buf->data(), static_cast<std::size_t>(in->gcount())};
  };
}

namespace {
// Incremental inflate that restarts at the end of each gzip member, as
// concatenated gzip files are one file to gzip itself.
struct Inflater {
  Chunks src;
  z_stream zs{};
  std::string_view in;
  std::vector<char> out = std::vector<char>(1 << 16);
  bool ended = false;

  explicit Inflater(Chunks s) : src(std::move(s)) {
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw std::runtime_error("zlib init failed");
  }
  ~Inflater() { inflateEnd(&zs); }

  std::string_view next() {
    while (!ended) {
      if (in.empty()) {
        in = src();
        if (in.empty()) {
          ended = true;
          if (zs.total_in != 0 || zs.avail_in != 0) throw std::runtime_error("compressed data ends early");
          break;
        }
      }
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      in.remove_prefix(in.size() - zs.avail_in);
      std::size_t produced = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) {
        inflateReset(&zs);
        zs.total_in = 0;
        // Anything after a member that is not another member is ignored, as gzip does.
        if (!in.empty() && static_cast<unsigned char>(in[0]) != 0x1f) in = {}, ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw std::runtime_error("damaged compressed data");
      }
      if (produced) return {out.data(), produced};
    }
    return {};
  }
};
}  // namespace

Chunks gunzip_chunks(Chunks compressed) {
  auto z = std::make_shared<Inflater>(std::move(compressed));
  return [z]() { return z->next(); };
}

std::string gunzip(std::string_view data) {
  auto src = gunzip_chunks(chunks_of(data));
  std::string out;
  for (auto c = src(); !c.empty(); c = src()) out.append(c);
  return out;
}

// ---------------------------------------------------------------- CSV

CsvReader::CsvReader(Chunks source, char delim) : source_(std::move(source)), delim_(delim) {}
CsvReader::CsvReader(std::string_view whole, char delim) : CsvReader(chunks_of(whole), delim) {}

bool CsvReader::fill() {
  buf_ = source_ ? source_() : std::string_view{};
  pos_ = 0;
  return !buf_.empty();
}

bool CsvReader::next(std::vector<std::string>& cells) {
  std::size_t n = 0;
  enum { start, plain, quoted, quote_in_quoted } st = start;
  auto cell = [&]() -> std::string& {
    if (n == cells.size()) cells.emplace_back();
    return cells[n];
  };
  bool any = false;
  for (;;) {
    if (pos_ == buf_.size() && !fill()) break;
    if (!started_) {
      started_ = true;
      // A byte-order mark split across chunks is rare enough to ignore.
      if (buf_.substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
      if (pos_ == buf_.size()) continue;
    }
    if (st == start || st == plain) {
      // Fast path: copy a run of ordinary bytes at once.
      std::size_t e = pos_;
      while (e < buf_.size()) {
        char c = buf_[e];
        if (c == delim_ || c == '\n' || c == '\r' || (c == '"' && st == start && e == pos_)) break;
        ++e;
      }
      if (e > pos_) {
        if (st == start) cell().clear();
        cell().append(buf_.data() + pos_, e - pos_);
        st = plain;
        pos_ = e;
        any = true;
        continue;
      }
    }
    char c = buf_[pos_++];
    if (st == quoted) {
      if (c == '"') st = quote_in_quoted;
      else {
        // Copy the quoted run up to the next quote.
        std::size_t e = buf_.find('"', pos_);
        if (e == std::string_view::npos) e = buf_.size();
        cell() += c;
        cell().append(buf_.data() + pos_, e - pos_);
        pos_ = e;
      }
      continue;
    }
    if (st == quote_in_quoted && c == '"') {
      cell() += '"';
      st = quoted;
      continue;
    }
    if (c == '"' && st == start) {
      cell().clear();
      st = quoted;
      any = true;
      continue;
    }
    if (c == delim_) {
      if (st == start) cell().clear();
      ++n;
      st = start;
      any = true;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (c == '\r') {
        if (pos_ == buf_.size()) fill();
        if (pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
      }
      if (!any) continue;  // empty line
      break;
    }
    // Text after a closing quote joins the cell, as lenient readers do.
    cell() += c;
    st = plain;
  }
  if (!any) return false;
  if (st == quoted) throw std::runtime_error("the CSV text ends inside a quoted cell");
  if (st == start) cell().clear();
  cells.resize(n + 1);
  for (auto& c : cells) replace_invalid_utf8(c);
  return true;
}

// ---------------------------------------------------------------- table

namespace {
std::string clean_name(std::string name, HeaderRule rule) {
  if (rule == HeaderRule::keep) return name;
  name = trim(name);
  if (rule == HeaderRule::trim_lower) return to_lower(name);
  if (rule == HeaderRule::trim_upper) return to_upper(name);
  return name;
}
}  // namespace

CsvTable::CsvTable(CsvReader reader, HeaderRule rule) : reader_(std::move(reader)), rule_(rule) {
  if (!reader_.next(header_)) return;
  for (std::size_t i = 0; i < header_.size(); ++i) {
    header_[i] = clean_name(header_[i], rule_);
    index_[header_[i]] = i;
  }
}

bool CsvTable::next() {
  if (header_.empty() || !reader_.next(cells_)) return false;
  if (cells_.size() < header_.size()) cells_.resize(header_.size());
  return true;
}

std::optional<std::size_t> CsvTable::column(std::string_view name) const {
  auto it = index_.find(clean_name(std::string(name), rule_));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::string_view CsvTable::operator[](std::string_view name) const {
  auto i = column(name);
  return i ? at(*i) : std::string_view{};
}

// ---------------------------------------------------------------- JSON

Json json_items(std::string_view text, std::string_view key) {
  Json j = loads_or_discarded(text);
  if (j.is_discarded()) throw std::invalid_argument("the symbol list is not JSON");
  if (!key.empty()) return reader::list_at(j, key);
  return j.is_array() ? j : Json::array();
}

// ---------------------------------------------------------------- ZIP

namespace {
// libarchive's words for its last error; it may have none (NULL).
std::string archive_words(archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "unreadable";
}

struct ArchiveReader {
  archive* a = archive_read_new();
  explicit ArchiveReader(std::string_view data) {
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
      // A constructor that throws runs no destructor: the reader is freed here.
      std::string message = "not a ZIP archive: " + archive_words(a);
      archive_read_free(a);
      throw std::runtime_error(message);
    }
  }
  ~ArchiveReader() { archive_read_free(a); }
  // The next entry's name, or absent at the end.
  std::optional<std::string> next(bool& is_file) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc < ARCHIVE_WARN) throw std::runtime_error("damaged ZIP archive: " + archive_words(a));
    is_file = archive_entry_filetype(e) == AE_IFREG;
    size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    const char* name = archive_entry_pathname(e);
    return std::string(name ? name : "");
  }
  // Sized once when the entry names its size: masters run to tens of
  // megabytes, and each regrowth of the text copies them again. The size is
  // the archive's word, so no more than RESERVE_MAX is taken on trust.
  std::string body() {
    constexpr la_int64_t RESERVE_MAX = la_int64_t{1} << 28;
    std::string out;
    if (size > 0) out.reserve(static_cast<std::size_t>(std::min(size, RESERVE_MAX)));
    std::array<char, 1 << 16> buf;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) throw std::runtime_error("damaged ZIP archive: " + archive_words(a));
      if (n == 0) return out;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  la_int64_t size = 0;  // of the current entry, when it names one
};
}  // namespace

std::vector<std::pair<std::string, std::string>> unzip_matching(std::string_view data,
                                                                const std::function<bool(const std::string&)>& want) {
  ArchiveReader r(data);
  std::vector<std::pair<std::string, std::string>> out;
  bool is_file = false;
  while (auto name = r.next(is_file)) {
    if (is_file && want(*name)) out.emplace_back(*name, r.body());
  }
  return out;
}

std::string unzip_first(std::string_view data) {
  ArchiveReader r(data);
  bool is_file = false;
  while (auto name = r.next(is_file)) {
    if (is_file) return r.body();
  }
  throw std::runtime_error("the ZIP archive holds no file");
}

std::string unzip_first_or_plain(std::string_view data) {
  try {
    return unzip_first(data);
  } catch (const std::runtime_error&) {
    return std::string(data);
  }
}

// ---------------------------------------------------------------- dates

namespace {
constexpr std::array<std::string_view, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_ws(char c) { return SPACES.find(c) != std::string_view::npos; }

struct Matcher {
  std::string_view t, f;
  ParsedTime d;
  int yy = -1;

  // Digits at ti: up to `max` of them, tried longest first (as the layouts'
  // patterns list their two-digit forms first), each in [lo, hi].
  std::size_t number(std::size_t fi, std::size_t ti, int min_len, int max_len, int lo, int hi, int& slot) {
    for (int len = max_len; len >= min_len; --len) {
      if (ti + len > t.size()) continue;
      int v = 0;
      bool ok = true;
      for (int k = 0; k < len; ++k) {
        char c = t[ti + k];
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
      }
      if (!ok || v < lo || v > hi) continue;
      int saved = slot;
      slot = v;
      std::size_t end = match(fi, ti + len);
      if (end != std::string_view::npos) return end;
      slot = saved;
    }
    return std::string_view::npos;
  }

  // The end of the first way the layout from fi matches the text from ti.
  std::size_t match(std::size_t fi, std::size_t ti) {
    if (fi == f.size()) return ti;
    char fc = f[fi];
    if (is_ws(fc)) {
      while (fi < f.size() && is_ws(f[fi])) ++fi;
      std::size_t e = ti;
      while (e < t.size() && is_ws(t[e])) ++e;
      return e == ti ? std::string_view::npos : match(fi, e);
    }
    if (fc != '%' || fi + 1 == f.size()) {
      if (ti < t.size() && to_lower(t[ti]) == to_lower(fc))
        return match(fi + 1, ti + 1);
      return std::string_view::npos;
    }
    switch (f[fi + 1]) {
      case 'd': return number(fi + 2, ti, 1, 2, 1, 31, d.day);
      case 'm': return number(fi + 2, ti, 1, 2, 1, 12, d.month);
      case 'Y': return number(fi + 2, ti, 4, 4, 0, 9999, d.year);
      case 'y': return number(fi + 2, ti, 2, 2, 0, 99, yy);
      case 'H': return number(fi + 2, ti, 1, 2, 0, 23, d.hour);
      case 'M': return number(fi + 2, ti, 1, 2, 0, 59, d.minute);
      case 'S': return number(fi + 2, ti, 1, 2, 0, 61, d.second);
      case 'b':
        for (std::size_t m = 0; m < MONTHS.size(); ++m) {
          if (ti + 3 <= t.size() && to_lower(t.substr(ti, 3)) == MONTHS[m]) {
            d.month = static_cast<int>(m) + 1;
            return match(fi + 2, ti + 3);
          }
        }
        return std::string_view::npos;
      case '%': return ti < t.size() && t[ti] == '%' ? match(fi + 2, ti + 1) : std::string_view::npos;
      default: return std::string_view::npos;
    }
  }
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in(int y, int m) {
  static constexpr int D[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : D[m - 1];
}
}  // namespace

std::optional<ParsedTime> strptime(std::string_view text, std::string_view layout) {
  Matcher m{text, layout, {}};
  // Like a regular-expression match, the first way that fits wins; what it
  // leaves over fails the layout rather than sending the match back.
  if (m.match(0, 0) != text.size()) return std::nullopt;
  if (m.yy >= 0) m.d.year = m.yy < 69 ? 2000 + m.yy : 1900 + m.yy;
  if (m.d.year < 1 || m.d.day > days_in(m.d.year, m.d.month)) return std::nullopt;
  if (m.d.second > 59) m.d.second = 59;
  return m.d;
}

std::string iso_date(const ParsedTime& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::optional<std::string> read_date(std::string_view text, std::initializer_list<std::string_view> layouts) {
  for (auto l : layouts)
    if (auto d = strptime(text, l)) return iso_date(*d);
  return std::nullopt;
}

std::string strike_text(std::string_view cell) {
  std::optional<Decimal> s = dec(cell);
  return s && s->is_finite() ? dec_str(*s) : "";
}

}  // namespace executor::brokers::kit
