// The broker client and its background work.
#include "executor/accounts/accounts.h"

#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor {

namespace {
// Moving the executor and the file name in leaves the caller's own copies untouched, since both
// arrive by value.
std::unique_ptr<net::HttpClient> broker_client(boost::asio::any_io_executor ex, std::string extra_ca_file) {
  net::HttpClientOptions options;
  options.tls.ca_file = std::move(extra_ca_file);
  return std::make_unique<net::HttpClient>(std::move(ex), options);
}
}  // namespace

// The CA text is declared before the client, so it is already set when the client is built from
// it.
BrokerClient::BrokerClient(boost::asio::any_io_executor ex, std::string extra_ca_file)
    : extra_ca_file_(std::move(extra_ca_file)),
      http_(broker_client(ex, extra_ca_file_)),
      tasks_(std::make_unique<net::TaskGroup>(ex)) {}

BrokerClient::~BrokerClient() { close(); }

awaitable<void> BrokerClient::stop() {
  // Waiting first lets running downloads end before the client they use is closed.
  co_await tasks_->stop();
  http_->close();
}

void BrokerClient::close() {
  tasks_->cancel_all();
  http_->close();
}

}  // namespace executor
