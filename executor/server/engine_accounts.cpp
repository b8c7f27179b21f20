/*
 * Forwards each call the engine makes on its account port to the one part that answers it: row
 * lookups to the account rows, driver lookups to the driver accounts, broker calls to the gateway,
 * instrument data to the masters and the reads. No result is cached or altered here, and errors
 * are not caught, so they reach the engine as the part raised them.
 */
#include "executor/server/engine_accounts.h"

#include "executor/accounts/accounts.h"

namespace executor {

std::optional<AccountRow> AccountsForEngine::row(const std::string& ref) { return rows_.get(ref); }

std::vector<AccountRow> AccountsForEngine::rows(const AccountFilter& filter) { return rows_.rows(filter); }

// The qualified name is needed: a plain may_trade would find this member, which hides the free
// function that judges a session status.
bool AccountsForEngine::may_trade(const AccountRow& row) { return executor::may_trade(sessions_.session_status(row)); }

brokers::Account AccountsForEngine::account(const std::string& ref) { return drivers_.account(ref); }

const brokers::BrokerDriver& AccountsForEngine::driver(const std::string& ref) { return drivers_.driver(ref); }

const brokers::BrokerDriver& AccountsForEngine::order_driver(const std::string& ref) {
  return drivers_.order_driver(ref);
}

// Not a coroutine itself: it hands back the gateway's awaitable, so the caller must co_await the
// result for the request to run.
boost::asio::awaitable<Response> AccountsForEngine::send(std::string ref, Request req, bool ordering, bool urgent) {
  return gateway_.send(std::move(ref), std::move(req), ordering, urgent);
}

CallRecorder* AccountsForEngine::recorder() const { return gateway_.recorder(); }

boost::asio::awaitable<Json> AccountsForEngine::inst_for_token_now(std::string broker, Json token, std::string exch) {
  return masters_.inst_for_token_now(std::move(broker), std::move(token), std::move(exch));
}

// Answers without suspending, unlike inst_for_token_now, so non-coroutine code can call it.
std::optional<brokers::MasterRow> AccountsForEngine::loaded_row(const std::string& broker,
                                                                std::string_view inst_key) const {
  return masters_.loaded_row(broker, inst_key);
}

boost::asio::awaitable<std::map<std::string, Price>> AccountsForEngine::quotes(std::vector<Instrument> insts,
                                                                              std::vector<std::string> preferred) {
  return reads_.quotes(std::move(insts), std::move(preferred));
}

boost::asio::awaitable<brokers::MasterRow> AccountsForEngine::symbol(std::string ref, Instrument inst,
                                                                     const brokers::BrokerDriver* d) {
  return reads_.symbol(std::move(ref), std::move(inst), d);
}

}  // namespace executor
