/*
 * Signs a request by a chain of hashes: the request is flattened into one canonical text, the hash
 * of that text goes into a string to sign, and a key derived from the secret signs that string. A
 * single time stamp feeds the date header, the credential scope and the key derivation, so the
 * three agree. The header list is built first, since the canonical text, the list of signed names
 * and the returned headers are all drawn from it.
 */
#include "executor/cloud/sigv4.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "executor/core/signing.h"
#include "executor/core/text.h"

namespace executor::cloud {
namespace {

// "%Y%m%dT%H%M%SZ" of the moment as given.
std::string amz_date(SysTime now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char out[64];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

// A later entry of the same name replaces the value and keeps the place.
void set(Headers& set, std::string name, std::string value) {
  for (auto& [n, v] : set)
    if (n == name) {
      v = std::move(value);
      return;
    }
  set.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::string _hmac(std::string_view key, std::string_view msg) { return hmac_sha256(key, msg); }

Headers sign_v4(std::string_view method, std::string_view host, std::string_view path, std::string_view query,
                std::string_view body, const Headers& headers, std::string_view region, std::string_view service,
                std::string_view key_id, std::string_view secret, SysTime now, std::string_view token) {
  const std::string stamp = amz_date(now);
  const std::string date = stamp.substr(0, 8);
  Headers all;
  // Names are lower-cased before set(), which compares them byte for byte, so "Host" and "host"
  // become one entry. The entries set after this loop replace what the caller gave under those
  // names.
  for (const auto& [name, value] : headers) set(all, to_lower(name), trim(value));
  set(all, "host", std::string(host));
  set(all, "x-amz-date", stamp);
  if (!token.empty()) set(all, "x-amz-security-token", std::string(token));

  // Pointers are sorted rather than the headers, so the returned list keeps its order. They stay
  // valid because `all` does not change until the signature is made.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& h : all) sorted.push_back(&h);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string canonical_headers, signed_names;
  for (const auto* h : sorted) {
    canonical_headers += h->first + ":" + h->second + "\n";
    if (!signed_names.empty()) signed_names += ';';
    signed_names += h->first;
  }
  // The header block already ends in a newline, so the one added after it makes the blank line the
  // format requires.
  const std::string canonical_request = std::string(method) + "\n" + std::string(path.empty() ? "/" : path) + "\n" +
                                        std::string(query) + "\n" + canonical_headers + "\n" + signed_names + "\n" +
                                        sha256_hex(body);
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each raw digest is the key of the next step; only the final signature becomes hex.
  std::string key = _hmac("AWS4" + std::string(secret), date);
  key = _hmac(key, region);
  key = _hmac(key, service);
  key = _hmac(key, "aws4_request");
  const std::string signature = to_hex(_hmac(key, to_sign));

  Headers out;
  // This moves the entries out of `all`, so `sorted` must not be read from here on.
  for (auto& h : all)
    if (h.first != "host") out.push_back(std::move(h));
  out.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(key_id) + "/" + scope +
                                        ", SignedHeaders=" + signed_names + ", Signature=" + signature);
  return out;
}

}  // namespace executor::cloud
