/*
 * Turns the fixed broker rows into live driver objects. `rows_to_load` picks the rows,
 * `build_drivers` hands each one to a resolver, and the resolver searches the factories the
 * adapters registered; the driver made goes into a `DriverMap`. Two function-local statics hold
 * the shared state, the resolver over the linked adapters and the process-wide table, and both are
 * built on first use. Changes to the table take no lock, so they must not overlap with readers on
 * other threads.
 */
#include "executor/brokers/registry.h"

#include <algorithm>
#include <memory>

#include "executor/core/features.h"
#include "executor/core/log.h"

namespace executor::brokers {

// The size is part of the type and must follow the rows: one row too many does not compile, while
// one too few leaves a blank row whose empty component is skipped without a log line.
const std::array<ModuleRow, 22> MODULES = {{
    {"paper", "paper", "Paper"},
    {"zerodha", "zerodha", "Zerodha"},
    {"dhan", "dhan", "Dhan"},
    {"fyers", "fyers", "Fyers"},
    {"angelone", "angelone", "AngelOne"},
    {"upstox", "upstox", "Upstox"},
    {"fivepaisa", "fivepaisa", "FivePaisa"},
    {"motilal", "motilal", "Motilal"},
    {"mstock", "mstock", "MStock"},
    {"choice", "choice", "Choice"},
    {"nuvama", "nuvama", "Nuvama"},
    {"aliceblue", "aliceblue", "AliceBlue"},
    {"sharekhan", "sharekhan", "Sharekhan"},
    {"kotak", "kotak", "Kotak"},
    {"groww", "groww", "Groww"},
    {"icici", "icici", "Icici"},
    {"hdfc", "hdfc", "Hdfc"},
    {"iifl", "iifl", "Iifl"},
    {"indstocks", "indstocks", "IndStocks"},
    {"jainam", "jainam", "Jainam"},
    {"paytm", "paytm", "Paytm"},
    {"axis", "axis", "Axis"},
}};

// Ten rows share the component "xts_brokers", so one adapter can serve many brokers and only
// component and class together identify a factory.
const std::array<ModuleRow, 14> PHASE2 = {{
    {"sahi", "sahi", "Sahi"},
    {"hdfcsky", "hdfcsky", "HdfcSky"},
    {"shoonya", "shoonya", "Shoonya"},
    {"samco", "samco", "Samco"},
    {"nirmalbang", "xts_brokers", "NirmalBang"},
    {"bigul", "xts_brokers", "Bigul"},
    {"wisdom", "xts_brokers", "Wisdom"},
    {"rmoney", "xts_brokers", "Rmoney"},
    {"compositedge", "xts_brokers", "Compositedge"},
    {"anandrathi", "xts_brokers", "AnandRathi"},
    {"jmfinancial", "xts_brokers", "JmFinancial"},
    {"smc", "xts_brokers", "Smc"},
    {"marwadi", "xts_brokers", "Marwadi"},
    {"arihant", "xts_brokers", "Arihant"},
}};

namespace {

// The driver classes a set of adapters registered.
struct Registered {
  explicit Registered(std::span<const LinkedAdapter> adapters) {
    for (const auto& a : adapters) {
      // Recorded before registration, so an adapter that registers nothing still counts as present
      // and a lookup in it yields an error, not a silent skip.
      components.push_back(a.component);
      Registrar r(std::string(a.component), drivers);
      a.register_drivers(r);
    }
  }

  Lookup find(std::string_view component, std::string_view cls) const {
    if (std::find(components.begin(), components.end(), component) == components.end()) return {{}, true, {}};
    // If a class was registered twice, the first registration wins.
    for (const auto& d : drivers)
      if (d.component == component && d.cls == cls) return {d.make, false, {}};
    return {{}, false, "executor/brokers/" + std::string(component) + " has no driver class " + std::string(cls)};
  }

  // Views into the adapters' own text, which must outlive the resolver; the span itself need not.
  std::vector<std::string_view> components;
  std::vector<Registration> drivers;
};

}  // namespace

Resolver resolver_of(std::span<const LinkedAdapter> adapters) {
  // Shared, so copies of the resolver use one table and the adapters do not register again.
  auto registered = std::make_shared<const Registered>(adapters);
  return [registered](std::string_view component, std::string_view cls) { return registered->find(component, cls); };
}

Lookup resolve_linked(std::string_view component, std::string_view cls) {
  static const Resolver linked = resolver_of(linked_adapters());
  return linked(component, cls);
}

// The pointer survives growth of the vector, since the driver lives on the heap, but not a `put`
// or `erase` of the same name.
const BrokerDriver* DriverMap::find(std::string_view broker) const {
  for (const auto& [name, d] : entries_)
    if (name == broker) return d.get();
  return nullptr;
}

std::vector<std::string> DriverMap::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void DriverMap::put(std::string broker, std::unique_ptr<BrokerDriver> driver) {
  for (auto& e : entries_) {
    if (e.first == broker) {
      e.second = std::move(driver);
      return;
    }
  }
  entries_.emplace_back(std::move(broker), std::move(driver));
}

void DriverMap::erase(std::string_view broker) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == broker; });
}

DriverMap build_drivers(std::span<const ModuleRow> rows, const Resolver& resolve) {
  DriverMap out;
  for (const auto& row : rows) {
    std::string error;
    try {
      Lookup found = resolve(row.component, row.cls);
      if (found.component_missing) continue;
      // Thrown to the handler below, so a failed lookup and a failing constructor end in the same
      // warning.
      if (!found.factory) throw std::runtime_error(found.error);
      auto driver = found.factory();
      if (!driver) throw std::runtime_error(std::string(row.cls) + " made no driver");
      out.put(std::string(row.broker), std::move(driver));
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    LOG_WARN(log::get("executor.brokers"), "broker driver {} not loaded: {}", row.broker, error);
  }
  return out;
}

std::vector<ModuleRow> rows_to_load(bool phase2) {
  std::vector<ModuleRow> rows(MODULES.begin(), MODULES.end());
  if (phase2) rows.insert(rows.end(), PHASE2.begin(), PHASE2.end());
  return rows;
}

namespace {
DriverMap& table() {
  // The feature is read once, here; switching it later does not change the table.
  static DriverMap built = build_drivers(rows_to_load(features::enabled("phase2_brokers")), resolve_linked);
  return built;
}
}  // namespace

const DriverMap& drivers() { return table(); }

void install_driver(std::string broker, std::unique_ptr<BrokerDriver> driver) {
  // `table()` builds the full set first, so the new driver replaces a built one and is not
  // overwritten by it.
  table().put(std::move(broker), std::move(driver));
}

void uninstall_driver(std::string_view broker) { table().erase(broker); }

const BrokerDriver& get(std::string_view broker) {
  const BrokerDriver* d = drivers().find(broker);
  if (!d) throw std::out_of_range("no driver for broker " + std::string(broker));
  return *d;
}

}  // namespace executor::brokers
