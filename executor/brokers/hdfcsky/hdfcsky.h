// The driver of HDFC Sky's developer API, the HDFC Securities driver's
// variant: the same browser login on its own host, a client id on every
// call, its own order calls with numeric order ids, a book read as two
// (pending, then completed), positions, funds as labelled rows, the same
// order websocket and packet reader, and a symbol master delivered zipped
// or plain. It builds requests and reads replies; the account layer sends
// them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/hdfc/hdfc.h"

namespace executor::brokers {

namespace hdfcsky {

inline constexpr std::string_view DEVELOPER_SITE = "https://developer.hdfcsky.com";
inline constexpr std::string_view HOST = "https://developer.hdfcsky.com";
inline constexpr std::string_view API = "https://developer.hdfcsky.com/oapi/v1";
inline constexpr std::string_view STREAM = "wss://developer.hdfcsky.com";
inline constexpr std::string_view MASTER = "https://hdfcsky.com/api/v1/contract/Compact?info=download";

// The exchanges the driver takes, each with HDFC Sky's word for it.
extern const std::map<std::string, std::string, std::less<>> EXCH;

// The broker's reason for a failed reply: "message (error_code)", or either.
std::string _err(const Response& resp);
// HTTP 200 or 201 whose "status" reads "success" in any case.
bool _ok(const Response& resp);
// The numeric order id of a tag: its SHA-256 digest read as one big-endian
// number, modulo 10^12; 0 for the empty tag.
std::uint64_t user_order_id(std::string_view tag);

// Offers the driver class "HdfcSky".
void register_drivers(Registrar& r);

}  // namespace hdfcsky

class HdfcSky : public Hdfc {
 public:
  HdfcSky();

  std::string _key(const Account& acct) const override;
  std::string _cid(const Account& acct) const;
  // api_key and client_id, then `extra`'s entries.
  Json _q(const Account& acct, const Json& extra = Json::object()) const;
  awaitable<TextMap> login(Account acct, Json params, Send send) const override;

  EXECUTOR_DRIVER_PROFILE;
  awaitable<TextMap> fetch_profile(Account acct, Send send) const override;
  EXECUTOR_DRIVER_FUNDS;

  static std::string _token(const MasterRow& sym);
  std::string _product(const Order& order) const;
  EXECUTOR_DRIVER_ORDERS;
  EXECUTOR_DRIVER_ORDER_REPLIES;
  // The pending book; `order_book_of` names the kind ("pending", "completed").
  EXECUTOR_DRIVER_BOOKS;
  Request order_book_of(const Account& acct, const std::string& kind) const;
  // Both books, one after the other: pending rows first. Any failure ends
  // the read; no part of the book is returned.
  awaitable<std::vector<OrderState>> fetch_order_book(Account acct, Send send) const override;

  EXECUTOR_DRIVER_MASTER;
  MasterRow symbol_for(const Instrument& inst, const Master& master) const override;
  // The master's symbol: the contract's trading symbol, which positions carry.
  std::vector<std::string> position_names(const Instrument& inst, const std::optional<MasterRow>& row) const override;

 protected:
  std::string _error(const Response& resp) const override;
};

}  // namespace executor::brokers
