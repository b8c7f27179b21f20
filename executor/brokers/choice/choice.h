// The driver of Choice's FinX trading API: a login of three calls whose code
// the broker's own server hands out, limit orders with prices in paise on the
// base address the login names, the order book and net positions, profile and
// funds, the order-update websocket and the dated scrip master. It builds
// requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace choice {

// The brokers' hosts, by kind.
inline constexpr std::string_view API_HOST = "https://finx.choiceindia.com";
inline constexpr std::string_view PROFILE_HOST = "https://finx-profile.choiceindia.com";
inline constexpr std::string_view MASTER_HOST = "https://scripmaster.choiceindia.com";
inline constexpr std::string_view STREAM_HOST = "wss://finx-stream.choiceindia.com";
// The broker's own domain: a base address the login names is followed only
// on a host under it.
inline constexpr std::string_view DOMAIN = "choiceindia.com";
// Choice publishes none of these hosts: the API, profile and stream hosts
// are settings (under brokers.choice) a trader can correct without a new build.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view PROFILE_SETTING = "profile_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";

inline constexpr std::string_view API_PATH = "/api/OpenAPIV1";
inline constexpr std::string_view LOGIN_PATH = "/LoginTOTP";
inline constexpr std::string_view GET_OTP_PATH = "/GetClientLoginTOTP";
inline constexpr std::string_view VALIDATE_PATH = "/ValidateTOTP";
inline constexpr std::string_view PROFILE_PATH = "/api/OpenAPI/UserProfileV2";
inline constexpr std::string_view FUNDS_PATH = "/api/OpenAPI/FundsViewNew";
inline constexpr std::string_view PLACE_PATH = "/api/OpenAPI/V2/NewOrder";
inline constexpr std::string_view MODIFY_PATH = "/api/OpenAPI/V2/ModifyOrder";
inline constexpr std::string_view CANCEL_PATH = "/api/OpenAPI/V2/CancelOrder";
inline constexpr std::string_view ORDER_BOOK_PATH = "/api/OpenAPI/V2/OrderBookV2";
inline constexpr std::string_view POSITION_PATH = "/api/OpenAPI/V2/NetPosition";
// Without a base address the position read goes to version 1.
inline constexpr std::string_view POSITION_DEFAULT_PATH = "/api/OpenAPI/V1/NetPosition";
inline constexpr std::string_view MASTER_PATH = "/scripmaster/SCRIP_MASTER_{day}.csv";
inline constexpr std::string_view STREAM_PATH = "/ws/?token={token}";

// The LogonStatus the first login call must report, as a number.
inline constexpr long long LOGON_OK = 10000;

// Exchange code to Choice's segment id, and back.
extern const std::map<std::string, int, std::less<>> SEGMENT;
extern const std::map<int, std::string> EXCH_OF;

// The mobile number's digits, without a leading country code 91 on twelve.
std::string _mobile(std::string_view m);
// The mobile number sealed for the first two login calls: AES-CBC under the
// account's `encryption_key` and `encryption_iv` texts, in base64.
std::string encrypt(const Account& acct, std::string_view text);
// The client code in the API key's claims, upper-cased; "" when none.
std::string key_client_code(std::string_view api_key);

// Expiry cell as an ISO date, "" when no layout reads it.
std::string _expiry(std::string_view v);

// Offers the driver class "Choice".
void register_drivers(Registrar& r);

}  // namespace choice

class Choice : public BrokerDriver {
 public:
  // `now` dates the scrip master's file name.
  explicit Choice(TimeSource now = system_seconds);

  // Content-Type, then VendorId and VendorKey when both are saved.
  static Headers _vendor(const Account& acct);
  // `_vendor` and the session's Authorization; refuses without a session.
  Headers _headers(const Account& acct) const;
  // Where a call goes: `path` on the login's base address when that is an
  // https address on a host of Choice's domain, else `fallback`, else the
  // fixed API host.
  static std::string _url(const Account& acct, std::string_view path, std::string_view fallback = "");

  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  EXECUTOR_DRIVER_PROFILE;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;

  EXECUTOR_DRIVER_ORDERS;
  OrderAck parse_modify(const Response& resp) const override;
  // Cancel replies are judged as modify replies.
  OrderAck parse_cancel(const Response& resp) const override { return parse_modify(resp); }

  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  Json _order_body(const Order& order, const MasterRow& sym, std::int64_t qty, const Decimal& price) const;

 private:
  TimeSource now_;
};

}  // namespace executor::brokers
