// The driver of Angel One's SmartAPI: client code, PIN and TOTP login with
// the machine's IP and MAC address in every call's headers, limit orders of
// the "NORMAL" variety, order book, positions, funds and quotes, the order
// websocket, and the one JSON scrip master whose strikes and ticks are in
// paise. It builds requests and reads replies; the account layer sends them.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace angelone {

// The SmartAPI REST service; every REST path of the driver is appended to it.
inline constexpr std::string_view API = "https://apiconnect.angelone.in";
inline constexpr std::string_view LOGIN = "https://apiconnect.angelone.in/rest/auth/angelbroking/user/v1/loginByPassword";
inline constexpr std::string_view ORDER = "https://apiconnect.angelone.in/rest/secure/angelbroking/order/v1";
inline constexpr std::string_view RMS = "https://apiconnect.angelone.in/rest/secure/angelbroking/user/v1/getRMS";
inline constexpr std::string_view PROFILE = "https://apiconnect.angelone.in/rest/secure/angelbroking/user/v1/getProfile";
inline constexpr std::string_view QUOTE = "https://apiconnect.angelone.in/rest/secure/angelbroking/market/v1/quote/";
inline constexpr std::string_view MASTER_URL =
    "https://margincalculator.angelbroking.com/OpenAPI_File/files/OpenAPIScripMaster.json";
inline constexpr std::string_view STREAM = "wss://tns.angelone.in/smart-order-update";
// The settings (under brokers.angelone) that replace the API host and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view DEVELOPER_SITE = "https://smartapi.angelone.in";

// The exchanges an order or a quote may name, each its own code.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// Angel One's trading symbol of an instrument: NFO contracts as SYMBOL DD
// MON YY then FUT or strike and type; BFO contracts by the NSE rule.
std::string angel_trading_symbol(const Instrument& inst);

// Offers the driver class "AngelOne".
void register_drivers(Registrar& r);

}  // namespace angelone

class AngelOne : public BrokerDriver {
 public:
  AngelOne();

  // The SmartAPI headers of every call; refuses without the API key.
  Headers _base_headers(const Account& acct) const;
  // The base headers and the bearer token; refuses without a session first.
  Headers _headers(const Account& acct) const;

  EXECUTOR_DRIVER_LOGIN_REPLY;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;
  EXECUTOR_DRIVER_ORDERS;
  // An acceptance without an order id is lost, not refused: the order may
  // be live, and the engine finds it in the book by its tag.
  awaitable<OrderAck> fetch_place(Account acct, Order order, MasterRow sym, Send send) const override;

  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  std::string _product(const Order& order) const;
};

}  // namespace executor::brokers
