// The shapes every report shares: the split of a large frame into parts, the
// change signature, and the small field rules of the report rows.
#include <algorithm>
#include <cctype>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/reports/reporter.h"

namespace executor::reports {

namespace {

constexpr std::string_view LIST_KEYS[] = {"orders", "trades", "positions"};
constexpr std::string_view INST_FIELDS[] = {"exch", "symbol", "type", "expiry", "strike", "lot_size", "exch_token"};

// The value with the keys of every map in sorted order, so that equal
// contents write equal texts.
Json sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> items;
    items.reserve(v.size());
    for (const auto& item : v.get_ref<const Json::object_t&>()) items.push_back(&item);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(items.size());
    for (auto* item : items) members.Container::emplace_back(item->first, sorted(item->second));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(sorted(item));
    return out;
  }
  return v;
}

// Where a leading title ("Mr.", "smt", "M/S" ...) and the space after it end;
// 0 when the name has none.
std::size_t honorific_end(const std::string& name) {
  static constexpr std::string_view TITLES[] = {"mr", "mrs", "ms", "miss", "m/s", "shri", "smt", "dr"};
  const std::string lower = to_lower(name);
  for (std::string_view title : TITLES) {
    if (lower.compare(0, title.size(), title) != 0) continue;
    std::size_t at = title.size();
    if (at < lower.size() && lower[at] == '.') ++at;
    if (at >= lower.size() || !std::isspace(static_cast<unsigned char>(lower[at]))) continue;
    while (at < lower.size() && std::isspace(static_cast<unsigned char>(lower[at]))) ++at;
    return at;
  }
  return 0;
}

}  // namespace

std::vector<Json> split_frame(const Json& frame) {
  const std::string text = dumps(frame);
  const Json* list = nullptr;
  std::string_view list_key;
  for (std::string_view key : LIST_KEYS) {
    const Json* v = reader::member(frame, key);
    if (v && v->is_array()) {
      list = v;
      list_key = key;
      break;
    }
  }
  if (text.size() <= MAX_FRAME || !list || list->size() < 2) return {frame};
  const std::size_t rows = list->size();
  const double share = static_cast<double>(rows * MAX_FRAME) * 0.9 / static_cast<double>(text.size());
  const std::size_t n = std::max<std::size_t>(1, static_cast<std::size_t>(share));
  const std::string snap_id = sha256_hex(text).substr(0, 12);
  const std::size_t parts = (rows + n - 1) / n;
  std::vector<Json> out;
  out.reserve(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    Json part(Json::value_t::object);
    for (const auto& [key, value] : frame.items()) {
      if (key != list_key) {
        part[key] = value;
        continue;
      }
      Json chunk = Json::array();
      for (std::size_t j = i * n; j < std::min(rows, (i + 1) * n); ++j) chunk.push_back((*list)[j]);
      part[key] = std::move(chunk);
    }
    part["snap_id"] = snap_id;
    part["part"] = static_cast<std::int64_t>(i + 1);
    part["parts"] = static_cast<std::int64_t>(parts);
    out.push_back(std::move(part));
  }
  return out;
}

std::string _sig(const Json& value) { return sha256_hex(dumps(sorted(value))); }

Json _inst(const Json& d) {
  Json out = Json::object();
  if (!d.is_object()) return out;
  for (std::string_view key : INST_FIELDS) {
    const Json* v = reader::member(d, key);
    if (!reader::blank(v)) out[std::string(key)] = *v;
  }
  return out;
}

Json _money(const Json& v) {
  if (reader::blank(v) || v.is_boolean()) return nullptr;
  auto d = dec(v);
  if (!d || !d->is_finite()) return nullptr;
  return dec_str(*d);
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

std::string nice_name(std::string_view v) {
  std::string name(v);
  std::replace(name.begin(), name.end(), '_', ' ');
  // White space collapsed, then the title at the start taken off.
  std::string collapsed = collapse_spaces(name);
  collapsed = collapsed.substr(honorific_end(collapsed));
  const bool upper = collapsed == to_upper(collapsed);
  const bool lower = collapsed == to_lower(collapsed);
  if (collapsed.empty() || (!upper && !lower)) return collapsed;
  std::string out;
  std::size_t i = 0;
  while (i <= collapsed.size()) {
    std::size_t j = collapsed.find(' ', i);
    if (j == std::string::npos) j = collapsed.size();
    std::string word = collapsed.substr(i, j - i);
    // "A." is an initial; "R.K." is read as a word, so it comes out "R.k.".
    if (word.size() <= 2 && !word.empty() && word.back() == '.') {
      word = to_upper(word);
    } else {
      word = to_lower(word);
      if (!word.empty()) word[0] = to_upper(word[0]);
    }
    if (!out.empty()) out += ' ';
    out += word;
    i = j + 1;
  }
  for (std::size_t k = 1; k < out.size(); ++k)
    if (out[k - 1] == '\'' || out[k - 1] == '-') out[k] = to_upper(out[k]);
  return out;
}

std::string _broker_status(BrokerStatus status, std::int64_t filled, std::int64_t qty) {
  switch (status) {
    case BrokerStatus::complete:
    case BrokerStatus::cancelled:
    case BrokerStatus::rejected:
      return std::string(text(status));
    default:
      return filled > 0 && filled < qty ? "partial" : "open";
  }
}

std::string _local_status(const std::string& status, std::int64_t filled, std::int64_t qty) {
  if (status == "complete" || status == "cancelled" || status == "rejected" || status == "failed" ||
      status == "trigger_pending")
    return status;
  return filled > 0 && filled < qty ? "partial" : "open";
}

bool _simulated(const std::string& broker_order_id, const std::string& account_broker) {
  if (account_broker == "paper") return true;
  if (broker_order_id.size() != 15 || broker_order_id[0] != 'P') return false;
  return std::all_of(broker_order_id.begin() + 1, broker_order_id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Json stored_map(const Json& text, std::string_view what) {
  if (text.is_object()) return text;
  if (!text.is_string() || text.get_ref<const std::string&>().empty()) return Json::object();
  try {
    Json v = loads(text.get_ref<const std::string&>());
    if (v.is_object()) return v;
  } catch (const JsonError&) {
  }
  log::get("executor.reports")->info("reports: stored {} is not a JSON map; read as {{}}", what);
  return Json::object();
}

}  // namespace executor::reports
