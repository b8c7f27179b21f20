#include "executor/diagnostics/selfcheck.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeinfo>

#include <cxxabi.h>

#include "executor/brokers/registry.h"
#include "executor/core/platform.h"
#include "executor/core/release.h"
#include "executor/net/tls_client.h"
#include "executor/net/websocket.h"
#include "executor/store/store.h"

namespace executor::selfcheck {

namespace {

namespace fs = std::filesystem;

struct Failure {
  std::string kind, message;
};

std::string kind_of(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> nice(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  return nice ? nice.get() : typeid(e).name();
}

// What a component needs to work in this build, each run at most once: a
// part that another component already loaded is not loaded again, and its
// failure is that component's too.
class Parts {
 public:
  explicit Parts(const Options& o) : o_(o) {}

  std::optional<Failure> need(const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (std::optional<Failure> f = once(n)) return f;
    return std::nullopt;
  }

 private:
  std::optional<Failure> once(const std::string& name) {
    auto known = done_.find(name);
    if (known != done_.end()) return known->second;
    std::optional<Failure> f;
    try {
      load(name);
    } catch (const std::exception& e) {
      f = Failure{kind_of(e), e.what()};
    }
    done_[name] = f;
    return f;
  }

  void load(const std::string& name) {
    if (name == "interface") return interface_files();
    if (name == "store") return store_schema();
    if (name == "tls") return system_cas();
    if (name == "listen") return loopback_listen();
    if (name == "release keys") {
      if (public_keys().empty()) throw std::runtime_error("no release key is built in");
      return;
    }
    if (name == "drivers") {
      (void)brokers::DRIVERS.size();
      return;
    }
    if (name == "websocket errors") {
      (void)boost::beast::websocket::make_error_code(boost::beast::websocket::error::closed).message();
      return;
    }
    throw std::logic_error("unknown part " + name);
  }

  void interface_files() const {
    for (const char* f : {"index.html", "app.js", "app.css"}) {
      std::error_code ec;
      if (!fs::is_regular_file(platform::utf8_path(o_.web_folder) / f, ec))
        throw fs::filesystem_error("the interface file is missing", platform::utf8_path(o_.web_folder) / f,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }

  static void store_schema() {
    Store store(":memory:");
    if (!store.has_tables())
      throw std::runtime_error("the data store made no tables");
  }

  // The links to the signal service and the brokers trust the system's CAs.
  static void system_cas() {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) throw std::runtime_error("no TLS client context");
    net::apply_tls_options(ctx.get(), {});
#ifdef _WIN32
    // There the roots come from the system's certificate store, into the
    // context itself.
    const auto* roots = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
    if (!roots || sk_X509_OBJECT_num(roots) == 0)
      throw std::runtime_error("no trusted CAs in the system's certificate store");
    return;
#endif
    const char* file = X509_get_default_cert_file();
    const char* dir = X509_get_default_cert_dir();
    std::error_code ec;
    const bool any = SSL_CTX_load_verify_file(ctx.get(), file) == 1 ||
                     (fs::is_directory(dir, ec) && !fs::is_empty(dir, ec));
    if (!any) throw std::runtime_error(std::string("no trusted CAs in ") + file + " or " + dir);
  }

  static void loopback_listen() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  }

  const Options& o_;
  std::map<std::string, std::optional<Failure>> done_;
};

// The parts behind each component, in MODULES' order.
const std::vector<std::vector<std::string>>& needs() {
  static const std::vector<std::vector<std::string>> n = {
      {"store", "tls", "listen", "drivers", "interface"},  // executor.app
      {"store", "drivers"},                                // executor.engine
      {"tls"},                                             // executor.sources
      {"store", "tls", "drivers"},                         // executor.sync
      {"release keys", "tls"},                             // executor.updater
      {"drivers"},                                         // executor.brokers
      {"tls"},                                             // net.websocket
      {"websocket errors"},                                // net.websocket.errors
      {"listen"},                                          // net.http_server
  };
  return n;
}

}  // namespace

Result run(const Options& o) {
  Result r{true, {}};
  Parts parts(o);
  auto line = [&](std::string_view subject, std::optional<Failure> f) {
    if (!f) return r.second.push_back(ok_line(subject));
    r.first = false;
    r.second.push_back(fail_line(subject, f->kind, f->message));
  };
  for (size_t i = 0; i < MODULES.size(); ++i) line(MODULES[i], parts.need(needs()[i]));
  line(CONNECT, parts.need({"tls", "websocket errors"}));
  try {
    r.second.push_back("ok   " + std::to_string(brokers::DRIVERS.size()) + " broker drivers");
  } catch (const std::exception& e) {
    r.first = false;
    r.second.push_back(fail_line(DRIVERS, kind_of(e), e.what()));
  }
  return r;
}

}  // namespace executor::selfcheck
