// A driver installed for one test, under its broker name, and taken out
// again after it: brokers that load only behind a feature switch are tested
// without the switch changing the process's driver table for other tests.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "executor/brokers/registry.h"

namespace executor::test {

template <typename D>
class ScopedDriver {
 public:
  explicit ScopedDriver(std::string name) : name_(std::move(name)) {
    auto d = std::make_unique<D>();
    driver_ = d.get();
    brokers::install_driver(name_, std::move(d));
  }
  ~ScopedDriver() { brokers::uninstall_driver(name_); }
  ScopedDriver(const ScopedDriver&) = delete;
  ScopedDriver& operator=(const ScopedDriver&) = delete;
  const D& operator*() const { return *driver_; }

 private:
  std::string name_;
  const D* driver_ = nullptr;
};

}  // namespace executor::test
