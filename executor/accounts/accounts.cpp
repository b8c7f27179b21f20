// The accounts object itself: makes its parts, hands each its
// collaborators, and forwards every call to the part that owns its state.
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

Accounts::Accounts(Store& store, Vault& vault, boost::asio::any_io_executor ex, std::string extra_ca_file,
                   brokers::PaperVenue& paper)
    : extra_ca_file_(std::move(extra_ca_file)),
      http_(broker_client(ex, extra_ca_file_)),
      tasks_(std::make_unique<net::TaskGroup>(ex)),
      book_(store, vault, wall_),
      gateway_(book_, *http_, paper),
      masters_(ex, *http_, *tasks_, wall_),
      profiles_(book_, gateway_, store, wall_),
      login_(book_, gateway_, profiles_, wall_),
      reads_(book_, gateway_, masters_, wall_) {}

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
void Accounts::set_on_session_saved(AccountBook::SessionHook hook) { book_.set_on_session_saved(std::move(hook)); }
void Accounts::set_recorder(CallRecorder* recorder) { gateway_.set_recorder(recorder); }
void Accounts::set_wall(TimeSource source) { wall_.set(std::move(source)); }
void Accounts::set_detected(Json identity) { book_.set_detected(std::move(identity)); }
const Json& Accounts::detected() const { return book_.detected(); }
void Accounts::mark_session_ended(const std::string& ref, std::string sealed) {
  book_.mark_session_ended(ref, std::move(sealed));
}

DateTime Accounts::now() const { return wall_.now(); }
std::string Accounts::today() const { return wall_.today(); }

// ---------------------------------------------------------------- the book

Json Accounts::creds_of(const Json& row) const { return book_.creds_of(row); }
Json Accounts::session_of(const Json& row) const { return book_.session_of(row); }
Json Accounts::creds_of(const AccountRow& row) const { return book_.creds_of(row); }
Json Accounts::session_of(const AccountRow& row) const { return book_.session_of(row); }
Json Accounts::roles() { return book_.roles(); }
std::string Accounts::role(const std::string& ref) { return book_.role(ref); }
std::string Accounts::role_in(const Json& roles, const std::string& ref) { return AccountBook::role_in(roles, ref); }
std::string Accounts::main_label(const std::string& ref) { return book_.main_label(ref); }
std::vector<std::string> Accounts::set_roles(const Json& accounts, const Json& main, const std::string& at) {
  return book_.set_roles(accounts, main, at);
}
std::string Accounts::callback_mode(const std::string& ref) { return book_.callback_mode(ref); }
std::optional<AccountRow> Accounts::get(const std::string& ref) { return book_.get(ref); }
std::optional<Json> Accounts::get_row(const std::string& ref) { return book_.get_row(ref); }
brokers::Account Accounts::account(const std::string& ref) { return book_.account(ref); }
Json Accounts::machine() { return book_.machine(); }
const brokers::BrokerDriver& Accounts::driver(const std::string& ref) { return book_.driver(ref); }
const brokers::BrokerDriver& Accounts::order_driver(const std::string& ref) { return book_.order_driver(ref); }
std::string Accounts::mode(const std::string& ref) { return book_.mode(ref); }
Json Accounts::session_info(const Json& row, const std::optional<DateTime>& now) {
  return book_.session_info(row, now);
}
SessionStatus Accounts::session_status(const Json& row, const std::optional<DateTime>& now) {
  return book_.session_status(row, now);
}
Json Accounts::session_info(const AccountRow& row, const std::optional<DateTime>& now) {
  return book_.session_info(row, now);
}
SessionStatus Accounts::session_status(const AccountRow& row, const std::optional<DateTime>& now) {
  return book_.session_status(row, now);
}
std::optional<DateTime> Accounts::session_turns_at(const Json& row, const DateTime& now) {
  return book_.session_turns_at(row, now);
}
std::uint64_t Accounts::shown_version() const { return book_.shown_version(); }
const brokers::BrokerDriver& Accounts::_read_driver(const std::string& ref) { return book_.read_driver(ref); }
std::vector<std::string> Accounts::price_accounts(const std::vector<std::string>& preferred) {
  return book_.price_accounts(preferred);
}
void Accounts::save_session(const std::string& ref, Json session, const std::string& who) {
  book_.save_session(ref, std::move(session), who);
}
std::optional<std::string> Accounts::logged_out_at(const std::string& ref) { return book_.logged_out_at(ref); }
void Accounts::logout(const std::string& ref, const std::string& who) { book_.logout(ref, who); }
std::string Accounts::save(const Json& data, bool by_admin) { return book_.save(data, by_admin); }
std::vector<std::string> Accounts::unopened() { return book_.unopened(); }
std::optional<std::string> Accounts::same_client(const std::string& ref) { return book_.same_client(ref); }
void Accounts::merge_into(const std::string& src, const std::string& dst) {
  book_.merge_into(src, dst, [&] { login_.move_account(src, dst); });
}
void Accounts::delete_(const std::string& ref) { book_.remove(ref); }
void Accounts::drop_stale_drafts(int hours) { book_.drop_stale_drafts(hours); }
std::vector<std::string> Accounts::restore_set_aside() { return book_.restore_set_aside(); }
Json Accounts::list() { return book_.list(); }
std::string Accounts::list_text(const AccountBook::RowMembers& more) { return book_.list_text(more); }
void Accounts::ensure_paper() { book_.ensure_paper(); }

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
  const brokers::BrokerDriver& drv = d ? *d : book_.driver(ref);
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
Json Accounts::health(const std::string& ref) const { return book_.health_of(ref); }
std::optional<MasterRow> Accounts::master_row(const std::string& broker, std::string_view inst_key) const {
  return masters_.loaded_row(broker, inst_key);
}

}  // namespace executor
