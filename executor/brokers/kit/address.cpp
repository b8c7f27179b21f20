#include "executor/brokers/kit/address.h"

#include "executor/core/text.h"

namespace executor::brokers::kit {

bool https_or_wss(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("wss://")})
    if (url.size() > scheme.size() && iequals(url.substr(0, scheme.size()), scheme)) rest = url.substr(scheme.size());
  if (rest.empty()) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == 0x7f) return false;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  const std::string_view host =
      authority.substr(0, authority.front() == '[' ? authority.find(']') + 1 : authority.find(':'));
  return !host.empty() && host != "[]" && host.front() != ':';
}

namespace {
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string address(const Account& acct, std::string_view label, const Address& a) {
  const std::string set = without_trailing_slashes(trim(acct.creds.get(a.setting)));
  if (set.empty()) return std::string(a.published);
  if (!https_or_wss(set))
    throw BrokerError(std::string(label) + ": the brokers." + acct.broker + "." + std::string(a.setting) +
                      " setting must be an https or wss address with a host");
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

}  // namespace executor::brokers::kit
