#include "tests/fuzz/entries.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"
#include "executor/core/text.h"
#include "tests/fuzz/run_alone.h"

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

// A row a quote is asked for, and an order placed for it.
const brokers::MasterRow CE_ROW = {"NFO|NIFTY|CE|2031-03-27|22500", "NIFTY2532722500CE", "35002", "35002", 75,
                                   std::nullopt, 1800};
const Instrument CE{"NFO", "NIFTY", "CE", "2031-03-27", "22500", 75};
const std::vector<brokers::MasterRow> ROWS = {
    {"NFO|NIFTY|FUT|2031-03-27|", "NIFTY31MARFUT", "35001", "35001", 75, std::nullopt, 1800}, CE_ROW};

// The parts of `data` between lines "--".
std::vector<std::string_view> parts_of(std::string_view data) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = data.find("\n--\n");
    parts.push_back(data.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    data.remove_prefix(cut + 4);
  }
}

// A reply part: up to its first empty line, a status line and header
// lines ("name: value"), then the body; without an empty line, all of it
// is a body answered with 200.
Response scripted_reply(std::string_view part) {
  const std::size_t blank = part.find("\n\n");
  if (blank == std::string_view::npos) return reply_of(part);
  Response r = reply_of(part.substr(blank + 2));
  std::string_view head = part.substr(0, blank);
  const std::size_t end = head.find('\n');
  const std::string status(head.substr(0, end));
  r.status = std::atoi(status.c_str());
  head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
  while (!head.empty()) {
    const std::size_t stop = head.find('\n');
    const std::string_view line = head.substr(0, stop);
    head = stop == std::string_view::npos ? std::string_view() : head.substr(stop + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(to_lower(trim(std::string(line.substr(0, colon)))),
                           trim(std::string(line.substr(colon + 1))));
  }
  return r;
}

// The driver the first line names; another line picks one by its hash, so
// that every input reaches some driver.
const brokers::BrokerDriver& driver_named(const std::string& line) {
  const brokers::DriverMap& all = all_drivers();
  if (const brokers::BrokerDriver* named = all.find(line)) return *named;
  auto it = all.begin();
  std::advance(it, static_cast<long>(std::hash<std::string>{}(line) % all.size()));
  return *it->second;
}

// A map's members as texts (a value that is no text as its JSON).
brokers::TextMap texts_of(const Json& map) {
  brokers::TextMap out;
  if (!map.is_object()) return out;
  for (const auto& [k, v] : map.items()) out.set(k, v.is_string() ? v.get<std::string>() : dumps(v));
  return out;
}

// One account's calls in the order the executor makes them: the login, and
// with the session it gives, an order placed, modified and cancelled. Each
// call may be refused in the driver's own words; the next goes on.
boost::asio::awaitable<void> flow(const brokers::BrokerDriver& d, brokers::Account acct, Json params,
                                  brokers::Send send) {
  try {
    auto logging_in = d.login(acct, std::move(params), send);
    const brokers::TextMap session = co_await std::move(logging_in);
    for (const auto& [k, v] : session) acct.creds.set(k, v);
  } catch (const std::exception&) {
  }
  const Order order{"ref-1", CE, Side::buy, 75, Decimal("101.05"), "NRML", "FUZZ1"};
  std::string id = "1";
  try {
    auto placing = d.fetch_place(acct, order, CE_ROW, send);
    const OrderAck ack = co_await std::move(placing);
    if (ack.broker_order_id) id = *ack.broker_order_id;
  } catch (const std::exception&) {
  }
  try {
    auto modifying = d.fetch_modify(acct, id, order, CE_ROW, 150, Decimal("99.5"), send);
    (void)co_await std::move(modifying);
  } catch (const std::exception&) {
  }
  try {
    auto cancelling = d.fetch_cancel(acct, id, order, CE_ROW, send);
    (void)co_await std::move(cancelling);
  } catch (const std::exception&) {
  }
}

}  // namespace

void broker_flows(std::string_view data) {
  // The first line names the driver, the first part after it is the
  // account ({"creds": {...}, "params": {...}}, the login's values), and
  // each part after that answers one call, in order; a call past the last
  // fails as a connection that broke would.
  const std::size_t cut = data.find('\n');
  const brokers::BrokerDriver& d = driver_named(std::string(data.substr(0, cut)));
  const std::vector<std::string_view> parts =
      parts_of(cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1));
  const Json account = loads_or_discarded(parts.front());
  const Json params = account.is_object() && account.contains("params") && account["params"].is_object()
                          ? account["params"]
                          : Json::object();
  std::vector<Response> replies;
  for (std::size_t i = 1; i < parts.size(); ++i) replies.push_back(scripted_reply(parts[i]));
  std::size_t next = 0;
  const brokers::Send send = [&replies, &next](Request) -> boost::asio::awaitable<Response> {
    if (next >= replies.size()) throw std::runtime_error("the connection broke");
    co_return replies[next++];
  };
  brokers::Account acct{"F1", d.name, "FUZZ1", texts_of(account.is_object() ? account.value("creds", Json()) : Json()),
                        "203.0.113.7", ""};
  run_alone(flow(d, std::move(acct), params, send));
}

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
  for (const auto& [name, driver] : all_drivers()) {
    refused_quietly([&] { (void)driver->parse_margin(r); });
    refused_quietly([&] { (void)driver->parse_profile(r); });
    refused_quietly([&] { (void)driver->parse_quote(r, ROWS); });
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
