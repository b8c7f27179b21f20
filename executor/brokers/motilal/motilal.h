// The driver of Motilal Oswal's Open API: a login of two calls (the password
// hashed with the API key, the date of birth and a TOTP, then the access
// token), the device and IP headers of every call, limit orders counted in
// lots with a modify that carries the order's last-read book values, order
// book, positions, funds, one-instrument quotes in paise, the order websocket
// and the two CSV symbol masters. It builds requests and reads replies; the
// account layer sends them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace motilal {

// The Open API; every request path of the driver is appended to it.
inline constexpr std::string_view API = "https://openapi.motilaloswal.com/rest";
inline constexpr std::string_view LOGIN_PATH = "/login/v7/authdirectapi";
inline constexpr std::string_view ACCESS_TOKEN_PATH = "/login/v1/getaccesstoken";
inline constexpr std::string_view PROFILE_PATH = "/login/v5/getprofile";
inline constexpr std::string_view MARGIN_PATH = "/report/v3/getreportmargindetail";
inline constexpr std::string_view PLACE_PATH = "/trans/v2/placeorder";
inline constexpr std::string_view MODIFY_PATH = "/trans/v6/modifyorder";
inline constexpr std::string_view CANCEL_PATH = "/trans/v2/cancelorder";
inline constexpr std::string_view ORDER_BOOK_PATH = "/book/v4/getorderbook";
inline constexpr std::string_view POSITIONS_PATH = "/book/v4/getposition";
inline constexpr std::string_view LTP_PATH = "/report/v3/getltpdata";
// The masters and the stream live on the API's host, outside "/rest".
inline constexpr std::string_view MASTER = "https://openapi.motilaloswal.com/getscripmastercsv?name=";
inline constexpr std::string_view STREAM = "wss://openapi.motilaloswal.com/ws";
inline constexpr std::string_view PORTAL = "https://invest.motilaloswal.com";
// The settings (under brokers.motilal) that replace the API and stream.
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";

// The segment names appended to MASTER, in download order.
inline constexpr std::string_view MASTER_NAMES[] = {"NSEFO", "BSEFO"};
// The member names (lower-cased) of a stream message that only acknowledges
// or reports status; a message with any other member is about an order.
extern const std::set<std::string, std::less<>> STREAM_ACK_KEYS;

// The system's exchange code to the broker's exchange name, and back.
extern const std::map<std::string, std::string, std::less<>> EXCH;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;

// The failure text of a reply ("no reply" without one).
std::string _err(const std::optional<Response>& resp);
// HTTP 200 with the body's "status" SUCCESS in any case.
bool _ok(const std::optional<Response>& resp);

// The ISO date of a master's expiry cell: seconds after 1980-01-01 (no time
// zone) when it is a positive count, else a date text in one of five
// layouts, tried on the cell, its first word, then each word of the scrip
// name; "" when nothing reads.
std::string _expiry(std::string_view v, std::string_view scripname);

// What the headers report about the machine and the program's runtime.
struct Device {
  std::string os_name;          // "Linux"
  std::string os_release;       // the kernel release
  std::string machine;          // "x86_64"
  std::string runtime;          // the C library that runs the program
  std::string runtime_version;  // its version, read at run time
  bool operator==(const Device&) const = default;
};
// This machine's values (with the headers' fall-backs for empty ones).
Device this_device();

// Offers the driver class "Motilal".
void register_drivers(Registrar& r);

}  // namespace motilal

class Motilal : public BrokerDriver {
 public:
  Motilal();

  // What the device headers say; read once, replaceable for tests.
  motilal::Device device;

  // The nineteen headers of a call made before the session exists.
  Headers _base_headers(const Account& acct) const;
  // The session's headers: "accesstoken" from the second login call and
  // "Authorization" the session token as stored.
  Headers _headers(const Account& acct) const;
  static std::string _code(const Account& acct);

  EXECUTOR_DRIVER_LOGIN_REPLY;
  // The direct login, then the access-token call with the new token.
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;
  EXECUTOR_DRIVER_PROFILE;
  EXECUTOR_DRIVER_FUNDS;

  // The broker's numeric token of a master row.
  static std::int64_t _token(const MasterRow& sym);
  // Units to whole lots; refuses a quantity that is no whole number of lots.
  static std::int64_t _lots(const Order& order, const MasterRow& sym, std::int64_t qty);

  // `parse_place`: an acceptance without an order id is lost, not "ok": the
  // engine then finds the order by its tag instead of sending it again.
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  EXECUTOR_DRIVER_BOOKS;
  EXECUTOR_DRIVER_QUOTES;
  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;

  // What the last order-book read said of each order, by order id: the
  // last-modified time and the quantity traded, which the broker's modify
  // needs. One map serves every login of the process; book reads write it
  // and modify reads it, both on the event loop, so it needs no lock.
  mutable std::unordered_map<std::string, std::pair<std::string, std::int64_t>> _mod;
};

}  // namespace executor::brokers
