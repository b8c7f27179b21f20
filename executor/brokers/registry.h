// One driver per broker, by broker name. The table of brokers is fixed; an
// adapter needs no line anywhere else: the registry creates the driver class
// named in the table from the factories the adapter folder registered (see
// registrar.h), and leaves the broker out silently when the program has no
// adapter of that folder.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/brokers/registrar.h"

namespace executor::brokers {

// Which adapter component and class make a broker's driver.
struct ModuleRow {
  std::string_view broker;
  std::string_view component;
  std::string_view cls;
};

// Always offered, in this order.
extern const std::array<ModuleRow, 22> MODULES;
// Offered only with the "phase2_brokers" feature, after the others.
extern const std::array<ModuleRow, 14> PHASE2;

// Broker name to driver, in the order the drivers were created.
class DriverMap {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<BrokerDriver>>;
  const BrokerDriver* find(std::string_view broker) const;
  bool contains(std::string_view broker) const { return find(broker) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::vector<std::string> names() const;
  // A later entry under the same name replaces the earlier one in place.
  void put(std::string broker, std::unique_ptr<BrokerDriver> driver);
  // Drops the entry of `broker`, if any.
  void erase(std::string_view broker);

 private:
  std::vector<Entry> entries_;
};

// The outcome of looking a class up: a factory, or why there is none.
struct Lookup {
  Factory factory;
  bool component_missing = false;  // left out silently
  std::string error;               // logged
};
using Resolver = std::function<Lookup(std::string_view component, std::string_view cls)>;

// Builds a driver map from `rows` in order. A row whose component is missing
// is skipped silently; any other failure is logged at warning level and the
// row skipped; the others still load.
DriverMap build_drivers(std::span<const ModuleRow> rows, const Resolver& resolve);

// MODULES, followed by PHASE2 when `phase2` is set.
std::vector<ModuleRow> rows_to_load(bool phase2);

// The process-wide drivers, built on first use from MODULES (and PHASE2 when
// the "phase2_brokers" feature is on) and never changed afterwards.
const DriverMap& drivers();

// Reads like a map: DRIVERS.find("zerodha"), for (auto& [name, d] : DRIVERS).
struct DriverTable {
  const DriverMap& operator*() const { return drivers(); }
  const DriverMap* operator->() const { return &drivers(); }
  const BrokerDriver* find(std::string_view broker) const { return drivers().find(broker); }
  bool contains(std::string_view broker) const { return drivers().contains(broker); }
  std::size_t size() const { return drivers().size(); }
  bool empty() const { return drivers().empty(); }
  auto begin() const { return drivers().begin(); }
  auto end() const { return drivers().end(); }
  std::vector<std::string> names() const { return drivers().names(); }
};
inline constexpr DriverTable DRIVERS{};

// Adds a driver to the process-wide table, or replaces the one of that name.
// For tests, which bring drivers of their own; the server never calls it.
void install_driver(std::string broker, std::unique_ptr<BrokerDriver> driver);
// Takes an installed driver out again (tests that install a switched-off
// broker's driver for their own run).
void uninstall_driver(std::string_view broker);

// The driver of a broker; std::out_of_range "no driver for broker <name>"
// when there is none.
const BrokerDriver& get(std::string_view broker);

// An adapter folder and its registration function.
struct LinkedAdapter {
  std::string_view component;
  void (*register_drivers)(Registrar&);
};

// The adapters built into the program, one per folder of executor/brokers/
// other than kit/; defined in the source the build generates.
const std::vector<LinkedAdapter>& linked_adapters();

// Looks classes up among what `adapters` register: a component that is not
// among them is missing; a class its adapter does not register is an error.
Resolver resolver_of(std::span<const LinkedAdapter> adapters);

// Resolves against the adapters built into the program.
Lookup resolve_linked(std::string_view component, std::string_view cls);

}  // namespace executor::brokers
