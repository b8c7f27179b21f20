// How an adapter makes its drivers known. Each folder executor/brokers/<x>/
// other than kit/ is an adapter: its header executor/brokers/<x>/<x>.h
// declares
//     namespace executor::brokers::<x> { void register_drivers(Registrar&); }
// and its source adds one factory per driver class it offers. The build
// generates the one source that includes every adapter's header and calls
// its register_drivers, so an adapter's code needs no line outside its
// folder; naming the function there also keeps the adapter's object in a
// program linked from static libraries. Which brokers are offered, in what
// order and behind which feature, is the driver table's (MODULES and PHASE2
// in registry.cpp): a new broker is one row there.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"

namespace executor::brokers {

using Factory = std::function<std::unique_ptr<BrokerDriver>()>;

// One driver class an adapter offers.
struct Registration {
  std::string component;  // the adapter's folder
  std::string cls;        // the class name the driver tables use
  Factory make;
};

// Collects the registrations of one adapter.
class Registrar {
 public:
  Registrar(std::string component, std::vector<Registration>& out) : component_(std::move(component)), out_(out) {}

  void add(std::string_view cls, Factory make) { out_.push_back({component_, std::string(cls), std::move(make)}); }

  // A driver class made without arguments.
  template <typename T>
  void add(std::string_view cls) {
    static_assert(std::is_base_of_v<BrokerDriver, T> && std::is_default_constructible_v<T>,
                  "a registered driver class derives from BrokerDriver and is made without arguments");
    add(cls, [] { return std::unique_ptr<BrokerDriver>(std::make_unique<T>()); });
  }

 private:
  std::string component_;
  std::vector<Registration>& out_;
};

}  // namespace executor::brokers
