// The accounts object itself: makes its parts, hands each the owners and
// collaborators it needs, and forwards every call to the part that owns it.
#include "executor/accounts/accounts.h"

#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor {

namespace {
std::unique_ptr<net::HttpClient> broker_client(boost::asio::any_io_executor ex, std::string extra_ca_file) {
  net::HttpClientOptions options;
  options.tls.ca_file = std::move(extra_ca_file);
  return std::make_unique<net::HttpClient>(std::move(ex), options);
}
}  // namespace

Accounts::Accounts(Store& store, AccountOwners& owners, boost::asio::any_io_executor ex, std::string extra_ca_file,
                   brokers::PaperVenue& paper)
    : wall_(owners.wall),
      drivers_(owners.drivers),
      extra_ca_file_(std::move(extra_ca_file)),
      http_(broker_client(ex, extra_ca_file_)),
      tasks_(std::make_unique<net::TaskGroup>(ex)),
      gateway_(owners.rows, *http_, paper),
      masters_(ex, *http_, *tasks_, wall_),
      profiles_(owners.rows, owners.drivers, gateway_, store, wall_),
      login_(owners.drivers, owners.sessions, gateway_, profiles_, wall_),
      reads_(owners.rows, owners.drivers, owners.sessions, owners.health, gateway_, masters_, wall_) {
  owners.changes.set_on_merged(
      [this](const std::string& src, const std::string& dst) { login_.move_account(src, dst); });
}

Accounts::~Accounts() {
  tasks_->cancel_all();
  http_->close();
}

awaitable<void> Accounts::stop() {
  co_await tasks_->stop();
  http_->close();
}

void Accounts::close() {
  tasks_->cancel_all();
  http_->close();
}

// ---------------------------------------------------------------- hooks and time

void Accounts::set_order_gate(Gateway::OrderGate gate) { gateway_.set_order_gate(std::move(gate)); }
void Accounts::set_recorder(CallRecorder* recorder) { gateway_.set_recorder(recorder); }
void Accounts::set_wall(TimeSource source) { wall_.set(std::move(source)); }

DateTime Accounts::now() const { return wall_.now(); }
std::string Accounts::today() const { return wall_.today(); }

// ---------------------------------------------------------------- the gateway

awaitable<Response> Accounts::send(std::string ref, Request req, bool ordering, bool urgent) {
  return gateway_.send(std::move(ref), std::move(req), ordering, urgent);
}
brokers::Send Accounts::read_send(const std::string& ref) { return gateway_.read_send(ref); }
RateLimiter& Accounts::limiter(const std::string& ref) { return gateway_.limiter(ref); }

// ---------------------------------------------------------------- symbol masters

awaitable<std::size_t> Accounts::load_master(std::string broker) { return masters_.load(std::move(broker)); }
void Accounts::want_master(const std::string& broker) { masters_.want(broker); }
Json Accounts::inst_for_token(const std::string& broker, const Json& token, const std::string& exch) {
  return masters_.inst_for_token(broker, token, exch);
}
awaitable<Json> Accounts::inst_for_token_now(std::string broker, Json token, std::string exch) {
  return masters_.inst_for_token_now(std::move(broker), std::move(token), std::move(exch));
}
awaitable<MasterRow> Accounts::symbol(std::string ref, Instrument inst, const brokers::BrokerDriver* d) {
  // A coroutine, so that a missing account fails where the caller awaits.
  const brokers::BrokerDriver& drv = d ? *d : drivers_.driver(ref);
  co_return co_await masters_.symbol(drv, std::move(inst));
}
std::string Accounts::master_path(const std::string& broker, const std::string& day) const {
  return masters_.path(broker, day);
}

// ---------------------------------------------------------------- login flow and profiles

std::optional<std::string> Accounts::login_url(const std::string& ref, const std::string& redirect_uri) {
  return login_.login_url(ref, redirect_uri);
}
std::string Accounts::callback_account(const std::string& broker, const Json& params) {
  return login_.callback_account(broker, params);
}
awaitable<Json> Accounts::complete_login(std::string ref, Json params, std::string who) {
  return login_.complete_login(std::move(ref), std::move(params), std::move(who));
}
awaitable<Json> Accounts::refresh_profile(std::string ref, std::optional<Json> login_replies) {
  return profiles_.refresh(std::move(ref), std::move(login_replies));
}
void Accounts::save_profile_raw(const std::string& ref, const Json& replies, const std::string& source) {
  profiles_.save_raw(ref, replies, source);
}
Json Accounts::profile_raw(const std::string& ref) { return profiles_.raw(ref); }

// ---------------------------------------------------------------- reads

awaitable<std::map<std::string, Price>> Accounts::quotes(std::vector<Instrument> insts,
                                                         std::vector<std::string> preferred) {
  return reads_.quotes(std::move(insts), std::move(preferred));
}
awaitable<Json> Accounts::funds(std::string ref) { return reads_.funds(std::move(ref)); }
awaitable<Json> Accounts::broker_book(std::string ref) { return reads_.broker_book(std::move(ref)); }
std::optional<MasterRow> Accounts::master_row(const std::string& broker, std::string_view inst_key) const {
  return masters_.loaded_row(broker, inst_key);
}

}  // namespace executor
