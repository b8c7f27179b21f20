// The two read-side feeds of the 5paisa driver: the order-confirmation
// websocket and the four CSV scrip masters.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "executor/brokers/fivepaisa/fivepaisa.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/memo.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace fivepaisa {

const std::map<std::string, std::string, std::less<>> STREAM_SERVERS = {
    {"C", "wss://openfeed.5paisa.com/feeds/api/chat"},
    {"A", "wss://aopenfeed.5paisa.com/feeds/api/chat"},
    {"B", "wss://bopenfeed.5paisa.com/feeds/api/chat"}};

namespace {

std::string ymd_text(std::chrono::year_month_day d) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return out;
}

// YYYY-MM-DD naming a real day.
std::optional<std::chrono::year_month_day> iso_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t n, auto& v) {
    auto r = std::from_chars(s.data() + at, s.data() + at + n, v);
    return r.ec == std::errc() && r.ptr == s.data() + at + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!day.ok() || y < 1) return std::nullopt;
  return day;
}

// The India date of a "/Date(ms+zone)/" stamp; the zone written after "+"
// is not read. Outside the years 1 to 9999 there is no date.
std::string dotnet_date(std::string_view v) {
  std::string_view ms_text = v.substr(6);
  ms_text = ms_text.substr(0, ms_text.find(')'));
  ms_text = ms_text.substr(0, ms_text.find('+'));
  std::int64_t ms = 0;
  auto r = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
  if (ms_text.empty() || r.ec != std::errc() || r.ptr != ms_text.data() + ms_text.size()) return "";
  constexpr std::int64_t LIMIT = 253402300800000;  // 10000-01-01, in milliseconds
  if (ms < -62135596800000 - 86400000 || ms > LIMIT) return "";
  using namespace std::chrono;
  const auto local = floor<days>(sys_time<milliseconds>(milliseconds(ms)) + IST);
  const year_month_day d{local};
  if (int(d.year()) < 1 || int(d.year()) > 9999) return "";
  return ymd_text(d);
}

}  // namespace

std::string _expiry(std::string_view v) {
  v = trim_view(v);
  if (v.empty()) return "";
  if (v.starts_with("/Date(")) return dotnet_date(v);
  if (auto d = iso_day(v.substr(0, 10))) return ymd_text(*d);
  const std::string_view word = v.substr(0, v.find(' '));
  if (auto d = kit::read_date(word, {"%d-%b-%Y", "%d/%m/%Y", "%d%b%Y"})) return *d;
  if (auto d = kit::read_date(v.substr(0, 11), {"%d %b %Y"})) return *d;
  return "";
}

}  // namespace fivepaisa

using namespace fivepaisa;

// ---------------------------------------------------------------- order stream

std::optional<StreamSpec> FivePaisa::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  std::string code = acct.creds.get("client_code");
  code = to_upper(trim(code.empty() ? _client_code(acct) : code));
  if (token.empty() || code.empty()) return std::nullopt;
  const Json claims = _jwt_claims(token);
  if (claims.empty()) return std::nullopt;
  const std::string letter = to_upper(trim(reader::text_or_empty(reader::member(claims, "RedirectServer"))));
  auto server = STREAM_SERVERS.find(letter);
  const std::string base = server == STREAM_SERVERS.end() ? std::string(STREAM_OTHER) : server->second;
  StreamSpec spec;
  // 5paisa reads the token and the client code unencoded; the token in the
  // address is why it is a secret of the stream.
  spec.url = base + "?Value1=" + token + "|" + code;
  spec.on_open = {dumps(Json{{"Method", "OrderTradeConfirmations"}, {"Operation", "Subscribe"}, {"ClientCode", code}})};
  spec.ping_every = 10.0;
  spec.secrets = {token};
  return spec;
}

std::string FivePaisa::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  const std::string low = to_lower(text);
  if (low.empty() || low == "heartbeat" || low == "ping" || low == "pong") return "heartbeat";
  // A confirmation carries its exchange order id, whatever its words say.
  if (kit::holds_any(low, {"invalid", "expired", "unauthori"}) && kit::holds_any(low, {"token", "session", "login"}) &&
      low.find("exchorderid") == std::string::npos)
    return "auth_failed";
  return Json::accept(text) ? "order" : "other";
}

// ---------------------------------------------------------------- scrip masters

std::vector<std::string> FivePaisa::master_urls() const {
  std::vector<std::string> out;
  for (std::string_view segment : MASTER_SEGMENTS)
    out.push_back(std::string(ORDERS) + "/ScripMaster/segment/" + std::string(segment));
  return out;
}

namespace {

// A count (lot size, quantity limit) cut to a whole number; 0 for an empty
// cell. A cell that is no number fails the whole file.
std::int64_t count_cell(std::string_view cell, std::string_view column, std::size_t line) {
  if (cell.empty()) return 0;
  if (auto n = reader::int_of_text(cell)) return *n;
  throw BrokerError("5paisa symbol list, line " + std::to_string(line) + ": the " + std::string(column) + " \"" +
                    cut_utf8(cell, 40) + "\" is not a number");
}

std::optional<Decimal> tick_cell(std::string_view cell) {
  auto d = dec(cell);
  return d && d->is_finite() && !d->is_zero() ? d : std::nullopt;
}

}  // namespace

std::vector<MasterRow> FivePaisa::parse_master(const std::string&, const std::string& content) const {
  kit::CsvTable t{kit::CsvReader(std::string_view(content))};
  auto col = [&](std::string_view name) { return kit::column_or_none(t, name); };
  const std::size_t exch_col = col("Exch"), type_col = col("ExchType"), code_col = col("ScripCode"),
                    scrip_type_col = col("ScripType"), root_col = col("SymbolRoot"), name_col = col("Name"),
                    expiry_col = col("Expiry"), strike_col = col("StrikeRate"), series_col = col("Series"),
                    data_col = col("ScripData"), lot_col = col("LotSize"), tick_col = col("TickSize"),
                    limit_col = col("QtyLimit");
  auto cell = [&](std::size_t i) { return trim_view(t.at(i)); };
  kit::Memo<std::string> expiries, strikes;
  kit::Memo<std::optional<Decimal>> ticks;
  std::vector<MasterRow> out;
  // A row per line at most: room made once, as growing would copy every row.
  out.reserve(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')));
  std::string key;
  for (std::size_t line = 2; t.next(); ++line) {
    auto exch = EXCH_OF.find({to_upper(cell(exch_col)), to_upper(cell(type_col))});
    const std::string_view code = cell(code_col);
    if (exch == EXCH_OF.end() || code.empty()) continue;
    const std::string scrip_type = to_upper(cell(scrip_type_col));
    const std::string_view name = cell(name_col);
    std::string root = to_upper(!cell(root_col).empty() ? cell(root_col) : name.substr(0, name.find(' ')));
    const bool derivative = exch->first.second == "D";
    std::string symbol, type, expiry, strike;
    if (derivative) {
      expiry = expiries(cell(expiry_col), _expiry);
      if (expiry.empty() || root.empty()) continue;
      if (scrip_type == "CE" || scrip_type == "PE") {
        strike = strikes(cell(strike_col), kit::strike_text);
        if (strike.empty() || strike == "0") continue;
        type = scrip_type;
      } else if (scrip_type == "XX") {
        type = "FUT";
      } else {
        continue;
      }
      symbol = std::move(root);
    } else {
      if (scrip_type != "XX") continue;
      if (exch->second == "NSE" && to_upper(cell(series_col)) != "EQ") continue;
      type = "EQ";
      symbol = !name.empty() ? to_upper(name) : std::move(root);
    }
    kit::master_key(key, exch->second, symbol, type, expiry, strike);
    const std::string_view data = cell(data_col);
    out.push_back(MasterRow{key, std::string(!data.empty() ? data : name), std::string(code), std::string(code),
                            count_cell(cell(lot_col), "LotSize", line), ticks(cell(tick_col), tick_cell),
                            count_cell(cell(limit_col), "QtyLimit", line)});
  }
  return out;
}

MasterRow FivePaisa::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange("5paisa", inst.exch()));
  return BrokerDriver::symbol_for(inst, master);
}

}  // namespace executor::brokers
