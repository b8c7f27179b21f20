// Masters that list derivatives only, for brokers that take no instrument
// they do not list: the instrument key a master row is filed under, and the
// lookup that refuses what is not in the day's master instead of making a
// row up from the alert's exchange token.
#pragma once
#include <string>
#include <string_view>

#include "executor/brokers/base.h"
#include "executor/brokers/kit/master.h"

namespace executor::brokers::kit {

// Writes "exch|underlying|type|expiry|strike" into `out` (its storage
// reused: masters file hundreds of thousands of rows).
void master_key(std::string& out, std::string_view exch, std::string_view underlying, std::string_view type,
                std::string_view expiry, std::string_view strike);

// The row of `inst` in `master`. An exchange the broker does not take
// (`exchange_known` false) fails first with "<label>: exchange <exch> is not
// supported"; a missing row with "<inst label> is not in <label>'s symbol
// list today".
// Cells of such masters: a decimal that is a finite number, and a whole
// number cut toward zero (0 for no number).
std::optional<Decimal> finite_cell(std::string_view cell);
std::int64_t whole_cell(std::string_view cell);
// As `whole_cell`, but absent for a cell that is no number (an empty one is
// 0), for masters where a lot size read wrong must stop the file.
std::optional<std::int64_t> checked_whole_cell(std::string_view cell);

MasterRow listed_row(const Instrument& inst, const Master& master, bool exchange_known, std::string_view label);

}  // namespace executor::brokers::kit
