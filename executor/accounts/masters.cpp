// Symbol masters: one per broker and India day, downloaded from the driver's
// addresses, parsed by the driver and cached as a gzip-compressed JSON array
// in the data folder, so that a restart on the same day reads the file. The
// heavy steps (parsing a download, writing and reading the file) run on the
// blocking pool; the state maps change only on the event loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "executor/accounts/masters.h"

#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
#include "executor/accounts/live_switch.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/registry.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor {

namespace fs = std::filesystem;
namespace kit = brokers::kit;
using brokers::BrokerDriver;

namespace {

const char* const LIVE_OFF_TEXT = "Symbol lists are downloaded only when live broker calls are allowed.";

// The text of a failed load; a cancellation goes on to the caller.
std::string failure_or_rethrow(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    if (net::is_cancellation(x)) throw;
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// ---------------------------------------------------------------- the day's file: reading

// A day's file that cannot be used as it stands.
class DamagedFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the day's file as it is inflated, without the whole text or a JSON
// tree: one array of flat objects whose keys are the row's fields, with text,
// integer, decimal or null values. Texts follow JSON's escapes; anything else
// is DamagedFile.
class RowScanner {
 public:
  explicit RowScanner(kit::Chunks src) : src_(std::move(src)) {}

  void read(Master& out) {
    skip_ws();
    expect('[');
    skip_ws();
    if (peek() == ']') {
      next();
    } else {
      for (;;) {
        row(row_);
        out.put(row_);
        skip_ws();
        char c = next();
        if (c == ']') break;
        if (c != ',') fail("a list item");
        skip_ws();
      }
    }
    skip_ws();
    if (peek() != EOF) fail("the end of the file");
  }

 private:
  enum class Field { inst_key, broker_symbol, broker_token, exch_token, lot_size, tick, freeze_qty };
  static constexpr std::array<std::string_view, 7> NAMES = {
      "inst_key", "broker_symbol", "broker_token", "exch_token", "lot_size", "tick", "freeze_qty"};

  [[noreturn]] static void fail(const char* wanted) { throw DamagedFile(std::string("expected ") + wanted); }

  bool fill() {
    if (pos_ < buf_.size()) return true;
    buf_ = src_();
    pos_ = 0;
    return !buf_.empty();
  }
  int peek() { return fill() ? static_cast<unsigned char>(buf_[pos_]) : EOF; }
  char next() {
    if (!fill()) fail("more data");
    return buf_[pos_++];
  }
  void expect(char c) {
    if (next() != c) fail(std::string(1, c).c_str());
  }
  void skip_ws() {
    for (int c = peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = peek()) ++pos_;
  }

  // The next row into `r`, whose texts keep their storage from row to row.
  void row(MasterRow& r) {
    r.inst_key.clear();
    r.broker_symbol.clear();
    r.broker_token.clear();
    r.exch_token.clear();
    r.lot_size = r.freeze_qty = 0;
    r.tick.reset();
    unsigned seen = 0;
    expect('{');
    skip_ws();
    if (peek() == '}') fail("a row field");
    for (;;) {
      text(key_);
      auto it = std::find(NAMES.begin(), NAMES.end(), key_);
      if (it == NAMES.end()) fail("a row field");
      auto field = static_cast<Field>(it - NAMES.begin());
      seen |= 1u << (it - NAMES.begin());
      skip_ws();
      expect(':');
      skip_ws();
      value(r, field);
      skip_ws();
      char c = next();
      if (c == '}') break;
      if (c != ',') fail("a row field");
      skip_ws();
    }
    constexpr unsigned required = 1u << 0 | 1u << 1;  // inst_key, broker_symbol
    if ((seen & required) != required) fail("inst_key and broker_symbol");
  }

  void value(MasterRow& r, Field field) {
    int c = peek();
    switch (field) {
      case Field::inst_key:
      case Field::broker_symbol:
      case Field::broker_token:
      case Field::exch_token: {
        std::string& t = field == Field::inst_key        ? r.inst_key
                         : field == Field::broker_symbol ? r.broker_symbol
                         : field == Field::broker_token  ? r.broker_token
                                                         : r.exch_token;
        if (c == '"') return text(t);
        if (field == Field::inst_key || field == Field::broker_symbol) fail("a text");
        t = std::to_string(integer());  // a token written as a number
        return;
      }
      case Field::lot_size: r.lot_size = integer(); return;
      case Field::freeze_qty: r.freeze_qty = integer(); return;
      case Field::tick:
        if (c == 'n') {
          literal("null");
          r.tick.reset();
        } else if (c == '"') {
          text(num_);
          r.tick = dec(num_);
        } else {
          r.tick = dec(number());
        }
        return;
    }
  }

  void literal(std::string_view word) {
    for (char w : word)
      if (next() != w) fail("null");
  }

  // A JSON number's text.
  const std::string& number() {
    num_.clear();
    auto digits = [&] {
      std::size_t before = num_.size();
      for (int c = peek(); c >= '0' && c <= '9'; c = peek()) num_ += next();
      if (num_.size() == before) fail("a digit");
    };
    if (peek() == '-') num_ += next();
    digits();
    if (num_.size() > 1 + (num_[0] == '-') && num_[num_[0] == '-'] == '0') fail("a number");
    if (peek() == '.') {
      num_ += next();
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      num_ += next();
      if (peek() == '+' || peek() == '-') num_ += next();
      digits();
    }
    return num_;
  }

  std::int64_t integer() {
    const std::string& text = number();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) fail("a whole number");
    return v;
  }

  // A JSON text into `out`; plain runs are copied a chunk at a time.
  void text(std::string& out) {
    out.clear();
    expect('"');
    for (;;) {
      if (!fill()) fail("the end of a text");
      std::size_t start = pos_;
      while (pos_ < buf_.size()) {
        unsigned char c = static_cast<unsigned char>(buf_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(buf_.substr(start, pos_ - start));
      if (pos_ == buf_.size()) continue;
      char c = buf_[pos_++];
      if (c == '"') return;
      if (c != '\\') fail("an escaped control character");
      escape(out);
    }
  }

  void escape(std::string& out) {
    switch (char c = next()) {
      case '"': case '\\': case '/': out += c; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("an escape");
    }
    char32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a leading surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      expect('\\');
      expect('u');
      char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("a trailing surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  char32_t hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = next();
      int d = hex_value(c);
      if (d < 0) fail("a hex digit");
      v = v << 4 | static_cast<char32_t>(d);
    }
    return v;
  }

  kit::Chunks src_;
  std::string_view buf_;
  std::size_t pos_ = 0;
  std::string key_;
  std::string num_;
  MasterRow row_;
};

// The master in a day's file. DamagedFile for anything that is not a
// gzip-compressed list of rows.
std::shared_ptr<Master> read_day_file(const std::string& path) {
  auto master = std::make_shared<Master>();
  try {
    RowScanner(kit::gunzip_chunks(kit::file_chunks(path))).read(*master);
  } catch (const DamagedFile&) {
    throw;
  } catch (const std::exception& e) {
    throw DamagedFile(e.what());
  }
  return master;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(platform::utf8_path(path).c_str(), &st) != 0) return std::nullopt;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#endif
  return FileId{st.st_dev, st.st_ino};
}

// The day's master from its file: null when there is no file, or when the
// file is damaged, which is then removed (unless another load has put a new
// file in its place meanwhile).
std::shared_ptr<Master> read_or_discard(const std::string& path) {
  std::optional<FileId> id = file_id(path);
  if (!id) return nullptr;
  try {
    return read_day_file(path);
  } catch (const DamagedFile&) {
    std::error_code ignored;
    if (file_id(path) == id) fs::remove(platform::utf8_path(path), ignored);
    return nullptr;
  }
}

// ---------------------------------------------------------------- the day's file: writing

Json row_json(const MasterRow& r) {
  Json tick = r.tick ? Json(dec_str(*r.tick)) : Json(nullptr);
  return Json{{"inst_key", r.inst_key},       {"broker_symbol", r.broker_symbol}, {"broker_token", r.broker_token},
              {"exch_token", r.exch_token},   {"lot_size", r.lot_size},           {"tick", std::move(tick)},
              {"freeze_qty", r.freeze_qty}};
}

// A temporary file beside the target, removed unless it was moved into place.
// Made through the platform's wide-name calls, so a data folder of any name
// holds it.
class TempFile {
 public:
  explicit TempFile(const std::string& target) : path_(target + "." + to_hex(random_bytes(6)) + ".tmp") {
    fd_ = platform::create_exclusive(platform::utf8_path(path_), 0600);
    if (fd_ < 0)
      throw std::runtime_error("cannot create a file in " +
                               platform::path_utf8(platform::utf8_path(target).parent_path()));
  }
  ~TempFile() {
    if (fd_ >= 0) platform::close_file(fd_);
    std::error_code ignored;
    if (!path_.empty()) fs::remove(platform::utf8_path(path_), ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  void commit(const std::string& target) {
    if (!platform::sync_file(fd_)) throw std::runtime_error("cannot write " + target);
    platform::close_file(fd_);
    fd_ = -1;
    fs::rename(platform::utf8_path(path_), platform::utf8_path(target));
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// gzip of "[row, row, ...]" in the stored JSON form, written in chunks.
void write_rows(int fd, const Master& master, const std::string& target) {
  int own = ::dup(fd);
  std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(own < 0 ? nullptr : ::gzdopen(own, "wb"), ::gzclose);
  if (!gz) {
    if (own >= 0) ::close(own);
    throw std::runtime_error("cannot write " + target);
  }
  bool ok = true;
  std::string buf = "[";
  auto flush = [&] {
    if (ok && !buf.empty()) ok = ::gzwrite(gz.get(), buf.data(), static_cast<unsigned>(buf.size())) == int(buf.size());
    buf.clear();
  };
  bool first = true;
  for (const MasterRow& r : master) {
    if (!first) buf += ", ";
    first = false;
    buf += dumps(row_json(r));
    if (buf.size() >= (1u << 16)) flush();
  }
  buf += "]";
  flush();
  if (::gzclose(gz.release()) != Z_OK || !ok) throw std::runtime_error("cannot write " + target);
}

// Replaces the day's file as a whole: a crash leaves the old file or the new
// one, never a part of one.
void write_day_file(const std::string& path, const Master& master) {
  platform::create_owner_only_folders(platform::utf8_path(path).parent_path());
  TempFile tmp(path);
  write_rows(tmp.fd(), master, path);
  tmp.commit(path);
}

// ---------------------------------------------------------------- download

std::string broker_name(const BrokerDriver& d) { return d.label.empty() ? d.name : d.label; }

constexpr int MASTER_MOST_HOPS = 3;

bool moved(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Where a redirect from `from` leads: an https address, or an absolute path
// on `from`'s origin; absent for anything else (plain http, another scheme,
// a relative path, none at all).
std::optional<std::string> redirect_target(const std::string& from, const std::optional<std::string>& location) {
  const std::string to = trim(location.value_or(""));
  if (to.empty()) return std::nullopt;
  if (to.size() > 8 && to_lower(to.substr(0, 8)) == "https://") return to;
  if (to.starts_with("//")) return "https:" + to;
  if (to[0] != '/') return std::nullopt;
  const std::size_t path = from.find('/', from.find("://") + 3);
  return from.substr(0, path) + to;
}

// One master address: the body, content-encoding undone. Statuses outside
// 200..299 fail; a redirect too, unless the driver's master follows them
// (up to three, each to an https address).
awaitable<std::string> fetch_master(net::HttpClient* http, const BrokerDriver* d, std::string url) {
  for (int hops = 0;; ++hops) {
    Request req;
    req.method = "GET";
    req.url = kit::apply_host_override(url);
    req.timeout = 0;  // only the per-phase limit: a big file may take long in total
    net::CallOptions options;
    options.phase_timeout = MASTER_TIMEOUT_S;
    options.max_body = MASTER_MAX_BODY;
    net::HttpReply reply = co_await http->request(std::move(req), std::move(options));
    if (reply.status >= 200 && reply.status <= 299) co_return std::move(reply.body);
    if (!d->master_redirects || !moved(reply.status))
      throw BrokerError(broker_name(*d) + ": the symbol list could not be downloaded (HTTP " +
                        std::to_string(reply.status) + ").");
    if (hops == MASTER_MOST_HOPS)
      throw BrokerError(broker_name(*d) + ": the symbol list could not be downloaded (more than " +
                        std::to_string(MASTER_MOST_HOPS) + " redirects).");
    std::optional<std::string> next = redirect_target(url, reply.header("location"));
    if (!next)
      throw BrokerError(broker_name(*d) + ": the symbol list could not be downloaded (a redirect to \"" +
                        cut_utf8(reply.header("location").value_or(""), 80) + "\", not an https address).");
    url = std::move(*next);
  }
}

// Every address in order into one master; the first failure ends it.
awaitable<std::shared_ptr<Master>> download_master(net::HttpClient* http, const BrokerDriver* d) {
  auto master = std::make_shared<Master>();
  const std::vector<std::string> urls = d->master_urls();
  for (const std::string& url : urls) {
    try {
      std::string text = co_await fetch_master(http, d, url);
      auto body = std::make_shared<const std::string>(std::move(text));
      auto parse = [d, url, body, master] {
        const std::vector<MasterRow> rows = d->parse_master(url, *body);
        master->reserve(master->size() + rows.size());
        for (const MasterRow& r : rows) master->put(r);
      };
      co_await net::Blocking::shared().run(std::move(parse));
    } catch (const std::exception& e) {
      // A failed download (a status, a body past its bound, a bomb, a cut
      // stream, rows the driver refuses) is said once here; the callers
      // only keep its words.
      if (!net::is_cancellation(e))
        LOG_WARN(log::get("executor.accounts"), "the symbol list of {} failed to load: {}", broker_name(*d), e.what());
      throw;
    }
  }
  co_return master;
}

// ---------------------------------------------------------------- token index

// The text of a token, "" for an absent, empty, zero or false one.
std::string token_text(const Json& token) {
  if (token.is_null() || token.is_boolean()) return "";
  if (token.is_number() && token == 0) return "";
  std::string t = reader::text(token);
  return t == "0" ? "" : t;
}

std::string_view exch_of(std::string_view inst_key) { return inst_key.substr(0, inst_key.find('|')); }

// A token index value: 1 + the row number, shifted past two flags: which of
// the row's tokens the key is, and whether an earlier row had the same
// exchange and token (so the token is not one row's alone).
constexpr std::uint32_t BROKER_TOKEN = 1, SHARED = 2;

std::uint32_t token_ref(std::size_t row, bool broker) {
  return static_cast<std::uint32_t>(row + 1) << 2 | (broker ? BROKER_TOKEN : 0);
}
std::size_t row_of(std::uint32_t ref) { return (ref >> 2) - 1; }

std::size_t token_hash(std::string_view token) { return std::hash<std::string_view>{}(token); }

// The row's indexed tokens: the exchange token, then the broker's when it
// differs; empty and "0" tokens are not indexed.
template <typename F>
void each_token(const Master::Texts& t, F&& f) {
  auto indexed = [](std::string_view tok) { return !tok.empty() && tok != "0"; };
  if (indexed(t.exch_token)) f(t.exch_token, false);
  if (indexed(t.broker_token) && t.broker_token != t.exch_token) f(t.broker_token, true);
}

// The exchange of an index value whose token is `token`; absent for another token.
std::optional<std::string_view> exch_with(const Master& m, std::uint32_t ref, std::string_view token) {
  Master::Texts t = m.texts(row_of(ref));
  if ((ref & BROKER_TOKEN ? t.broker_token : t.exch_token) != token) return std::nullopt;
  return exch_of(t.inst_key);
}

std::uint32_t* find_token(TokenIndex& idx, const Master& m, std::string_view exch, std::string_view token) {
  return idx.tokens.find(token_hash(token), [&](std::uint32_t ref) { return exch_with(m, ref, token) == exch; });
}

void index_token(TokenIndex& idx, const Master& m, std::size_t row, std::string_view token, bool broker) {
  const std::uint32_t ref = token_ref(row, broker);
  if (std::uint32_t* at = find_token(idx, m, exch_of(m.texts(row).inst_key), token)) {
    *at = ref | SHARED;  // the later row wins
  } else {
    idx.tokens.add(token_hash(token), ref);
  }
}

void build_index(TokenIndex& idx, std::shared_ptr<const Master> master) {
  const Master& m = *master;
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < m.size(); ++i) each_token(m.texts(i), [&](std::string_view, bool) { ++tokens; });
  idx = TokenIndex();
  idx.tokens.reserve(tokens);
  for (std::size_t i = 0; i < m.size(); ++i)
    each_token(m.texts(i), [&](std::string_view token, bool broker) { index_token(idx, m, i, token, broker); });
  idx.built_from = std::move(master);
}

// The row with the token on `exch`; on any exchange (exch "") only when one
// row alone has it.
std::optional<std::size_t> token_row(TokenIndex& idx, std::string_view exch, std::string_view token) {
  const Master& m = *idx.built_from;
  if (!exch.empty()) {
    const std::uint32_t* at = find_token(idx, m, exch, token);
    return at ? std::optional(row_of(*at)) : std::nullopt;
  }
  std::optional<std::size_t> row;
  bool alone = true;
  idx.tokens.each(token_hash(token), [&](std::uint32_t ref) {
    if (!exch_with(m, ref, token)) return;
    alone = !row && !(ref & SHARED);
    row = row_of(ref);
  });
  return alone ? row : std::nullopt;
}

// The instrument map of a row, without empty entries.
Json inst_map(const MasterRow& row, const std::string& asked) {
  static constexpr std::array<const char*, 5> PARTS = {"exch", "symbol", "type", "expiry", "strike"};
  Json out = Json::object();
  std::string_view rest = row.inst_key;
  for (const char* name : PARTS) {
    std::size_t bar = rest.find('|');
    std::string_view part = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (!part.empty()) out[name] = std::string(part);
  }
  if (row.lot_size != 0) out["lot_size"] = row.lot_size;
  out["exch_token"] = row.exch_token.empty() ? asked : row.exch_token;
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Masters

Masters::Masters(boost::asio::any_io_executor ex, net::HttpClient& http, net::TaskGroup& tasks, const WallClock& wall)
    : ex_(std::move(ex)), http_(http), tasks_(tasks), wall_(wall) {}

std::string Masters::path(const std::string& broker, const std::string& day) const {
  return platform::utf8_under(platform::utf8_under(data_dir(), "masters"), broker + "-" + day + ".json.gz");
}

awaitable<std::size_t> Masters::load(std::string broker) {
  const BrokerDriver& d = brokers::get(broker);
  const std::string day = wall_.today();
  const std::string file = path(broker, day);
  auto read = [file] { return read_or_discard(file); };
  std::shared_ptr<Master> fresh = co_await net::Blocking::shared().run(std::move(read));
  if (!fresh) {
    if (!live_allowed()) throw LiveBlocked(LIVE_OFF_TEXT);
    fresh = co_await download_master(&http_, &d);
    auto write = [file, fresh] {
      write_day_file(file, *fresh);
    };
    co_await net::Blocking::shared().run(std::move(write));
  }
  masters_[broker] = fresh;
  day_[broker] = day;
  error_.erase(broker);
  failed_at_.erase(broker);
  ++shown_;
  co_return fresh->size();
}

void Masters::want(const std::string& broker) {
  const BrokerDriver* d = brokers::DRIVERS.find(broker);
  if (!d || broker == "paper" || d->master_urls().empty() || loading_.contains(broker) || !live_allowed())
    return;
  if (wall_() - failed_at(broker) < MASTER_RETRY_S) return;
  loading_.insert(broker);
  tasks_.spawn(background_load(broker));
}

Json Masters::inst_for_token(const std::string& broker, const Json& token, const std::string& exch) {
  const std::string tok = token_text(token);
  if (tok.empty()) return Json::object();
  auto m = masters_.find(broker);
  if (m == masters_.end() || !loaded_today(broker)) {
    want(broker);
    return Json::object();
  }
  TokenIndex& idx = token_idx_[broker];
  if (idx.built_from != m->second) build_index(idx, m->second);
  std::optional<std::size_t> row = token_row(idx, exch, tok);
  return row ? inst_map(idx.built_from->row(*row), tok) : Json::object();
}

awaitable<Json> Masters::inst_for_token_now(std::string broker, Json token, std::string exch) {
  if (!token_text(token).empty() && !loaded_today(broker)) co_await load_recorded(broker, false);
  co_return inst_for_token(broker, token, exch);
}

awaitable<MasterRow> Masters::symbol(const BrokerDriver& drv, Instrument inst) {
  const std::string name = drv.name;
  const bool paper = drv.paper;
  static const Master empty;

  if (!paper) {
    // Whatever master is at hand, even an earlier day's, answers first.
    std::shared_ptr<const Master> m = loaded(name);
    try {
      co_return drv.symbol_for(inst, m ? *m : empty);
    } catch (const BrokerError&) {
    }
  }

  if (!paper && !drv.master_urls().empty() && !loaded_today(name) && wall_() - failed_at(name) > MASTER_RETRY_S)
    co_await load_recorded(name, true);

  std::shared_ptr<const Master> m = loaded(name);
  MasterRow row = drv.symbol_for(inst, m ? *m : empty);
  const std::string asked = inst.exch_token().value_or("");
  if (!asked.empty() && !row.exch_token.empty() && asked != row.exch_token)
    throw BrokerError(inst.label() + ": the alert's exchange token " + asked + " does not match " + drv.label +
                      "'s symbol list (" + row.exch_token + ")");
  co_return row;
}

awaitable<void> Masters::load_recorded(std::string broker, bool open_window) {
  std::exception_ptr failure;
  try {
    co_await load(broker);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  error_[broker] = failure_or_rethrow(failure);
  if (open_window) failed_at_[broker] = wall_();
  ++shown_;
}

awaitable<void> Masters::background_load(std::string broker) {
  struct Done {
    std::set<std::string>& loading;
    std::string broker;
    ~Done() { loading.erase(broker); }
  } done{loading_, broker};
  co_await load_recorded(broker, true);
}

bool Masters::loaded_today(const std::string& broker) const {
  auto day = day_.find(broker);
  return day != day_.end() && day->second == wall_.today();
}

double Masters::failed_at(const std::string& broker) const {
  auto it = failed_at_.find(broker);
  return it == failed_at_.end() ? 0.0 : it->second;
}

std::shared_ptr<const Master> Masters::loaded(const std::string& broker) const {
  auto it = masters_.find(broker);
  return it == masters_.end() ? nullptr : it->second;
}

std::optional<MasterTrouble> Masters::trouble(const std::string& broker) const {
  // A lookup that waited for a load opens no retry window: what an order
  // meets is told by the window's failure.
  auto failed = failed_at_.find(broker);
  auto error = error_.find(broker);
  if (failed == failed_at_.end() || error == error_.end() || loaded(broker)) return std::nullopt;
  return MasterTrouble{error->second, failed->second, failed->second + MASTER_RETRY_S};
}

std::optional<MasterRow> Masters::loaded_row(const std::string& broker, std::string_view inst_key) const {
  auto master = loaded(broker);
  if (!master || !loaded_today(broker)) return std::nullopt;
  return master->find(inst_key);
}

}  // namespace executor
