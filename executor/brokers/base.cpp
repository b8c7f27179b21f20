#include "executor/brokers/base.h"
#include "executor/brokers/session_words.h"

#ifdef _WIN32
#include <unicode/uchar.h>
#else
#include <liboath/oath.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <tuple>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/brokers/margin.h"

namespace executor::brokers {

// ---------------------------------------------------------------- TextMap

TextMap::TextMap(std::initializer_list<Item> items) {
  for (const auto& [k, v] : items) set(k, v);
}

const std::string* TextMap::find(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

std::string TextMap::get(std::string_view key, std::string_view fallback) const {
  const std::string* v = find(key);
  return v ? *v : std::string(fallback);
}

void TextMap::set(std::string key, std::string value) { (*this)[key] = std::move(value); }

bool TextMap::erase(std::string_view key) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

std::string& TextMap::operator[](std::string_view key) {
  for (auto& [k, v] : items_)
    if (k == key) return v;
  items_.emplace_back(std::string(key), "");
  return items_.back().second;
}

Json TextMap::to_json() const {
  Json j = Json::object();
  for (const auto& [k, v] : items_) j[k] = v;
  return j;
}

TextMap TextMap::from_json(const Json& obj) {
  TextMap m;
  if (!obj.is_object()) return m;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    m.set(it.key(), it.value().is_null() ? "" : reader::text(it.value()));
  return m;
}

Json CredField::to_json() const {
  return Json{{"name", name}, {"label", label}, {"secret", secret}, {"required", required}, {"help", help}};
}

Json LoginMethod::to_json() const {
  return Json{{"id", id},         {"label", label},   {"help", help},
              {"fields", fields}, {"require", require}, {"inputs", inputs},
              {"recommended", recommended}, {"auto", auto_}};
}

// ---------------------------------------------------------------- login

namespace {
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
}  // namespace

std::optional<LoginMethod> BrokerDriver::method_of(const TextMap& creds) const {
  if (login_methods.empty()) return std::nullopt;
  std::string chosen = trim(creds.get("login_method"));
  for (const auto& m : login_methods)
    if (m.id == chosen) return m;
  return guess_method(creds);
}

std::vector<std::string> BrokerDriver::method_required(const LoginMethod& m) const {
  std::vector<std::string> out;
  for (const auto& f : m.fields) {
    bool required_field = std::any_of(cred_fields.begin(), cred_fields.end(),
                                      [&](const CredField& c) { return c.name == f && c.required; });
    if (required_field || contains(m.require, f)) out.push_back(f);
  }
  return out;
}

LoginMethod BrokerDriver::guess_method(const TextMap& creds) const {
  for (const auto& m : login_methods) {
    auto need = method_required(m);
    if (std::all_of(need.begin(), need.end(), [&](const std::string& f) { return !trim(creds.get(f)).empty(); }))
      return m;
  }
  return login_methods.at(0);
}

TextMap BrokerDriver::login_creds(const TextMap& creds) const {
  auto chosen = method_of(creds);
  if (!chosen) return creds;
  std::vector<std::string> others;
  for (const auto& m : login_methods)
    for (const auto& f : m.fields)
      if (!contains(chosen->fields, f)) others.push_back(f);
  TextMap out;
  for (const auto& [k, v] : creds)
    if (!contains(others, k)) out.set(k, v);
  return out;
}

std::optional<std::string> BrokerDriver::login_url(const Account&, const std::string&, const std::string&) const {
  return std::nullopt;
}

awaitable<TextMap> BrokerDriver::login(Account acct, Json params, Send send) const {
  std::optional<Response> resp;
  if (auto req = complete_login(acct, params)) resp = co_await send(std::move(*req));
  co_return parse_login(acct, resp, params);
}

std::optional<Request> BrokerDriver::profile(const Account&) const { return std::nullopt; }
TextMap BrokerDriver::parse_profile(const Response&) const { return {}; }

awaitable<TextMap> BrokerDriver::fetch_profile(Account acct, Send send) const {
  auto req = profile(acct);
  if (!req) co_return TextMap{};
  Response resp = co_await send(std::move(*req));
  co_return parse_profile(resp);
}

std::optional<Request> BrokerDriver::complete_login(const Account&, const Json&) const { return std::nullopt; }

TextMap BrokerDriver::parse_login(const Account&, const std::optional<Response>&, const Json&) const {
  throw BrokerError("login not supported");
}

// ---------------------------------------------------------------- orders

Request BrokerDriver::place(const Account&, const Order&, const MasterRow&) const { throw NotImplemented(); }
OrderAck BrokerDriver::parse_place(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::modify(const Account&, const std::string&, const Order&, const MasterRow&, std::int64_t,
                             const Decimal&) const {
  throw NotImplemented();
}
OrderAck BrokerDriver::parse_modify(const Response& resp) const { return parse_place(resp); }
Request BrokerDriver::cancel(const Account&, const std::string&, const Order&, const MasterRow&) const {
  throw NotImplemented();
}
OrderAck BrokerDriver::parse_cancel(const Response& resp) const { return parse_place(resp); }

awaitable<OrderAck> BrokerDriver::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  Request req = place(acct, order, sym);
  Response resp = co_await send(std::move(req));
  OrderAck ack = parse_place(resp);
  // A refusal that came with a server failure may still have reached the
  // exchange: the order book, not this reply, decides.
  if (!ack.ok && !ack.lost && resp.status >= 500) ack.lost = true;
  co_return ack;
}

awaitable<OrderAck> BrokerDriver::fetch_modify(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                               std::int64_t qty, Decimal price, Send send) const {
  Request req = modify(acct, broker_order_id, order, sym, qty, price);
  Response resp = co_await send(std::move(req));
  co_return parse_modify(resp);
}

awaitable<OrderAck> BrokerDriver::fetch_cancel(Account acct, std::string broker_order_id, Order order, MasterRow sym,
                                               Send send) const {
  Request req = cancel(acct, broker_order_id, order, sym);
  Response resp = co_await send(std::move(req));
  co_return parse_cancel(resp);
}

std::string BrokerDriver::product(const Order& order, const std::string& intraday, const std::string& carry) {
  return order.product == "MIS" ? intraday : carry;
}

namespace {
// Unicode letters and digits, independent of the process locale.
bool unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
#ifdef _WIN32
  // The C runtime there knows no UTF-8 locale (and 16-bit characters only):
  // ICU's character properties, which the Windows build carries anyway.
  return u_isalnum(static_cast<UChar32>(c));
#else
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(c), utf8);
#endif
}
}  // namespace

std::string BrokerDriver::make_tag(const std::string& raw) const {
  bool dash = rules.tag_charset == "alnum_dash";
  std::string out;
  int kept = 0;
  std::size_t i = 0;
  while (i < raw.size() && kept < rules.tag_max) {
    // Invalid runs are skipped like any other character that is not kept.
    const Utf8Step step = decode_utf8(std::string_view(raw).substr(i));
    const char32_t c = step.code_point;
    if (step.valid && (unicode_alnum(c) || (dash && (c == '-' || c == '_')))) {
      out.append(raw, i, step.size);
      ++kept;
    }
    i += step.size;
  }
  return out;
}

// ---------------------------------------------------------------- books

namespace {
constexpr std::array<std::string_view, 3> STATUS_KEYS = {"status", "stat", "s"};
constexpr std::array<std::string_view, 7> MESSAGE_KEYS = {"message", "emsg", "errorMessage", "error",
                                                          "msg",     "Message", "description"};
constexpr std::array<std::string_view, 6> FAILURE_WORDS = {"error", "failure", "failed", "not_ok", "fail", ""};
constexpr std::array<std::string_view, 12> SESSION_PHRASES = {
    "invalid session", "session expired", "session has expired", "invalid token",
    "token expired",   "token is invalid", "unauthor",           "not logged in",
    "login again",     "log in again",    "invalid access token", "access token expired"};

std::string status_word(const Json& data) {
  for (auto k : STATUS_KEYS) {
    const Json* v = reader::member(data, k);
    if (reader::counts(v)) return to_lower(trim(reader::text(*v)));
  }
  return "";
}

std::string message_text(const Json& data) {
  std::string out;
  for (std::size_t i = 0; i < MESSAGE_KEYS.size(); ++i) {
    const Json* v = reader::member(data, MESSAGE_KEYS[i]);
    if (i) out += ' ';
    if (reader::counts(v)) out += reader::text(*v);
  }
  return to_lower(out);
}
}  // namespace

bool speaks_of_session(std::string_view text) {
  const std::string lower = to_lower(text);
  for (auto phrase : SESSION_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

const Response& BrokerDriver::read_ok(const Response& resp, const std::string& what) const {
  std::string st = std::to_string(resp.status);
  if (resp.status == 401 || resp.status == 403)
    throw BrokerError(label + ": " + what + " refused (HTTP " + st + "): log in again");
  if (resp.status >= 500 || resp.status == 0) throw BrokerError(label + ": " + what + " could not be read (HTTP " + st + ")");
  const Json& data = body(resp);
  std::string word = status_word(data);
  if (std::find(FAILURE_WORDS.begin(), FAILURE_WORDS.end(), word) == FAILURE_WORDS.end()) return resp;
  if (speaks_of_session(message_text(data)))
    throw BrokerError(label + ": " + what + " refused (session expired): log in again");
  return resp;
}

awaitable<std::vector<OrderState>> BrokerDriver::fetch_order_book(Account acct, Send send) const {
  Request req = order_book(acct);
  Response resp = co_await send(std::move(req));
  co_return parse_order_book(read_ok(resp, "order book"));
}

awaitable<void> BrokerDriver::refresh_order_book(Account acct, BookCopy& copy, Send send) const {
  std::optional<Request> since = order_book_since(acct, copy.mark());
  if (!since) {
    copy.replace(co_await fetch_order_book(std::move(acct), std::move(send)), "");
    co_return;
  }
  Response resp = co_await send(std::move(*since));
  copy.take(parse_order_book_since(read_ok(resp, "order book")));
}

void BookCopy::take(BookChanges changes) {
  if (changes.whole)
    replace(std::move(changes.orders), std::move(changes.mark));
  else
    merge(std::move(changes.orders), std::move(changes.mark));
}

void BookCopy::replace(std::vector<OrderState> whole, std::string mark) {
  orders_ = std::move(whole);
  mark_ = std::move(mark);
  // Indexed at the first merge or look-up: a book only ever read whole and
  // never searched needs no index.
  at_.clear();
  tags_.clear();
  indexed_ = tags_indexed_ = false;
}

void BookCopy::index() const {
  if (indexed_) return;
  // A broker listing one id twice: a later record is the one merged over,
  // as it is the one a whole read's reader finds last.
  for (std::size_t i = 0; i < orders_.size(); ++i) at_[orders_[i].broker_order_id] = i;
  indexed_ = true;
}

void BookCopy::index_tags() const {
  if (tags_indexed_) return;
  tags_.clear();
  for (std::size_t i = 0; i < orders_.size(); ++i)
    if (!orders_[i].tag.empty()) tags_[orders_[i].tag] = i;
  tags_indexed_ = true;
}

void BookCopy::merge(std::vector<OrderState> changed, std::string mark) {
  index();
  for (OrderState& o : changed) {
    auto [it, added] = at_.try_emplace(o.broker_order_id, orders_.size());
    const std::size_t at = it->second;
    if (added) {
      orders_.push_back(std::move(o));
    } else {
      // A record whose tag changed may have been its old tag's last holder;
      // which one is now is found afresh at the next look-up.
      if (orders_[at].tag != o.tag) tags_indexed_ = false;
      orders_[at] = std::move(o);
    }
    const std::string& tag = orders_[at].tag;
    if (tags_indexed_ && !tag.empty()) {
      auto [t, fresh] = tags_.try_emplace(tag, at);
      if (!fresh && t->second < at) t->second = at;
    }
  }
  mark_ = std::move(mark);
}

const OrderState* BookCopy::find_id(const std::string& id) const {
  index();
  auto it = at_.find(id);
  return it == at_.end() ? nullptr : &orders_[it->second];
}

const OrderState* BookCopy::find_tag(const std::string& tag) const {
  if (tag.empty()) return nullptr;
  index_tags();
  auto it = tags_.find(tag);
  return it == tags_.end() ? nullptr : &orders_[it->second];
}

awaitable<std::vector<Position>> BrokerDriver::fetch_positions(Account acct, Send send) const {
  Request req = positions(acct);
  Response resp = co_await send(std::move(req));
  co_return parse_positions(read_ok(resp, "positions"));
}

Request BrokerDriver::order_book(const Account&) const { throw NotImplemented(); }
std::vector<OrderState> BrokerDriver::parse_order_book(const Response&) const { throw NotImplemented(); }
std::optional<Request> BrokerDriver::order_book_since(const Account&, const std::string&) const { return std::nullopt; }
BookChanges BrokerDriver::parse_order_book_since(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::positions(const Account&) const { throw NotImplemented(); }
std::vector<Position> BrokerDriver::parse_positions(const Response&) const { throw NotImplemented(); }
Request BrokerDriver::margin(const Account&) const { throw NotImplemented(); }
Funds BrokerDriver::parse_margin(const Response&) const { throw NotImplemented(); }

awaitable<Funds> BrokerDriver::fetch_margin(Account acct, Send send) const {
  Request req = margin(acct);
  Response resp = co_await send(std::move(req));
  if (resp.status >= 400) {
    const Json* why =
        reader::first_of(body(resp), {"message", "emsg", "errorMessage", "Reason"}, reader::Present::counting);
    std::string reason = why ? cut_utf8(reader::text(*why), 160) : "";
    throw BrokerError(label + ": funds check failed: HTTP " + std::to_string(resp.status) +
                      (reason.empty() ? "" : ": " + reason));
  }
  Funds funds = parse_margin(resp);
  if (!funds.detail)
    funds.detail = margin::detail(name, resp.json.value_or(Json()), {funds.available, funds.used, funds.total});
  co_return funds;
}

std::optional<Request> BrokerDriver::quote(const Account&, const std::vector<MasterRow>&) const { return std::nullopt; }
std::map<std::string, Quote> BrokerDriver::parse_quote(const Response&, const std::vector<MasterRow>&) const {
  return {};
}

// ---------------------------------------------------------------- streams

awaitable<TextMap> BrokerDriver::notified(Account, Json, Send) const {
  throw BrokerError("this broker sends no tokens");
  co_return TextMap{};
}

std::string BrokerDriver::postback_check(const Account&, const Json&) const { return ""; }
std::optional<StreamSpec> BrokerDriver::stream_spec(const Account&) const { return std::nullopt; }

awaitable<std::optional<StreamSpec>> BrokerDriver::fetch_stream_spec(Account acct, Send) const {
  co_return stream_spec(acct);
}

std::string BrokerDriver::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message) return "heartbeat";
  bool empty = std::visit([](const auto& m) { return m.empty(); }, *message);
  return empty ? "heartbeat" : "order";
}

// ---------------------------------------------------------------- masters

std::vector<std::string> BrokerDriver::master_urls() const { return {}; }
std::vector<MasterRow> BrokerDriver::parse_master(const std::string&, const std::string&) const { return {}; }

std::optional<MasterRow> BrokerDriver::from_exch_token(const Instrument& inst) const {
  if (!token_from_exchange || token_from_exchange->empty()) return std::nullopt;
  if (!inst.exch_token() || inst.exch_token()->empty()) return std::nullopt;
  auto seg_it = token_segments.find(inst.exch());
  std::string seg = seg_it == token_segments.end() ? inst.exch() : seg_it->second;
  std::string token = *token_from_exchange;
  auto replace = [&](std::string_view ph, const std::string& with) {
    for (auto p = token.find(ph); p != std::string::npos; p = token.find(ph, p + with.size()))
      token.replace(p, ph.size(), with);
  };
  replace("{token}", *inst.exch_token());
  replace("{seg}", seg);
  return MasterRow{inst.key(), inst.label(), token, *inst.exch_token(), inst.lot_size(), std::nullopt, 0};
}

std::vector<std::string> BrokerDriver::position_names(const Instrument&, const std::optional<MasterRow>& row) const {
  if (row && !row->broker_symbol.empty()) return {row->broker_symbol};
  return {};
}

MasterRow BrokerDriver::symbol_for(const Instrument& inst, const Master& master) const {
  if (std::optional<MasterRow> row = master.find(inst.key())) return std::move(*row);
  if (auto row = from_exch_token(inst)) return *row;
  throw BrokerError(inst.label() + " is not in " + label + "'s symbol list today");
}

// ---------------------------------------------------------------- symbol masters

void RowIndex::reserve(std::size_t n) {
  std::size_t cap = slots_.empty() ? 16 : slots_.size();
  while (n > cap / 4 * 3) cap *= 2;
  if (cap == slots_.size()) return;
  const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
  for (const Slot& s : old)
    if (s.value != 0) place(s);
}

void RowIndex::add(std::size_t hash, std::uint32_t value) {
  reserve(used_ + 1);
  place(Slot{fold(hash), value});
  ++used_;
}

void RowIndex::place(Slot s) {
  std::size_t i = s.hash & mask();
  while (slots_[i].value != 0) i = (i + 1) & mask();
  slots_[i] = s;
}

namespace {

std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// A decimal's exact form (kind, sign, exponent, digits): equal forms are the
// same value written the same way.
std::string exact_form(const Decimal& d) {
  std::string out(1, d.is_snan() ? 's' : d.is_nan() ? 'n' : d.is_inf() ? 'i' : 'f');
  out += d.is_signed() ? '-' : '+';
  std::int64_t e = d.exponent();
  out.append(reinterpret_cast<const char*>(&e), sizeof e);
  return out += d.coefficient();
}

}  // namespace

Master::Master(std::initializer_list<MasterRow> rows) {
  for (const MasterRow& r : rows) put(r);
}

void Master::put(const MasterRow& row) {
  const std::size_t hash = key_hash(row.inst_key);
  const Packed packed = pack(row);
  auto same_key = [&](std::uint32_t v) { return texts(v - 1).inst_key == row.inst_key; };
  if (std::uint32_t* at = index_.find(hash, same_key)) {
    rows_[*at - 1] = packed;  // in place: the key keeps its position
    return;
  }
  if (rows_.size() >= MAX_ROWS) throw std::length_error("a symbol master has too many rows");
  index_.reserve(rows_.size() + 1);  // grown first: a failure leaves no row out of the index
  rows_.push_back(packed);
  index_.add(hash, static_cast<std::uint32_t>(rows_.size()));
}

std::optional<MasterRow> Master::find(std::string_view inst_key) const {
  auto same_key = [&](std::uint32_t v) { return texts(v - 1).inst_key == inst_key; };
  const std::uint32_t* at = index_.find(key_hash(inst_key), same_key);
  if (!at) return std::nullopt;
  return row(*at - 1);
}

MasterRow Master::row(std::size_t i) const {
  const Packed& p = rows_[i];
  Texts t = texts(i);
  MasterRow r{std::string(t.inst_key), std::string(t.broker_symbol), std::string(t.broker_token),
              std::string(t.exch_token), p.lot_size, std::nullopt, p.freeze_qty};
  if (p.tick != 0) r.tick = ticks_[p.tick - 1];
  return r;
}

Master::Texts Master::texts(std::size_t i) const {
  const Packed& p = rows_[i];
  std::string_view all(blocks_[p.block].data() + p.at, std::size_t{p.len[0]} + p.len[1] + p.len[2] + p.len[3]);
  Texts t;
  t.inst_key = all.substr(0, p.len[0]);
  t.broker_symbol = all.substr(p.len[0], p.len[1]);
  t.broker_token = all.substr(p.len[0] + p.len[1], p.len[2]);
  t.exch_token = all.substr(p.len[0] + p.len[1] + p.len[2], p.len[3]);
  return t;
}

Master::Packed Master::pack(const MasterRow& row) {
  const std::array<std::string_view, 4> texts = {row.inst_key, row.broker_symbol, row.broker_token, row.exch_token};
  Packed p;
  std::tie(p.block, p.at) = store(texts);
  for (std::size_t k = 0; k < texts.size(); ++k) p.len[k] = static_cast<std::uint32_t>(texts[k].size());
  p.tick = tick_id(row.tick);
  p.lot_size = row.lot_size;
  p.freeze_qty = row.freeze_qty;
  return p;
}

// Texts go into the last block while it has room, else into a new one: the
// first blocks are small for small masters, later ones 1 MiB. A block is
// never grown, so rows do not move and no block is copied.
std::pair<std::uint32_t, std::uint32_t> Master::store(const std::array<std::string_view, 4>& texts) {
  std::size_t total = 0;
  for (std::string_view t : texts) total += t.size();
  if (total > UINT32_MAX) throw std::length_error("a symbol master row is too long");
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < total) {
    if (blocks_.size() >= UINT32_MAX) throw std::length_error("a symbol master is too large");
    constexpr std::size_t FIRST = 4096, LARGEST = 1 << 20;
    std::size_t room = blocks_.size() >= 8 ? LARGEST : FIRST << blocks_.size();
    blocks_.emplace_back().reserve(std::max(room, total));
  }
  std::string& block = blocks_.back();
  const auto at = static_cast<std::uint32_t>(block.size());
  for (std::string_view t : texts) block.append(t);
  return {static_cast<std::uint32_t>(blocks_.size() - 1), at};
}

// Masters hold few distinct ticks; each is kept once and rows name it.
std::uint32_t Master::tick_id(const std::optional<Decimal>& tick) {
  if (!tick) return 0;
  std::string form = exact_form(*tick);
  if (auto it = tick_ids_.find(form); it != tick_ids_.end()) return it->second;
  ticks_.push_back(*tick);
  const auto id = static_cast<std::uint32_t>(ticks_.size());
  tick_ids_.emplace(std::move(form), id);
  return id;
}

// ---------------------------------------------------------------- free functions

const Json& body(const Response& resp) {
  static const Json empty = Json::object();
  return resp.json && resp.json->is_object() ? *resp.json : empty;
}

std::optional<std::chrono::year_month_day> ist_date(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  const std::string& t = *s;
  auto digits = [&](std::size_t from, std::size_t n) {
    return std::all_of(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2))
    throw std::invalid_argument("Invalid isoformat string: '" + t + "'");
  std::chrono::year_month_day d{std::chrono::year(std::stoi(t.substr(0, 4))),
                                std::chrono::month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                                std::chrono::day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
  if (!d.ok() || int(d.year()) < 1) throw std::invalid_argument("Invalid isoformat string: '" + t + "'");
  return d;
}

std::vector<LoginMethod> totp_methods(const std::vector<std::string>& fields, const std::string& broker) {
  std::vector<std::string> with_secret = fields;
  with_secret.push_back("totp_secret");
  LoginMethod automatic{"totp_auto",
                        "TOTP, automatic",
                        "Save your " + broker + " TOTP secret once (the text under the QR code). Each login then needs nothing typed.",
                        with_secret,
                        with_secret,
                        {},
                        true,
                        true};
  LoginMethod typed{"totp_code", "TOTP, type the code", "Type the 6-digit code from your authenticator app at each login.",
                    fields,      fields,                {"totp"},
                    false,       false};
  return {automatic, typed};
}

namespace {
std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}
}  // namespace

std::string totp_now(const Account& acct, const Json& params, const std::string& broker, std::optional<std::time_t> now) {
  std::string typed = trim(without_spaces(reader::text_or_empty(reader::member(params, "totp"))));
  if (!typed.empty()) return typed;
  std::string secret = to_upper(without_spaces(acct.creds.get("totp_secret")));
  if (secret.empty())
    throw NeedInput("Enter the 6-digit code from your " + broker + " authenticator app",
                    {TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}});
  std::optional<std::string> code = totp_code(std::move(secret), now.value_or(std::time(nullptr)));
  if (!code) throw BrokerError(broker + ": the TOTP secret is not valid, copy it again");
  return *code;
}

namespace {

// RFC 4648 base32 of whole 8-character groups, as liboath reads it: a group
// holds 2, 4, 5, 7 or 8 letters of A-Z (either case) and 2-7, the rest "=";
// a padded group may be followed by more groups.
std::optional<std::string> base32_groups(std::string_view text) {
  if (text.empty() || text.size() % 8 != 0) return std::nullopt;
  std::string out;
  for (size_t g = 0; g < text.size(); g += 8) {
    std::string_view group = text.substr(g, 8);
    size_t letters = group.find('=');
    if (letters == std::string_view::npos) letters = 8;
    if (group.find_first_not_of('=', letters) != std::string_view::npos) return std::nullopt;
    if (letters != 2 && letters != 4 && letters != 5 && letters != 7 && letters != 8) return std::nullopt;
    std::uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) {
      unsigned v = 0;
      if (i < letters) {
        const char c = group[i];
        if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a');
        else if (c >= '2' && c <= '7') v = static_cast<unsigned>(c - '2' + 26);
        else return std::nullopt;
      }
      bits = (bits << 5) | v;
    }
    const size_t bytes = letters * 5 / 8;
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (32 - 8 * i)) & 0xFF));
  }
  return out;
}

std::string hotp(std::string_view key, std::uint64_t counter) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xFF);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  const unsigned off = mac[len - 1] & 0x0F;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  OPENSSL_cleanse(mac, sizeof mac);
  std::string code = std::to_string(bin % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

}  // namespace

std::optional<std::string> totp_code_hmac(std::string secret, std::time_t now) {
  secret.append((8 - secret.size() % 8) % 8, '=');
  std::optional<std::string> key = base32_groups(secret);
  if (!key || key->empty() || now < 0) return std::nullopt;
  std::string code = hotp(*key, static_cast<std::uint64_t>(now) / 30);
  OPENSSL_cleanse(key->data(), key->size());
  return code;
}

#ifdef _WIN32
std::optional<std::string> totp_code(std::string secret, std::time_t now) {
  return totp_code_hmac(std::move(secret), now);
}
#else
std::optional<std::string> totp_code(std::string secret, std::time_t now) {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
  secret.append((8 - secret.size() % 8) % 8, '=');
  char* key = nullptr;
  size_t key_len = 0;
  bool ok = oath_base32_decode(secret.data(), secret.size(), &key, &key_len) == OATH_OK && key_len > 0;
  char code[16] = {};
  if (ok) {
    ok = oath_totp_generate(key, key_len, now, OATH_TOTP_DEFAULT_TIME_STEP_SIZE, OATH_TOTP_DEFAULT_START_TIME, 6,
                            code) == OATH_OK;
  }
  if (key) {
    std::fill(key, key + key_len, '\0');
    free(key);
  }
  if (!ok) return std::nullopt;
  return std::string(code);
}

#endif

}  // namespace executor::brokers
