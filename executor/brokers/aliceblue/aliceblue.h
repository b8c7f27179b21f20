// The driver of Alice Blue's open trading API: browser login whose session
// is bought with a SHA-256 checksum, limit orders sent as one-item arrays,
// order book and net positions, funds, the order-update websocket (whose
// token comes from a REST call) and the CSV contract masters of NFO and BFO.
// It builds requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace aliceblue {

// The three hosts: the portal (login page and order stream), the API and
// the contract masters.
inline constexpr std::string_view PORTAL = "https://ant.aliceblueonline.com";
inline constexpr std::string_view API = "https://a3.aliceblueonline.com/open-api/od/v1";
inline constexpr std::string_view MASTER_HOST = "https://v2api.aliceblueonline.com";

inline constexpr std::string_view LOGIN_PAGE = "https://ant.aliceblueonline.com/";
inline constexpr std::string_view WS_TOKEN = "https://ant.aliceblueonline.com/order-notify/ws/createWsToken";
inline constexpr std::string_view WS_URL = "wss://ant.aliceblueonline.com/order-notify/websocket";
// The settings (under brokers.aliceblue) that replace the addresses above.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view WS_TOKEN_SETTING = "stream_token_url";
inline constexpr std::string_view WS_URL_SETTING = "stream_url";
// "{exch}" stands for the exchange code.
inline constexpr std::string_view MASTER =
    "https://v2api.aliceblueonline.com/restpy/static/contract_master/V2/{exch}.csv";

// The broker's exchange code of an instrument's exchange.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// The India date (YYYY-MM-DD) of a contract file's expiry: Unix seconds, or
// milliseconds above 10^11, or one of the file's date layouts; "" when it
// cannot be read.
std::string _expiry(std::string_view value);

// The price text of an order: the shortest form that reads back as the same
// double, always with a digit after the point ("100.0", "245.05").
std::string price_text(const Decimal& price);

// Offers the driver class "AliceBlue".
void register_drivers(Registrar& r);

}  // namespace aliceblue

class AliceBlue : public BrokerDriver {
 public:
  AliceBlue();

  // The app code, trimmed; refuses without one.
  std::string _key(const Account& acct) const;
  // Content-Type, then the bearer token; refuses without a session.
  Headers _headers(const Account& acct) const;
  // The bearer token alone, as the reads send it.
  Headers _read_headers(const Account& acct) const;

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  // An acceptance without an order id is lost, not refused: the order may
  // be live, and the engine finds it in the book by its tag.
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  EXECUTOR_DRIVER_BOOKS;

  std::string _stream_client_id(const Account& acct) const;
  Request ws_token_request(const Account& acct) const;
  std::string parse_ws_token(const Response& resp) const;
  awaitable<std::optional<StreamSpec>> fetch_stream_spec(Account acct, Send send) const override;
  std::string stream_event(const StreamMessage& message,
                           const std::optional<std::string>& event = std::nullopt) const override;

  EXECUTOR_DRIVER_MASTER;

 private:
  OrderAck _ack(const Response& resp, bool need_id) const;
  const Json& _rows(const Response& resp, const std::string& what) const;
};

}  // namespace executor::brokers
