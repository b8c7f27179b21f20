#include "tests/fuzz/entries.h"

#include <cstdint>
#include <exception>
#include <optional>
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

// Calls `read`, and lets pass what a reader refuses in its own words.
template <typename Read>
void refused_quietly(Read&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace

void book(std::string_view data) {
  const Response r = reply_of(data);
  const Json rows = r.json ? *r.json : Json();
  for (const brokers::kit::BookFields* f : brokers::kit::declared_books())
    refused_quietly([&] { (void)brokers::kit::book(*f, rows); });
  for (const brokers::kit::FundsFields* f : brokers::kit::declared_funds())
    refused_quietly([&] { (void)brokers::kit::funds(*f, rows); });
  // Every driver's own readers of a book, its positions and its stream's
  // messages refuse a reply they cannot read with an exception of their own.
  const brokers::StreamMessage text = std::string(data);
  for (const auto& [name, driver] : all_drivers()) {
    refused_quietly([&] { (void)driver->parse_order_book(r); });
    refused_quietly([&] { (void)driver->parse_positions(r); });
    refused_quietly([&] { (void)driver->stream_event(text); });
  }
}

void replies(std::string_view data) {
  const Response r = reply_of(data);
  // Rows a quote is asked for: a future and an option, with tokens and
  // symbols of the shapes the drivers send.
  static const std::vector<brokers::MasterRow> rows = {
      {"NFO|NIFTY|FUT|2031-03-27|", "NIFTY31MARFUT", "35001", "35001", 75, std::nullopt, 1800},
      {"NFO|NIFTY|CE|2031-03-27|22500", "NIFTY2532722500CE", "35002", "35002", 75, std::nullopt, 1800}};
  for (const auto& [name, driver] : all_drivers()) {
    refused_quietly([&] { (void)driver->parse_margin(r); });
    refused_quietly([&] { (void)driver->parse_profile(r); });
    refused_quietly([&] { (void)driver->parse_quote(r, rows); });
  }
}

void stream_messages(std::string_view data) {
  // The first line names the event (a socket.io event's name; empty for a
  // plain frame), the rest is its message: as text, as a binary frame, and
  // absent, as the stream hands them over.
  const std::size_t cut = data.find('\n');
  const std::optional<std::string> event =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(data.substr(0, cut));
  const std::string_view body = cut == std::string_view::npos ? data : data.substr(cut + 1);
  const std::vector<brokers::StreamMessage> messages = {
      std::string(body), std::vector<std::uint8_t>(body.begin(), body.end()), std::nullopt};
  for (const auto& [name, driver] : all_drivers())
    for (const brokers::StreamMessage& m : messages) {
      refused_quietly([&] { (void)driver->stream_event(m, event); });
      refused_quietly([&] { (void)driver->stream_event(m); });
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
