// The monthly cost of each offered size: server hours, the root disk and one
// public address, from AWS's price list or the built-in estimate, with the
// sizes' CPU and memory figures, kept per region in kv "cloud_prices".
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "executor/cloud/cloud.h"
#include "executor/cloud/kept.h"
#include "executor/core/json_reader.h"
#include "executor/store/store.h"

namespace executor::cloud {
namespace {

struct UnitPrices {
  std::vector<double> hour;  // per size of SIZES, in order
  double gp3_gb_month = 0;
  double ipv4_hour = 0;
};

// Every name in SIZES needs an entry in FALLBACK_PRICES.hour: prices() reads the hourly prices by
// position, and a missing one would shift or shorten the list.
UnitPrices fallback() {
  UnitPrices out;
  for (const Size& s : SIZES)
    for (const auto& [name, price] : FALLBACK_PRICES.hour)
      if (name == s.name) out.hour.push_back(price);
  out.gp3_gb_month = FALLBACK_PRICES.gp3_gb_month;
  out.ipv4_hour = FALLBACK_PRICES.ipv4_hour;
  return out;
}

// The price list has many rows for one instance type; these filters narrow them to plain Linux on
// shared hardware with no paid software.
PriceFilters server_filters(const std::string& size, const std::string& region) {
  return {{"instanceType", size}, {"regionCode", region}, {"operatingSystem", "Linux"},
          {"tenancy", "Shared"},  {"preInstalledSw", "NA"},  {"capacitystatus", "Used"}};
}

// Guards std::stoll, which throws on text that isn't a number; an empty or odd figure leaves the
// built-in one in place.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// AWS's figures for the offered sizes, where it gives them.
struct Spec {
  Json vcpu;
  Json memory_gb;
};

std::vector<Spec> specs_from(const XmlElement& reply) {
  std::vector<Spec> out(SIZES.size());
  // Starts from the built-in figures and overwrites those the answer gives, so an answer without
  // items yields the built-in figures unchanged.
  for (size_t i = 0; i < SIZES.size(); ++i) out[i] = {SIZES[i].vcpu, SIZES[i].memory_gb};
  for (const XmlElement* item : xml_find(reply, "item")) {
    const std::string type = xml_text(*item, "instanceType");
    for (size_t i = 0; i < SIZES.size(); ++i) {
      if (SIZES[i].name != type) continue;
      if (const std::string v = xml_text(*item, "defaultVCpus"); all_digits(v)) out[i].vcpu = std::stoll(v);
      // MiB to GiB with one decimal: 512 becomes 0.5 and 2048 becomes 2.0.
      if (const std::string m = xml_text(*item, "sizeInMiB"); all_digits(m))
        out[i].memory_gb = round_places(static_cast<double>(std::stoll(m)) / 1024, 1);
    }
  }
  return out;
}

}  // namespace

double round_places(double value, int places) {
  // printf converts the exact binary value and breaks exact ties to even.
  char text[64];
  // For example, 2.675 to two places gives 2.67, because its binary value lies just below the tie,
  // and 0.125 gives 0.12.
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return std::strtod(text, nullptr);
}

// Returns the price sheet of the record's region, from the cache when it is fresh enough, else
// built anew and stored. With `force` the cached sheet is passed over.
boost::asio::awaitable<Json> Cloud::prices(bool force) {
  std::string region = reader::text_at(state(), "region");
  if (region.empty()) region = DEFAULT_REGION;
  Json cache = CloudKept(store, vault).prices();
  const Json& entry = reader::object_at(cache, region);
  // Only a sheet with AWS's own prices is served from the cache, for 43200 s, or 12 hours. An
  // estimate is stored as well, but the next call tries AWS again.
  if (!entry.empty() && !force && reader::text_at(entry, "source") == "aws") {
    const Json* ts = reader::member(entry, "ts");
    const double made = ts && ts->is_number() ? ts->get<double>() : 0;
    if (clock() - made < PRICE_TTL_S) co_return entry;
  }
  const Aws client = aws();

  std::string source = "aws", error;
  UnitPrices unit;
  try {
    // The filters are built apart from the co_await: GCC 12 can't keep a
    // braced list inside a coroutine's suspension.
    for (const Size& s : SIZES) {
      const PriceFilters server = server_filters(std::string(s.name), region);
      const auto hourly = co_await client.price("AmazonEC2", server);
      if (!hourly) throw CloudError("No price for " + std::string(s.name) + " in " + region);
      unit.hour.push_back(*hourly);
    }
    const PriceFilters disk_filters = {{"regionCode", region}, {"volumeApiName", "gp3"}, {"productFamily", "Storage"}};
    const auto disk = co_await client.price("AmazonEC2", disk_filters);
    const PriceFilters ip_filters = {{"regionCode", region}, {"group", "VPCPublicIPv4Address"}};
    const auto address = co_await client.price("AmazonVPC", ip_filters);
    if (!disk || !address) throw CloudError("The price list has no disk or IP price for this region");
    unit.gp3_gb_month = *disk;
    unit.ipv4_hour = *address;
  } catch (const CloudError& e) {
    if (dynamic_cast<const CloudUnreachable*>(&e) && unreachable_notice) unreachable_notice(e.what());
    source = "estimate";
    error = e.what();
    // One missing price replaces all of them, even those already read, so a sheet never mixes AWS
    // prices with estimates. This also clears a partly filled hourly list.
    unit = fallback();
  }

  std::vector<Spec> specs;
  AwsParams types;
  for (size_t i = 0; i < SIZES.size(); ++i) types["InstanceType." + std::to_string(i + 1)] = std::string(SIZES[i].name);
  try {
    const XmlElement reply = co_await client.call("ec2", "DescribeInstanceTypes", types);
    specs = specs_from(reply);
  } catch (const CloudError&) {
    // CPU and memory figures fail apart from the prices: the built-in ones step in, and the
    // sheet's source and error stay as they are.
    specs = specs_from(XmlElement{"empty", std::nullopt, {}});
  }

  Json sizes = Json::object();
  Json hour = Json::object();
  for (size_t i = 0; i < SIZES.size(); ++i) {
    const Size& s = SIZES[i];
    // With the built-in prices, t4g.micro costs 0.0056 x 730 = 4.088 for the server, 0.0912 x 8 =
    // 0.7296 for the disk and 0.005 x 730 = 3.65 for the address: 8.4676 dollars in total, shown
    // as 8.47.
    const double server = unit.hour[i] * HOURS_A_MONTH;
    const double disk = unit.gp3_gb_month * DISK_GB;
    const double ip = unit.ipv4_hour * HOURS_A_MONTH;
    const double total = server + disk + ip;
    Json usd = object_of("server", round_places(server, 2), "disk", round_places(disk, 2), "ip", round_places(ip, 2));
    // Rupees are rounded to the nearest ten from the unrounded total: 8.4676 x 95 = 804.42,
    // divided by 10 is 80.44, which rounds to 80 and gives 800.
    const auto inr = static_cast<std::int64_t>(std::nearbyint(total * USD_INR / 10.0)) * 10;
    sizes[std::string(s.name)] = object_of("vcpu", specs[i].vcpu, "memory_gb", specs[i].memory_gb, "note", s.note,
                                           "disk_gb", DISK_GB, "usd", std::move(usd), "usd_month",
                                           round_places(total, 2), "inr_month", inr);
    hour[std::string(s.name)] = unit.hour[i];
  }
  const double now = clock();
  Json sheet = object_of("region", region, "source", source, "error", error, "ts", now, "fetched_at", _now_iso(),
                         "usd_inr", USD_INR, "hours", HOURS_A_MONTH, "sizes", std::move(sizes), "unit",
                         object_of("gp3_gb_month", unit.gp3_gb_month, "ipv4_hour", unit.ipv4_hour, "hour", hour));
  // Only this region's sheet is replaced; the whole map is written back because set_prices stores
  // all regions together.
  cache[region] = sheet;
  CloudKept(store, vault).set_prices(cache);
  co_return sheet;
}

}  // namespace executor::cloud
