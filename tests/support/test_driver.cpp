#include "tests/support/test_driver.h"

#include "executor/brokers/kit/master.h"
#include "executor/brokers/registry.h"
#include "executor/core/util.h"

namespace executor::test {

using brokers::Account;
using brokers::MasterRow;
using brokers::TextMap;

namespace {
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

const Json& data_of(const Response& resp) {
  static const Json empty = Json::object();
  const Json& b = brokers::body(resp);
  return b.contains("data") ? b["data"] : empty;
}

Headers auth(const Account& acct) {
  Headers h;
  if (const std::string* tok = acct.creds.find("access_token")) h.emplace_back("Authorization", "Bearer " + *tok);
  return h;
}
}  // namespace

TestDriver::TestDriver(std::string name_, std::string label_, std::string origin_) : origin(std::move(origin_)) {
  name = std::move(name_);
  label = std::move(label_);
  cred_fields = {{"api_key", "API key"}, {"api_secret", "API secret"}};
  has_stream = false;  // the plain JSON API has no order-update stream
}

std::optional<std::string> TestDriver::login_url(const Account& acct, const std::string& redirect,
                                                 const std::string& state) const {
  if (!redirect_login) return std::nullopt;
  return origin + "/connect?api_key=" + acct.creds.get("api_key") + "&redirect=" + redirect + "&state=" + state;
}

std::optional<Request> TestDriver::complete_login(const Account&, const Json& params) const {
  Request r{"POST", origin + "/login"};
  Json body = Json::object();
  for (const auto& [k, v] : params.items())
    if (k != "_state") body[k] = v;
  r.json = body;
  return r;
}

TextMap TestDriver::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp || resp->status != 200) throw brokers::BrokerError(label + ": login refused");
  TextMap session;
  for (const auto& [k, v] : brokers::body(*resp).items())
    if (v.is_string()) session.set(k, v.get<std::string>());
  if (session.get("access_token").empty()) throw brokers::BrokerError(label + ": no session in the reply");
  return session;
}

std::optional<Request> TestDriver::profile(const Account& acct) const {
  if (!has_profile) return std::nullopt;
  return Request{"GET", origin + "/profile", auth(acct)};
}

TextMap TestDriver::parse_profile(const Response& resp) const {
  if (resp.status != 200) throw brokers::BrokerError(label + ": profile could not be read");
  TextMap out;
  for (const auto& [k, v] : data_of(resp).items()) out.set(k, text_of(v));
  return out;
}

Request TestDriver::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  Request r{"POST", origin + "/orders", auth(acct)};
  r.json = Json{{"symbol", sym.broker_symbol}, {"side", text(order.side)}, {"qty", order.qty},
                {"price", dec_str(order.price)}, {"tag", make_tag(order.tag)}};
  return r;
}

OrderAck TestDriver::parse_place(const Response& resp) const {
  const Json& b = brokers::body(resp);
  if (resp.status == 200 && b.contains("order_id")) return OrderAck{true, text_of(b["order_id"])};
  return OrderAck{false, std::nullopt, b.value("message", "refused (HTTP " + std::to_string(resp.status) + ")")};
}

Request TestDriver::modify(const Account& acct, const std::string& broker_order_id, const Order&, const MasterRow&,
                           std::int64_t qty, const Decimal& price) const {
  Request r{"POST", origin + "/orders/" + broker_order_id + "/modify", auth(acct)};
  r.json = Json{{"qty", qty}, {"price", dec_str(price)}};
  return r;
}

Request TestDriver::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                           const MasterRow&) const {
  return Request{"POST", origin + "/orders/" + broker_order_id + "/cancel", auth(acct)};
}

Request TestDriver::order_book(const Account& acct) const { return Request{"GET", origin + "/orders", auth(acct)}; }

std::vector<OrderState> TestDriver::parse_order_book(const Response& resp) const {
  std::vector<OrderState> out;
  for (const Json& o : data_of(resp)) {
    OrderState s;
    s.broker_order_id = text_of(o.value("id", Json()));
    s.status = broker_status(o.value("status", "")).value_or(BrokerStatus::pending);
    s.qty = o.value("qty", 0);
    s.filled_qty = o.value("filled", 0);
    s.side = side_of(o.value("side", ""));
    s.tag = o.value("tag", "");
    out.push_back(std::move(s));
  }
  return out;
}

Request TestDriver::positions(const Account& acct) const { return Request{"GET", origin + "/positions", auth(acct)}; }

std::vector<Position> TestDriver::parse_positions(const Response& resp) const {
  std::vector<Position> out;
  for (const Json& p : data_of(resp)) {
    Position pos;
    pos.symbol = p.value("symbol", "");
    pos.net_qty = p.value("qty", 0);
    if (p.contains("token")) pos.exch_token = text_of(p["token"]);
    pos.exch = p.value("exch", "");
    pos.avg_price = dec(p.value("avg", Json()));
    pos.product = p.value("product", "");
    out.push_back(std::move(pos));
  }
  return out;
}

Request TestDriver::margin(const Account& acct) const { return Request{"GET", origin + "/funds", auth(acct)}; }

Funds TestDriver::parse_margin(const Response& resp) const {
  const Json& b = brokers::body(resp);
  Funds f;
  f.available = dec(b.value("available", Json()));
  f.used = dec(b.value("used", Json()));
  f.total = dec(b.value("total", Json()));
  return f;
}

std::optional<Request> TestDriver::quote(const Account& acct, const std::vector<MasterRow>& rows) const {
  if (!has_quote) return std::nullopt;
  Json tokens = Json::array();
  for (const auto& r : rows) tokens.push_back(r.broker_token);
  Request req{"POST", origin + "/quote", auth(acct)};
  req.json = Json{{"tokens", tokens}};
  return req;
}

std::map<std::string, Quote> TestDriver::parse_quote(const Response& resp, const std::vector<MasterRow>& rows) const {
  std::map<std::string, Quote> out;
  const Json& data = data_of(resp);
  for (const auto& r : rows) {
    if (!data.contains(r.broker_token)) continue;
    const Json& q = data[r.broker_token];
    Quote quote;
    quote.bid = dec(q.value("bid", Json()));
    quote.ask = dec(q.value("ask", Json()));
    quote.ltp = dec(q.value("ltp", Json()));
    out[r.inst_key] = quote;
  }
  return out;
}

std::vector<MasterRow> TestDriver::parse_master(const std::string&, const std::string& content) const {
  brokers::kit::CsvTable table{brokers::kit::CsvReader(content)};
  for (const char* col : {"inst_key", "symbol", "token", "exch_token", "lot", "tick"})
    if (!table.column(col)) throw std::runtime_error(label + ": the symbol list has no column " + col);
  std::vector<MasterRow> out;
  while (table.next()) {
    MasterRow r;
    r.inst_key = std::string(table["inst_key"]);
    r.broker_symbol = std::string(table["symbol"]);
    r.broker_token = std::string(table["token"]);
    r.exch_token = std::string(table["exch_token"]);
    r.lot_size = std::stoll(std::string(table["lot"]));
    r.tick = dec(table["tick"]);
    out.push_back(std::move(r));
  }
  return out;
}

TestDriver& install_test_driver(const std::string& name, const std::string& label, const std::string& origin) {
  auto d = std::make_unique<TestDriver>(name, label, origin);
  // Standing in for a broker, it ends its sessions when that broker does.
  if (const brokers::BrokerDriver* real = brokers::DRIVERS.find(name)) d->daily_reset = real->daily_reset;
  TestDriver& ref = *d;
  brokers::install_driver(name, std::move(d));
  return ref;
}

std::string master_csv(const std::vector<MasterRow>& rows) {
  std::string out = "inst_key,symbol,token,exch_token,lot,tick\n";
  for (const auto& r : rows)
    out += r.inst_key + "," + r.broker_symbol + "," + r.broker_token + "," + r.exch_token + "," +
           std::to_string(r.lot_size) + "," + dec_str(r.tick).value_or("") + "\n";
  return out;
}

}  // namespace executor::test
