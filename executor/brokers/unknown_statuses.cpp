#include "executor/brokers/unknown_statuses.h"

#include <mutex>
#include <set>

#include "executor/core/text.h"

namespace executor::brokers {

namespace {
constexpr std::size_t MOST = 512;

struct Noted {
  std::mutex mu;
  std::set<std::string, std::less<>> seen;
  std::vector<UnknownStatus> waiting;
};

Noted& noted() {
  static Noted n;
  return n;
}
}  // namespace

bool note_unknown_status(std::string_view broker, std::string_view word) {
  UnknownStatus u{std::string(broker), cut_utf8(trim(word), 40)};
  // Tables compare words without case: "PARKED" and "parked" are one word.
  std::string key = to_lower(u.broker + '\n' + u.word);
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  if (n.seen.size() >= MOST || !n.seen.insert(std::move(key)).second) return false;
  n.waiting.push_back(std::move(u));
  return true;
}

std::vector<UnknownStatus> take_unknown_statuses() {
  Noted& n = noted();
  std::lock_guard lock(n.mu);
  return std::exchange(n.waiting, {});
}

std::string unknown_status_notice(const UnknownStatus& u) {
  return u.broker + " answered an order status this executor does not know: '" + u.word +
         "'; the order is kept as working";
}

}  // namespace executor::brokers
