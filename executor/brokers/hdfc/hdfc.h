// The driver of HDFC Securities' developer API: the browser login whose
// request token becomes an access token, profile and funds, LIMIT orders on
// NFO and BFO addressed by the security id and underlying of the broker's
// security master, the order book, positions, and the order websocket whose
// binary packets are Protocol Buffers messages read without a schema. It
// builds requests and reads replies; the account layer sends them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

namespace hdfc {

inline constexpr std::string_view DEVELOPER_SITE = "https://developer.hdfcsec.com";
inline constexpr std::string_view API = "https://developer.hdfcsec.com/oapi/v1";
// The order websocket's origin; its path and query are the same at HDFC Sky.
inline constexpr std::string_view STREAM = "wss://developer.hdfcsec.com";
// The profile moved to version 3 of the API, as a POST.
inline constexpr std::string_view PROFILE = "https://developer.hdfcsec.com/oapi/v3/user/profile";
// The security master, a CSV file of every contract; it needs no login.
inline constexpr std::string_view MASTER = "https://developer.hdfcsec.com/oapi/v1/security-master";
inline constexpr std::string_view API_SETTING = "api_url";
inline constexpr std::string_view STREAM_SETTING = "stream_url";
inline constexpr std::string_view PROFILE_SETTING = "profile_url";

// A desktop browser's User-Agent: the broker's gateway serves browsers.
extern const std::string UA;

// The executor's derivative segment to the broker's exchange, and back.
extern const std::map<std::string, std::string, std::less<>> EXCH;
extern const std::map<std::string, std::string, std::less<>> EXCH_OF;
// Underlyings traded in the index segments; every other one is a stock.
extern const std::set<std::string, std::less<>> INDICES;

// An order's tag as the broker's numeric reference number: a leading 1, then
// each of the tag's symbols as five bits (its place in CROCKFORD), so that
// tags of up to REFERENCE_SYMBOLS symbols fit 19 digits and the number gives
// the tag back exactly. Absent for an empty tag, a longer one, or one with
// any other character.
inline constexpr std::size_t REFERENCE_SYMBOLS = 12;
std::optional<std::uint64_t> reference_number(std::string_view tag);
// The tag a reference number of the book stands for; any other text (the
// broker's own references, numbers not written so) is returned as it is.
std::string tag_of_reference(std::string_view text);

// The claims of an access token, read without checking it; an empty map for
// anything that is not a token with a JSON-object payload.
Json _claims(std::string_view token);
// The broker's reason for a failed reply.
std::string _err(const Response& resp);
// The profile under a reply's "data": a map, or the one map of a list (as
// the broker's published sample sends it); anything else is null.
const Json& _profile_data(const Json& body);

// ---- the order stream's packets: Protocol Buffers read without a schema

// A packet the reader cannot read: "truncated varint" or "unknown wire type".
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Bytes = std::span<const std::uint8_t>;

// The code a type too large for 64 bits is kept as: it is never 8 or 9.
inline constexpr std::uint64_t BIG_CODE = UINT64_MAX;

// A varint's value: its low 64 bits, and whether any bit above them is set.
// Varints have no length limit, so a value may not fit; such a value is
// never taken for a small one.
struct Varint {
  std::uint64_t low = 0;
  bool big = false;
  bool operator==(const Varint&) const = default;
  bool is(std::uint64_t v) const { return !big && low == v; }
};

// One varint at `at`: its value and the position after it.
std::pair<Varint, std::size_t> _varint(Bytes b, std::size_t at);

// One field of a message: number, wire type and value (the varint for wire
// type 0; the bytes, cut at the end of the data, for 1, 2 and 5).
struct Field {
  Varint number;
  int wire = 0;
  Varint value;
  Bytes bytes;
};
std::vector<Field> _fields(Bytes b);

// The type codes of one DTO (field 9; fields 5 and 6 stand for 8 and 9).
std::set<std::uint64_t> _dto_types(Bytes dto);
// The type codes of one packet: its DTOs' (field 1), else its own; never
// fails, an unreadable packet has none.
std::set<std::uint64_t> _hdfc_packet_types(Bytes b);

// Offers the driver class "Hdfc".
void register_drivers(Registrar& r);

}  // namespace hdfc

class Hdfc : public BrokerDriver {
 public:
  Hdfc();

  virtual std::string _key(const Account& acct) const;
  Headers _headers(const Account& acct) const;
  std::optional<std::string> login_url(const Account& acct, const std::string& redirect,
                                       const std::string& state = "") const override;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;

  EXECUTOR_DRIVER_STREAM;
  EXECUTOR_DRIVER_PROFILE;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  EXECUTOR_DRIVER_FUNDS;

  Headers _order_headers(const Account& acct, bool json_body = true) const;
  // The master row's security id, sent as the master has it.
  static std::string _security_id(const MasterRow& sym);
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  EXECUTOR_DRIVER_BOOKS;

  // The security master's rows: the security id as the broker token, the
  // exchange's token, and the underlying's code (`underlying_symbol` of an
  // order) as the broker symbol.
  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
  // None: the master's symbol is an underlying's code, which names no one
  // contract; positions are matched by their security id.
  std::vector<std::string> position_names(const Instrument& inst, const std::optional<MasterRow>& row) const override;

 protected:
  // What HDFC Sky's driver, built on this one, replaces.
  virtual std::string _error(const Response& resp) const;
  // The login's steps, in the order each broker takes them.
  std::string request_token(const Json& params) const;
  std::string secret(const Account& acct) const;
  Request access_request(const Account& acct, const std::string& key, const std::string& request_token,
                         const std::string& secret) const;
  // The REST base and the stream origin an account's calls go to: the
  // brokers.<broker>.api_url and .stream_url settings, else the published ones.
  std::string _api(const Account& acct) const;
  std::string _stream_origin(const Account& acct) const;
  TextMap session_of(const Response& resp) const;

  std::string api_;            // the REST base: paths are appended to it
  std::string stream_origin_;  // "wss://host" of the order websocket
};

}  // namespace executor::brokers
