// The accounts object itself: makes the broker client and its parts, and
// hands each the owners and collaborators it needs.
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

}  // namespace executor
