// Putting the cloud executor on the user's AWS account: one long action that
// runs every step, each taking up what an earlier run made (found by tag),
// and reports only through the record's status, error and steps.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "executor/cloud/cloud.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"

namespace executor::cloud {
namespace {

constexpr size_t ERROR_KEPT = 300;

}  // namespace

// The unqualified name of the exception's dynamic class: a std::runtime_error gives
// "runtime_error". Transport errors supply their own name.
std::string failure_kind(const std::exception& e) {
  if (const auto* t = dynamic_cast<const net::TransportError*>(&e)) return t->type_name();
  int status = 0;
  // The demangled text is allocated with malloc, hence std::free as the deleter; if demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> full(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string name = status == 0 && full ? std::string(full.get()) : std::string(typeid(e).name());
  if (const size_t colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

boost::asio::awaitable<void> Cloud::create() {
  const Aws client = aws();
  const std::string iid = install_id();
  const std::string chan = channel();
  // Clears the error and steps of an earlier run. This and the lines above stand outside the try,
  // so an exception from them reaches the caller and isn't recorded as a failed creation.
  _save(Json{{"status", "creating"}, {"error", ""}, {"steps", Json::array()}, {"channel", chan}});
  try {
    _step("Checking your AWS keys");
    const std::string account = co_await client.whoami();
    _save(Json{{"account", account}});
    _step("AWS account " + account + " \u00b7 region " + client.region);
    const std::string sg = co_await _security_group(client, iid);
    const auto [ip, alloc] = co_await _address(client, iid);
    // The group and address come first because the launch request names the group and the boot
    // script contains the IP.
    const std::string inst = co_await _instance(client, iid, sg, ip, chan);
    co_await _associate(client, inst, alloc);
    _step("Server started; installing the executor on it (usually 4-8 minutes). Static IP " + ip);
    const std::string version = co_await _wait_ready(ip, pauses.ready_wait_s, pauses.probe_s);
    _save(Json{{"status", "ready"}, {"version", version}, {"ready_at", _now_iso()}});
    _step("Ready: Zentrovia Executor " + version + " at https://" + ip + ":" + std::to_string(PORT));
  } catch (const std::exception& e) {
    // A cancellation passes through unrecorded, so the status stays as last saved.
    if (net::is_cancellation(e)) throw;
    _failed(e, "Stopped: ", "cloud create");
  }
}

void Cloud::_failed(const std::exception& e, const std::string& stopped, const std::string& action) {
  // A CloudError's sentence is fit for the user and goes whole into both the error and the steps.
  // For other exceptions the message goes into the record's error alone, shortened, while the log
  // and the step get just the kind.
  if (dynamic_cast<const CloudError*>(&e)) {
    if (dynamic_cast<const CloudUnreachable*>(&e) && unreachable_notice) unreachable_notice(e.what());
    _save(Json{{"status", "failed"}, {"error", e.what()}});
    _step(stopped + e.what());
    return;
  }
  const std::string kind = failure_kind(e);
  LOG_WARN(log::get(LOGGER), "{}: {}", action, kind);
  _save(Json{{"status", "failed"}, {"error", cut_utf8(kind + ": " + e.what(), ERROR_KEPT)}});
  _step(stopped + kind);
}

}  // namespace executor::cloud
