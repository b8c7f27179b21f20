// The two read-side feeds of the 5paisa driver: the order-confirmation
// websocket and the four CSV scrip masters.
#include <charconv>
#include <chrono>
#include <cstdio>

#include "executor/brokers/fivepaisa/fivepaisa.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/listed.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/master_table.h"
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

// A count (lot size, quantity limit) that is no number fails the whole file,
// named by its line (the header is line 1) and column.
std::string count_refusal(const kit::MasterCells& c, const kit::MasterDraft&, std::string_view column,
                          std::string_view cell) {
  return "5paisa symbol list, line " + std::to_string(c.row + 1) + ": the " + std::string(column) + " \"" +
         cut_utf8(cell, 40) + "\" is not a number";
}

std::optional<Decimal> tick_cell(std::string_view cell) {
  auto d = dec(cell);
  return d && d->is_finite() && !d->is_zero() ? d : std::nullopt;
}

// An exchange and its segment ("C" cash, "D" derivatives) name the row's
// exchange.
std::string exchange_of_row(const kit::MasterCells& c) {
  const auto exch = EXCH_OF.find({to_upper(c.exchange), to_upper(c.segment)});
  return exch == EXCH_OF.end() ? "" : exch->second;
}

// "XX" is a future among derivatives and a share in cash, and shares are
// filed under their name. Derivatives need a root (from the name's first
// word without one), an expiry and, for an option, a strike above 0; a
// share keeps whatever it is named by.
bool more_of_scrip(const kit::MasterCells& c, kit::MasterDraft& d) {
  const std::string_view name = c.symbol_alt;
  if (d.underlying.empty()) d.underlying = to_upper(name.substr(0, name.find(' ')));
  if (iequals(c.segment, "D")) {
    const bool option = d.type != "FUT";
    return !d.expiry.empty() && !d.underlying.empty() && (!option || (!d.strike.empty() && d.strike != "0"));
  }
  if (d.type != "FUT" || (d.exch == "NSE" && !iequals(c.series, "EQ"))) return false;
  d.type = "EQ";
  d.expiry.clear();
  if (!name.empty()) d.underlying = to_upper(name);
  return true;
}

const kit::MasterFields MASTER = {
    .label = "5paisa", .exchange = "Exch", .segment = "ExchType", .kind = "ScripType", .series = "Series",
    .underlying = "SymbolRoot", .expiry = "Expiry", .strike = "StrikeRate", .symbol = "ScripData", .symbol_alt = "Name",
    .token = "ScripCode", .lot = "LotSize", .tick = "TickSize", .freeze = "QtyLimit", .exchange_of = exchange_of_row,
    .kinds = {{"CE", kit::MasterKind::call}, {"PE", kit::MasterKind::put}, {"XX", kit::MasterKind::future}},
    .expiry_of = _expiry, .tick_of = tick_cell, .lot_of = kit::checked_whole_cell, .freeze_of = kit::checked_whole_cell,
    .upper_underlying = true, .needs_token = true, .keeps_all = true, .refusal = count_refusal, .more = more_of_scrip};

}  // namespace

std::vector<MasterRow> FivePaisa::parse_master(const std::string&, const std::string& content) const {
  return kit::master_csv(MASTER, content);
}

MasterRow FivePaisa::symbol_for(const Instrument& inst, const Master& master) const {
  if (!EXCH.contains(inst.exch())) throw BrokerError(kit::unsupported_exchange("5paisa", inst.exch()));
  return BrokerDriver::symbol_for(inst, master);
}

}  // namespace executor::brokers
