// A driver installed for one test, under its broker name, and taken out
// again after it: brokers that load only behind a feature switch are tested
// without the switch changing the process's driver table for other tests.
// The driver is made by its adapter's own registration, as the table makes
// it, so a test program need not link the adapter's library itself.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

#include "executor/brokers/registry.h"

namespace executor::test {

class ScopedDriver {
 public:
  // The class `cls` that the adapter folder `component` registers, under
  // the broker name `name`.
  ScopedDriver(std::string name, std::string_view component, std::string_view cls) : name_(std::move(name)) {
    brokers::Lookup found = brokers::resolve_linked(component, cls);
    if (!found.factory)
      throw std::runtime_error("no driver class " + std::string(cls) + " in " + std::string(component));
    brokers::install_driver(name_, found.factory());
  }
  ~ScopedDriver() { brokers::uninstall_driver(name_); }
  ScopedDriver(const ScopedDriver&) = delete;
  ScopedDriver& operator=(const ScopedDriver&) = delete;

 private:
  std::string name_;
};

}  // namespace executor::test
