// The driver of ICICI Direct's Breeze API: a browser login whose API session
// the broker posts back as a form, a SHA-256 checksum over time, body and
// secret on every call, limit orders on NFO, the order book and positions,
// quotes, F&O funds with the day's NFO margin, the zipped security master and
// the socket.io order stream. It builds requests and reads replies; the
// account layer sends them.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"
#include "executor/core/util.h"

namespace executor::brokers {

namespace icici {

inline constexpr std::string_view API = "https://api.icicidirect.com/breezeapi/api/v1";
inline constexpr std::string_view API_SITE = "api.icicidirect.com";
inline constexpr std::string_view LOGIN_PAGE = "https://api.icicidirect.com/apiuser/login";
inline constexpr std::string_view MASTER_URL = "https://directlink.icicidirect.com/MotherAppMaster/SecurityMaster.zip";
// Order notifications come from the live-feeds host; livestream is market data.
inline constexpr std::string_view STREAM = "wss://livefeeds.icicidirect.com/socket.io/?EIO=4&transport=websocket";
// The settings (under brokers.icici) that replace the API, login page and
// order-stream addresses.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view STREAM_SETTING = "stream_url";

// Breeze's exchange code of each exchange the driver trades: NFO only.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// The UTC time stamp Breeze signs: "2025-01-02T03:45:30.000Z" (whole seconds).
std::string _ts(const DateTime& t);
// A number as C's "%g" writes it (22550.5, 12345.8, 1.23457e+06); a text is
// read as a decimal number first. Anything that is no number gives "".
std::string _g(const Json& v);
// The Breeze API address of `path`, under the account's api_url setting.
std::string api(const Account& acct, std::string_view path);
// The reply passed: HTTP 200, "Status" 200 (number or text) and no "Error".
bool _ok(const Response& resp);
// The reply's reason: "Error", else "Status", else its text, else "HTTP <n>".
std::string _err(const Response& resp);

// The five headers of a signed call, the checksum taken over the compact
// JSON text of `payload`: the very bytes the request carries.
Headers checksum_headers(const std::string& app_key, const std::string& secret, const std::string& session_token,
                         const Json& payload, const std::optional<DateTime>& now = std::nullopt);

// The ISO day of an order's "DD-Mon-YYYY ..." placing time, or "".
std::string _order_day(const Json* v);
// A readable contract name of a reply row: "NIFTY 27-Mar-2025 22500 CE",
// "NIFTY 27-Mar-2025 FUT".
std::string _label(const Json& row);
// The master's tick: 1 or more is paise (5 gives 0.05), below 1 rupees;
// none for nothing, zero or less.
std::optional<Decimal> _tick(std::string_view v);

// The F&O underlying of an exchange's index name ("NIFTY 50" gives NIFTY);
// other names as they are.
std::string underlying_of(std::string_view exchange_code);

// Offers the driver class "Icici".
void register_drivers(Registrar& r);

}  // namespace icici

class Icici : public BrokerDriver {
 public:
  Icici();

  // A signed call: checksum headers over `payload`, which goes out as the
  // JSON body whatever the method. Refuses without today's session or the
  // secret key.
  Request _signed(const Account& acct, const std::string& method, std::string_view url, Json payload,
                  const std::optional<DateTime>& now = std::nullopt) const;

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  // The customer-details call that trades an API session for the session token.
  Request customer_request(const Account& acct, const std::string& api_session) const;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;
  Request margin_nfo(const Account& acct) const;
  // The funds call, then the NFO margin call whose figures, when it has
  // them, replace the funds call's; a failed NFO call only logs.
  awaitable<Funds> fetch_margin(Account acct, Send send) const override;
  // Today's NFO figures from an NFO margin reply laid over `funds`; `today`
  // is India's date written as Breeze does ("02-Jan-2025").
  static void apply_nfo(Funds& funds, const Json& reply, const std::string& today);

  // product, expiry_date, right and strike_price of an F&O contract.
  static Json _contract(const Instrument& inst);
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  EXECUTOR_DRIVER_BOOKS;
  Request order_book_at(const Account& acct, const DateTime& now) const;
  std::vector<std::string> position_names(const Instrument& inst, const std::optional<MasterRow>& row) const override;

  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

 private:
  // The rows of a book or positions reply that must have succeeded.
  const Json& read_rows(const Response& resp, std::string_view what) const;
};

}  // namespace executor::brokers
