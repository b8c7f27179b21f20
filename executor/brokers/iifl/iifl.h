// The driver of IIFL Capital's trading API: a browser login whose user
// session is bought with a SHA-256 checksum, bearer-token calls for the
// profile, funds, limit orders, order book, positions and market quotes, the
// NSEFO and BSEFO contract files, and order and trade updates over the
// broker's MQTT bridge. It builds requests and reads replies; the account
// layer sends them and the order sync runs the stream.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace iifl {

inline constexpr std::string_view LOGIN_PAGE = "https://markets.iiflcapital.com/";
inline constexpr std::string_view API = "https://api.iiflcapital.com/v1";
inline constexpr std::string_view ORDERS = "https://api.iiflcapital.com/v1/orders";
inline constexpr std::string_view POSITIONS = "https://api.iiflcapital.com/v1/positions";
inline constexpr std::string_view QUOTES = "https://api.iiflcapital.com/v1/marketdata/marketquotes";
// The settings (under brokers.iifl) that replace the API and the login page.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view LOGIN_PAGE_SETTING = "login_page";
inline constexpr std::string_view BRIDGE = "mqtts://bridge.iiflcapital.com:8883";
// The NSEFO file first, then the BSEFO file.
extern const std::vector<std::string> MASTER_URLS;

// The system's exchange code to the broker's segment, and back.
extern const std::map<std::string, std::string, std::less<>> EXCH;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;

// The broker accepted the call: HTTP 200 exactly and a body "status" that
// reads "ok" once trimmed, in any letter case.
bool _ok(const Response& resp);
// The broker's reason, never empty: "message", else "emsg", else the first
// 200 characters of the reply text, else "HTTP <status>".
std::string _err(const Response& resp);
// A contract file's lot size read leniently (a decimal text cut toward
// zero); 0 for anything that is not a finite number.
std::int64_t _int_text(std::string_view text);
// The ISO date of a contract file's expiry, or "" when none of its four
// layouts reads it.
std::string _expiry(std::string_view s);

// Offers the driver class "Iifl".
void register_drivers(Registrar& r);

}  // namespace iifl

class Iifl : public BrokerDriver {
 public:
  Iifl();

  EXECUTOR_DRIVER_STREAM;

  // The session header of every authenticated call; refuses without a session.
  Headers _headers(const Account& acct) const;

  std::optional<std::string> login_url(const Account& acct, const std::string& redirect_uri,
                                       const std::string& state = "") const override;
  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;

  // The broker's instrument id of a master row; refuses a row without one.
  static std::string _instrument_id(const MasterRow& sym);
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
};

}  // namespace executor::brokers
