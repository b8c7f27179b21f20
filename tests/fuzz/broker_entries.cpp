#include "tests/fuzz/entries.h"

#include <exception>
#include <string>
#include <vector>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace executor::fuzz {
namespace {

Response reply_of(std::string_view data) {
  Response r;
  r.status = 200;
  r.json = loads_or_discarded(data);
  if (r.json->is_discarded()) r.json.reset();
  r.text = std::string(data);
  return r;
}

// Every driver, those still behind the phase-2 switch as well: a fuzz run
// reaches their readers without any feature set.
const brokers::DriverMap& all_drivers() {
  static const brokers::DriverMap all = brokers::build_drivers(brokers::rows_to_load(true), brokers::resolve_linked);
  return all;
}

}  // namespace

void book(std::string_view data) {
  const Response r = reply_of(data);
  const Json rows = r.json ? *r.json : Json();
  for (const brokers::kit::BookFields* f : brokers::kit::declared_books()) {
    try {
      (void)brokers::kit::book(*f, rows);
    } catch (const std::exception&) {
    }
  }
  for (const brokers::kit::FundsFields* f : brokers::kit::declared_funds()) {
    try {
      (void)brokers::kit::funds(*f, rows);
    } catch (const std::exception&) {
    }
  }
  // Every driver's own readers of a book, its positions and its stream's
  // messages refuse a reply they cannot read with an exception of their own.
  const brokers::StreamMessage text = std::string(data);
  for (const auto& [name, driver] : all_drivers()) {
    for (auto read : {+[](const brokers::BrokerDriver& d, const Response& x) { (void)d.parse_order_book(x); },
                      +[](const brokers::BrokerDriver& d, const Response& x) { (void)d.parse_positions(x); }}) {
      try {
        read(*driver, r);
      } catch (const std::exception&) {
      }
    }
    try {
      (void)driver->stream_event(text);
    } catch (const std::exception&) {
    }
  }
}

void master(std::string_view data) {
  const std::string content(data);
  for (const auto& [name, driver] : all_drivers()) {
    std::vector<std::string> urls;
    try {
      urls = driver->master_urls();
    } catch (const std::exception&) {
    }
    for (const std::string& url : urls) {
      try {
        (void)driver->parse_master(url, content);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace executor::fuzz
