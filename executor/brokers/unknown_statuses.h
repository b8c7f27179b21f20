// The order status words brokers answered that none of this executor's
// tables holds. An order in such a state is kept as working; the trader is
// told once per broker and word, so a state a broker starts using is seen
// the first day without a notice on every book read.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace executor::brokers {

struct UnknownStatus {
  std::string broker, word;
  bool operator==(const UnknownStatus&) const = default;
};

// Notes `word` (trimmed) as answered by `broker`: true the first time the
// pair is seen (in any case), when it is kept for `take_unknown_statuses` (the caller logs
// it then). Bounded against a broker with a new word in every row: past 512
// pairs nothing more is noted.
bool note_unknown_status(std::string_view broker, std::string_view word);

// The pairs noted since the last call, first noted first.
std::vector<UnknownStatus> take_unknown_statuses();

// What the trader is told of one pair.
std::string unknown_status_notice(const UnknownStatus& u);

}  // namespace executor::brokers
