#include "executor/brokers/kit/address.h"

#include <algorithm>
#include <stdexcept>

#include "executor/core/text.h"

namespace executor::brokers::kit {

namespace {
constexpr std::string_view HTTPS = "https://";
constexpr std::string_view WSS = "wss://";

std::string_view scheme_of(AddressKind kind) { return kind == AddressKind::stream ? WSS : HTTPS; }

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && iequals(url.substr(0, scheme.size()), scheme);
}

// The host of an address's authority: a bracketed IPv6 literal whole, else
// up to the port.
std::string_view host_of(std::string_view authority) {
  if (authority.empty()) return authority;
  return authority.substr(0, authority.front() == '[' ? authority.find(']') + 1 : authority.find(':'));
}

std::string too_long(std::string_view subject) {
  return std::string(subject) + " is too long: an address holds at most " + std::to_string(ADDRESS_MAX) +
         " characters, and its host at most " + std::to_string(HOST_MAX);
}
}  // namespace

AddressKind Address::kind() const { return has_scheme(published, WSS) ? AddressKind::stream : AddressKind::rest; }

const std::array<AddressSetting, 16> ADDRESS_SETTINGS = {{
    {"api_url", AddressKind::rest},
    {"auth_url", AddressKind::rest},
    {"data_url", AddressKind::rest},
    {"funds_url", AddressKind::rest},
    {"login", AddressKind::rest},
    {"login_page", AddressKind::rest},
    {"login_url", AddressKind::rest},
    {"mint_url", AddressKind::rest},
    {"order_url", AddressKind::rest},
    {"portal_url", AddressKind::rest},
    {"profile_url", AddressKind::rest},
    {"stream_token_url", AddressKind::rest},
    {"token_url", AddressKind::rest},
    {"trade_url", AddressKind::rest},
    {"trading_url", AddressKind::rest},
    {"stream_url", AddressKind::stream},
}};

std::optional<AddressKind> address_setting(std::string_view name) {
  const auto* it = std::find_if(ADDRESS_SETTINGS.begin(), ADDRESS_SETTINGS.end(),
                                [&](const AddressSetting& s) { return s.setting == name; });
  if (it == ADDRESS_SETTINGS.end()) return std::nullopt;
  return it->kind;
}

bool https_or_wss(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {HTTPS, WSS})
    if (has_scheme(url, scheme)) rest = url.substr(scheme.size());
  if (rest.empty()) return false;
  // The HTTP client takes no address beyond ASCII, and a look-alike letter
  // in a host is how a wrong host passes for the broker's.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || static_cast<unsigned char>(c) >= 0x7f) return false;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = host_of(authority);
  return !host.empty() && host != "[]" && host.front() != ':' && !beyond_lengths(url);
}

bool beyond_lengths(std::string_view url) {
  if (url.size() > ADDRESS_MAX) return true;
  const std::size_t start = url.find("://");
  const std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  return host_of(rest.substr(0, rest.find_first_of("/?#"))).size() > HOST_MAX;
}

bool address_of_kind(std::string_view url, AddressKind kind) {
  return has_scheme(url, scheme_of(kind)) && https_or_wss(url);
}

std::string address_rule(std::string_view broker, std::string_view setting, AddressKind kind,
                         std::string_view refused) {
  const std::string subject = "the brokers." + std::string(broker) + "." + std::string(setting) + " setting";
  if (beyond_lengths(refused)) return too_long(subject);
  return subject + " must be " +
         (kind == AddressKind::stream ? "a wss" : "an https") +
         " address with a host, in ASCII letters (a host in other letters in its xn-- form)";
}

std::string address_value(std::string_view set) {
  std::string s = trim(set);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> typed_address(std::string_view typed) {
  std::string url = address_value(typed);
  if (!url.empty() && url.find("://") == std::string::npos) url = std::string(HTTPS) + url;
  if (!address_of_kind(url, AddressKind::rest)) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(HTTPS.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t close = authority.front() == '[' ? authority.find(']') : 0;
  const std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
  }
  return url;
}

std::string typed_address_rule(std::string_view label, std::string_view refused) {
  if (beyond_lengths(refused)) return too_long("the " + std::string(label));
  return "the " + std::string(label) +
         " must be an https address with a host, in ASCII letters (a host in other letters in its xn-- form), with "
         "no user name in it";
}

std::string address(const Account& acct, std::string_view label, const Address& a) {
  const std::string set = address_value(acct.settings.get(a.setting));
  if (set.empty()) return std::string(a.published);
  if (!address_of_kind(set, a.kind()))
    throw BrokerError(std::string(label) + ": " + address_rule(acct.broker, a.setting, a.kind(), set));
  return set;
}

std::string unconfirmed_step(std::string_view label, std::string_view broker,
                             std::initializer_list<std::string_view> settings) {
  std::string names;
  for (std::string_view s : settings)
    names += (names.empty() ? "" : ", ") + std::string("brokers.") + std::string(broker) + "." + std::string(s);
  const std::string who(label);
  return who + " publishes no address for this API, so the built-in one is unconfirmed: if calls cannot connect, ask " +
         who + " for the current address and have an admin set it in the settings (" + names + ").";
}

std::string under(const Account& acct, std::string_view label, const Address& a, std::string_view url) {
  if (!url.starts_with(a.published)) return std::string(url);
  return address(acct, label, a) + std::string(url.substr(a.published.size()));
}

void check_brokers_section(const Json& section) {
  if (section.is_null()) return;
  if (!section.is_object()) throw std::invalid_argument("The brokers setting must be a map of broker names to maps.");
  for (const auto& [broker, values] : section.items()) {
    const std::string name = "brokers." + broker;
    if (values.is_null()) continue;
    if (!values.is_object()) throw std::invalid_argument("The " + name + " setting must be a map.");
    for (const auto& [k, v] : values.items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) throw std::invalid_argument("The " + name + "." + k + " setting must be text.");
      const std::optional<AddressKind> kind = address_setting(k);
      const std::string set = address_value(v.get<std::string>());
      if (!kind || set.empty() || address_of_kind(set, *kind)) continue;
      std::string rule = address_rule(broker, k, *kind, set);
      rule[0] = 'T';
      throw std::invalid_argument(rule + ".");
    }
  }
}

}  // namespace executor::brokers::kit
