/*
 * Builds the broker's requests and reads its replies; sending is left to the Send function handed
 * to the coroutines. A login turns the redirect's code into a session map of tokens and ids, which
 * later calls read back from the account's credentials. Those calls are put together in _call,
 * which adds the tokens and encodes the fields through jdata. Replies are judged by _ok and
 * failures worded by _err, while list replies pass through list_rows so that an empty book is not
 * taken for a failure. The stream methods supply the opening message and sort incoming messages
 * into a few event words.
 */
#include "executor/brokers/shoonya/shoonya.h"

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace shoonya {

const std::string API = std::string(HOST) + "/NorenWClientAPI";
const std::string AUTHORIZE = std::string(HOST) + "/OAuthlogin/authorize/oauth";
const std::map<std::string, std::string, std::less<>> MASTER = {{"NFO", std::string(HOST) + "/NFO_symbols.txt.zip"},
                                                                {"BFO", std::string(HOST) + "/BFO_symbols.txt.zip"}};
const std::map<std::string, std::string, std::less<>> EXCH = {
    {"NFO", "NFO"}, {"BFO", "BFO"}, {"NSE", "NSE"}, {"BSE", "BSE"}};
const std::array<char, 12> WEEKLY_MONTH = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'O', 'N', 'D'};

bool _ok(const Response& resp) { return kit::reply_is(resp, 200, "stat", "ok"); }

std::string _err(const Response& resp) { return kit::error_text(resp, {"emsg", "message"}); }

// Looks only at the message text, in any case, and not at the HTTP status or "stat". list_rows
// therefore asks it only after finding that the reply is no array.
bool _no_data(const Response& resp) {
  return to_lower(reader::text_at(body(resp), "emsg")).find("no data") != std::string::npos;
}

void register_drivers(Registrar& r) { r.add<Shoonya>("Shoonya"); }

}  // namespace shoonya

using namespace shoonya;
using reader::member;
using reader::text_at;

namespace {

const std::string LABEL = "Shoonya";

// The same letters that place sends in "trantype", read back from the order book.
const kit::SideWords SIDE = {{"B", Side::buy}, {"S", Side::sell}};

// The status words are the Noren order system's. The symbol is read by
// hand: the book writes "&" as "%26".
const kit::BookFields& BOOK_FIELDS = kit::declare({.label = "Shoonya", .id = {"norenordno"}, .status = {"status"},
                                                   .side = {"trantype"}, .qty = {"qty"}, .filled = {"fillshares"},
                                                   .avg_price = {"avgprc"}, .price = {"prc"}, .tag = {"remarks"},
                                                   .token = {"token"}, .message = {"rejreason"},
                                                   .statuses = &kit::noren_statuses(), .sides = &SIDE,
                                                   .skip_without_id = true});

const kit::PositionFields POSITION_FIELDS = {.label = "Shoonya", .symbol = {"tsym"}, .net = {"netqty"},
                                             .avg_price = {"netavgprc", {}, kit::As::price}, .product = {"prd"},
                                             .token = {"token"}, .pnl = {"rpnl"}, .unrealised = {"urmtom"},
                                             .exch = {"exch"}, .needs_symbol = true};

// The search resumes after the inserted text, so a replacement is never scanned again. `from` must
// not be empty, since empty text matches at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The jData text. It stands unencoded in the form body, so a "&" inside a
// value (an order id, a symbol, a typed code) would end the field and could
// add one of its own: every "&" of a text value goes as "%26", which the
// broker reads back in its symbols.
std::string jdata(Json data) {
  // Only text values at the top level are rewritten: "M&M-EQ" goes out as "M%26M-EQ". Keys and
  // nested values pass unchanged, so the callers' objects are kept flat.
  for (auto& [key, value] : data.items())
    if (value.is_string()) value = replace_all(value.get<std::string>(), "&", "%26");
  return "jData=" + compact_ascii(data);
}

}  // namespace

Shoonya::Shoonya() {
  name = "shoonya";
  label = LABEL;
  login_kind = "redirect";
  orders_supported = true;
  single_session = true;
  has_stream = true;
  cred_fields = {{"client_id", "Client ID", false, true,
                  "Your Shoonya user id (the Client ID on the API Key Generation page)"},
                 {"secret_code", "Secret Code", true, true, "The Secret Code from Shoonya's API Key Generation page"}};
  rules.static_ip_note =
      "Shoonya accepts orders only from the static IPs registered on its API Key Generation page (up to 2).";
  rules.supports_quote = false;
  setup_steps = {"Log in to Shoonya (web), open your profile icon > API Key Generation.",
                 "Note the Client ID and generate the Secret Code.",
                 "Enter this machine's static public IP as the Primary IP Address (a second machine as the Backup IP).",
                 "If the page asks for a redirect URL, paste the callback address shown on this screen.",
                 "Copy the Client ID and Secret Code into the fields here, save, then click Log in."};
}

// ---------------------------------------------------------------- session and calls

std::string Shoonya::_uid(const Account& acct) const {
  // The id saved by the login comes first, then the Client ID the user typed, then the account's
  // client code. It is upper-cased to match the form parse_login stores.
  std::string id;
  for (const std::string& v : {acct.creds.get("uid"), acct.creds.get("client_id"), acct.client_code})
    if (!v.empty()) {
      id = v;
      break;
    }
  id = to_upper(trim(id));
  if (id.empty()) throw BrokerError("Shoonya: add your Client ID first");
  return id;
}

std::string Shoonya::_tok(const Account& acct) const {
  return kit::session_token(acct, label, "access_token", kit::Blanks::cut);
}

// Falls back to the user id when the login reply named no account. That path throws if there is no
// Client ID either.
std::string Shoonya::_actid(const Account& acct) const {
  std::string actid = acct.creds.get("actid");
  return actid.empty() ? _uid(acct) : actid;
}

// Sessions always keep the key, empty when the login gave no session token. A
// session saved before the two tokens were kept apart has no key: its one token
// is the session token, which went as jKey then and still does.
std::string Shoonya::_jkey(const Account& acct) const {
  if (!acct.creds.contains("susertoken")) return trim(acct.creds.get("access_token"));
  return trim(acct.creds.get("susertoken"));
}

Request Shoonya::_call(const Account& acct, std::string_view endpoint, Json data) const {
  // The token is fetched before the body is built, and it goes in the Bearer header, not in the
  // form.
  const std::string token = _tok(acct);
  std::string body = jdata(std::move(data));
  // The OAuth clients send the access token alone; a session token the login
  // reply gave besides it goes in jKey, where the Noren API reads one.
  if (const std::string key = _jkey(acct); !key.empty()) body += "&jKey=" + key;
  // kit::under gets the setting's name and default host along with the API address, so a
  // configured host applies to each endpoint called here.
  return kit::Req("POST", kit::under(acct, label, {HOST_SETTING, HOST}, API) + "/" + std::string(endpoint))
      .header("Content-Type", "application/x-www-form-urlencoded")
      .bearer(token)
      .content(std::move(body));
}

// ---------------------------------------------------------------- login and profile

std::optional<std::string> Shoonya::login_url(const Account& acct, const std::string&, const std::string& state) const {
  // The redirect argument is unnamed because it is not part of the query; the user enters the
  // callback address on the broker's own page, as the setup steps describe.
  const std::string id = trim(acct.creds.get("client_id"));
  if (id.empty()) throw BrokerError("Shoonya: add your Client ID first");
  Json query = {{"client_id", id}};
  // The state is sent only when there is one, so an empty parameter never appears in the address.
  if (!state.empty()) query["state"] = state;
  return kit::under(acct, label, {HOST_SETTING, HOST}, AUTHORIZE) + "?" + kit::urlencode(query);
}

std::optional<Request> Shoonya::complete_login(const Account& acct, const Json& params) const {
  // The code, id and secret are trimmed because they are hashed below: one stray space would give
  // a different checksum.
  const std::string code = trim(text_at(params, "code"));
  if (code.empty()) throw BrokerError("Shoonya: no code in the redirect, start the login again");
  const std::string id = trim(acct.creds.get("client_id")), secret = trim(acct.creds.get("secret_code"));
  if (id.empty() || secret.empty()) throw BrokerError("Shoonya: add your Client ID and Secret Code first");
  // The three texts are joined in this order with no separator. The secret takes part only in the
  // hash and is not a field of the request.
  const std::string checksum = kit::sha256_hex(id + secret + code);
  // Built directly and not through _call, which needs an access token that does not exist until
  // this exchange succeeds.
  return kit::Req("POST", kit::under(acct, label, {HOST_SETTING, HOST}, API) + "/GenAcsTok")
      .header("Content-Type", "text/plain")
      .content(jdata(object_of("code", code, "checksum", checksum)))
      .build();
}

TextMap Shoonya::parse_login(const Account&, const std::optional<Response>& resp, const Json&) const {
  if (!resp) throw BrokerError("Shoonya login failed: no reply");
  const Json& b = body(*resp);
  // Tokens are read only from a successful reply, so a refusal that happens to carry a token field
  // cannot start a session.
  const bool ok = _ok(*resp);
  // The OAuth reply's access token is the Bearer of every call; a reply
  // without one may still carry the older session token, which serves as both.
  auto given = [&](const char* key) {
    std::optional<std::string> v = ok ? kit::given_text(b, key) : std::nullopt;
    return v && !trim(*v).empty() ? v : std::nullopt;
  };
  const std::optional<std::string> susertoken = given("susertoken");
  // With both tokens in the reply each keeps its own place. With only "susertoken", that one text
  // is stored under both keys and so serves as Bearer and as jKey.
  const std::optional<std::string> token = given("access_token") ? given("access_token") : susertoken;
  if (!token) throw BrokerError("Shoonya login failed: " + (ok ? std::string("no access token") : _err(*resp)));
  TextMap session{{"access_token", *token}};
  // Stored even when empty: _jkey tells a session without a session token from an older one by
  // whether this key is present.
  session.set("susertoken", susertoken.value_or(""));
  // A missing id is left out of the session, so _uid and _actid go on to their fallbacks.
  for (const char* key : {"uid", "actid"})
    if (std::string v = text_at(b, key); !v.empty()) session.set(key, to_upper(v));
  return session;
}

// Uses the limits call to prove that the token works. The client code comes from the account and
// not from the reply, and the name stays empty.
awaitable<TextMap> Shoonya::fetch_profile(Account acct, Send send) const {
  Request req = margin(acct);
  const Response reply = co_await send(std::move(req));
  if (!_ok(reply)) throw BrokerError("Shoonya: could not read your account: " + _err(reply));
  co_return TextMap{{"client_code", _uid(acct)}, {"name", ""}};
}

// ---------------------------------------------------------------- orders

std::string Shoonya::_prd(const Order& order) const {
  // Intraday orders go as "I", other equity orders as "C" and other derivatives as "M". The BSE
  // F&O refusal is raised while the request is being built, so nothing is sent.
  if (order.product == "MIS") {
    if (order.inst.exch() == "BFO")
      throw BrokerError("Shoonya does not take intraday (MIS) orders on BSE F&O: use NRML");
    return "I";
  }
  return order.inst.type() == "EQ" ? "C" : "M";
}

namespace {
const std::string& exch_code(const Instrument& inst) { return kit::exchange_entry(EXCH, inst.exch(), LABEL); }
}  // namespace

Request Shoonya::place(const Account& acct, const Order& order, const MasterRow& sym) const {
  const std::string uid = _uid(acct);
  // Quantity and price travel as text. The price type is fixed to "LMT", so the order's price is
  // sent as its limit.
  Json data = object_of("uid", uid, "actid", _actid(acct), "exch", exch_code(order.inst), "tsym", _tsym(sym), "qty",
                        std::to_string(order.qty), "prc", dec_str(order.price), "dscqty", "0", "prd", _prd(order),
                        "trantype", order.side == Side::buy ? "B" : "S", "prctyp", "LMT", "ret", order.validity,
                        "ordersource", "API");
  // The order book reads the tag back from "remarks", which lets a placed order be recognised
  // there. An empty tag leaves the field out.
  if (std::string tag = make_tag(order.tag); !tag.empty()) data["remarks"] = tag;
  return _call(acct, "PlaceOrder", std::move(data));
}

// The order number is taken from "norenordno", else from "result". Success needs both an ok reply
// and a number; an ok reply without one counts as rejected here, which is why fetch_place also
// hands over its own test of acceptance.
OrderAck Shoonya::parse_place(const Response& resp) const {
  const Json& b = body(resp);
  std::optional<std::string> id = kit::given_text(b, "norenordno");
  if (!id) id = kit::given_text(b, "result");
  if (_ok(resp) && id) return kit::ack_ok(*id);
  return kit::ack_rejected(_err(resp));
}

awaitable<OrderAck> Shoonya::fetch_place(Account acct, Order order, MasterRow sym, Send send) const {
  // An accepted order without its number may be live: lost, for the book to
  // settle, never a refusal that would place it again.
  co_return co_await kit::place_and_read(*this, std::move(acct), std::move(order), std::move(sym), std::move(send),
                                         [](const Response& resp) { return _ok(resp); });
}

// The "%26" written here holds no "&", so the later pass in jdata leaves it alone and the symbol
// is not encoded twice.
std::string Shoonya::_tsym(const MasterRow& sym) { return replace_all(sym.broker_symbol, "&", "%26"); }

// The new quantity and price come from the arguments, not from the order, which supplies only the
// exchange and the validity. Side, product and tag are not sent again.
Request Shoonya::modify(const Account& acct, const std::string& broker_order_id, const Order& order,
                        const MasterRow& sym, std::int64_t qty, const Decimal& price) const {
  Json data = object_of("uid", _uid(acct), "actid", _actid(acct), "norenordno", broker_order_id, "exch",
                        exch_code(order.inst), "tsym", _tsym(sym), "qty", std::to_string(qty), "prc", dec_str(price), "prctyp", "LMT", "ret",
                        order.validity, "dscqty", "0", "ordersource", "API");
  return _call(acct, "ModifyOrder", std::move(data));
}

// The broker's order number alone identifies the order, so the order and symbol arguments are
// unused.
Request Shoonya::cancel(const Account& acct, const std::string& broker_order_id, const Order&,
                        const MasterRow&) const {
  return _call(acct, "CancelOrder", object_of("uid", _uid(acct), "norenordno", broker_order_id, "ordersource", "API"));
}

Request Shoonya::order_book(const Account& acct) const { return _call(acct, "OrderBook", object_of("uid", _uid(acct))); }

namespace {
// The rows of a list reply: the broker answers an empty list with a "no
// data" error object, and any other object is a refusal.
const Json& list_rows(const Response& resp, std::string_view what) {
  // Static because a reference to it is returned. In the other case the reference points into the
  // reply, which must therefore outlive its use.
  static const Json none = Json::array();
  // An array is accepted first, then the "no data" answer becomes an empty list. Treating that
  // answer as an error would make an account without orders or positions look like a failed read.
  if (resp.json && resp.json->is_array()) return *resp.json;
  if (_no_data(resp)) return none;
  throw BrokerError("Shoonya: could not read " + std::string(what) + ": " + _err(resp));
}
}  // namespace

std::vector<OrderState> Shoonya::parse_order_book(const Response& resp) const {
  // Turns the symbol back into its plain form: "M%26M-EQ" in the book becomes "M&M-EQ" in the
  // order state.
  return kit::book(BOOK_FIELDS, list_rows(resp, "the order book"),
                   [](OrderState& s, const Json& r) { s.symbol = replace_all(text_at(r, "tsym"), "%26", "&"); });
}

// ---------------------------------------------------------------- positions, funds, stream

Request Shoonya::positions(const Account& acct) const {
  const std::string uid = _uid(acct);
  return _call(acct, "PositionBook", object_of("uid", uid, "actid", _actid(acct)));
}

std::vector<Position> Shoonya::parse_positions(const Response& resp) const {
  return kit::positions(POSITION_FIELDS, list_rows(resp, "positions"));
}

Request Shoonya::margin(const Account& acct) const {
  const std::string uid = _uid(acct);
  return _call(acct, "Limits", object_of("uid", uid, "actid", _actid(acct)));
}

Funds Shoonya::parse_margin(const Response& resp) const {
  const Json& b = body(resp);
  if (!_ok(resp)) throw BrokerError("Shoonya: could not read funds: " + _err(resp));
  const std::optional<Decimal> cash = kit::dec_at(b, "cash");
  // Cash is required, because a silent zero would look like an empty account. The other figures
  // count as zero when absent.
  if (!cash) throw BrokerError("Shoonya: funds reply has no cash figure");
  const Decimal used = kit::price_at(b, "marginused").value_or(Decimal(0));
  // With cash 50000, payin 10000, collateral 20000 and 30000 of margin used, the total is 80000
  // and 50000 is available. Nothing stops the available figure from going negative.
  const Decimal total =
      *cash + kit::dec_at(b, "payin").value_or(Decimal(0)) + kit::dec_at(b, "collateral").value_or(Decimal(0));
  Funds f;
  f.available = total - used;
  f.used = used;
  f.total = total;
  return f;
}

std::optional<StreamSpec> Shoonya::stream_spec(const Account& acct) const {
  // The stream takes the session token where the login gave one.
  std::string token = _jkey(acct);
  if (token.empty()) token = trim(acct.creds.get("access_token"));
  // The ids are read by hand and not through _uid, which throws: an account without a token or id
  // gets no stream instead of an error.
  std::string uid = acct.creds.get("uid");
  if (uid.empty()) uid = acct.creds.get("client_id");
  uid = to_upper(trim(uid));
  if (token.empty() || uid.empty()) return std::nullopt;
  std::string actid = acct.creds.get("actid");
  if (actid.empty()) actid = uid;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {WS_SETTING, WS});
  // The opening message is plain JSON and not a form, so it does not pass through jdata and a "&"
  // stays as it is.
  spec.on_open = {dumps(object_of("t", "a", "uid", uid, "actid", actid, "source", "API", "accesstoken", token))};
  spec.secrets = {token};
  return spec;
}

std::string Shoonya::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  if (!message) return "heartbeat";
  // Text and binary messages are handled alike, by copying their bytes into one string.
  std::string text = std::visit(
      [](const auto& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }, *message);
  if (!valid_utf8(text)) return "heartbeat";  // bytes that are no text
  const Json msg = loads_or_discarded(text);
  if (msg.is_discarded() || !msg.is_object()) return "heartbeat";
  const std::string t = to_lower(text_at(msg, "t"));
  // Only the kind of message is reported; the order details it carries are not read here.
  if (t == "om") return "order";
  const std::string s = to_lower(text_at(msg, "s"));
  // A reply to the opening message fails only when it states a status other than "ok". One without
  // a status counts as a heartbeat, so a missing field does not end the session.
  if ((t == "ak" || t == "ck") && !s.empty() && s != "ok") return "auth_failed";
  return "heartbeat";
}

}  // namespace executor::brokers
