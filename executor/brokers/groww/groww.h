// The driver of Groww's Trade API: a TOTP key or an API key approved daily
// with its secret, profile and funds, LIMIT orders on F&O with references of
// 8 to 20 characters, the order book read page by page, positions, quotes,
// the one CSV instrument file and the NATS order stream signed with a fresh
// user key. It builds requests and reads replies; the account layer sends
// them.
#pragma once
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace groww {

inline constexpr std::string_view API = "https://api.groww.in/v1";
inline constexpr std::string_view MASTER_URL = "https://growwapi-assets.groww.in/instruments/instrument.csv";
inline constexpr std::string_view SOCKET = "wss://socket-api.groww.in";
// The settings (under brokers.groww) that replace the API and the socket.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view SOCKET_SETTING = "stream_url";
inline constexpr std::string_view SEGMENT = "FNO";
// The shortest order reference Groww takes.
inline constexpr std::size_t REF_MIN = 8;
// The book is read in pages of this many orders, at most this many pages.
inline constexpr int PAGE_SIZE = 100;
inline constexpr int MAX_PAGES = 20;

// Groww's `exchange` of the executor's exchange, and back from the pair
// (exchange, segment).
extern const std::map<std::string, std::string, std::less<>> EXCH;
extern const std::map<std::pair<std::string, std::string>, std::string, std::less<>> EXCH_OF;

// Groww's reason for a failed reply.
std::string _err(const Response& resp);
// Groww's trading symbol of an F&O contract by the NSE rule.
std::string trading_symbol(const Instrument& inst);

// Offers the driver class "Groww".
void register_drivers(Registrar& r);

}  // namespace groww

class Groww : public BrokerDriver {
 public:
  Groww();

  std::string _totp(const Account& acct, const Json& params) const;
  Request access_request(const Account& acct, const Json& params, std::optional<std::time_t> now = std::nullopt) const;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  Headers _headers(const Account& acct) const;
  Headers _order_headers(const Account& acct) const;
  Headers _read_headers(const Account& acct) const;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;

  std::string make_tag(const std::string& raw) const override;
  EXECUTOR_DRIVER_ORDERS;

  // Page `page` of the day's orders; `order_book` is page 0.
  Request order_page(const Account& acct, int page) const;
  EXECUTOR_DRIVER_BOOKS;
  // Reads pages until one is short; a day with more than MAX_PAGES full
  // pages is refused rather than read in part.
  awaitable<std::vector<OrderState>> fetch_order_book(Account acct, Send send) const override;

  EXECUTOR_DRIVER_QUOTES;

  Request socket_token_request(const Account& acct, const std::string& public_key) const;
  awaitable<std::optional<StreamSpec>> fetch_stream_spec(Account acct, Send send) const override;
  std::string stream_event(const StreamMessage& message,
                           const std::optional<std::string>& event = std::nullopt) const override;

  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
