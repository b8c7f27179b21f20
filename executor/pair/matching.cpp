// Which local account each of the other executor's accounts is, and the
// operations built on it: adopting the other executor's references on the
// standby and creating the accounts this executor lacks.
#include <algorithm>

#include "executor/accounts/account_changes.h"
#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/ledger/day_state.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/pair/rewrite.h"
#include "executor/store/store.h"

namespace executor {

namespace {

bool old_ref_form(std::string_view r) {
  if (r.size() < 8 || r.substr(0, 4) != "acc_") return false;
  return std::all_of(r.begin() + 4, r.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

bool new_ref_form(std::string_view r) {
  return r.size() >= 4 && r.size() <= 40 && std::all_of(r.begin(), r.end(), pair_refs::ref_char);
}

// The other executor's account entries; a state that lists them in another
// shape is refused rather than read as having none.
const Json& entries_of(const Json& st) {
  const Json& list = reader::member_or_null(st, "accounts");
  if (list.is_null()) return list;
  if (!list.is_array()) throw PairError("the other executor's state lists its accounts in a form this executor can't read");
  for (const Json& e : list)
    if (!e.is_object()) throw PairError("an account of the other executor's state is not a map");
  return list;
}

bool local_ref(AccountRows& rows, const std::string& ref) { return rows.exists(ref); }

}  // namespace

Pair::AccountMap Pair::account_map(const Json& st) {
  const Json& theirs = entries_of(st);
  const std::vector<AccountRow> local = accounts.rows.rows();
  AccountMap m;
  if (theirs.is_null()) return m;
  for (const Json& e : theirs) {
    const std::string broker = reader::text_at(e, "broker");
    const std::string label = reader::text_at(e, "label");
    const std::string code = to_upper(reader::text_at(e, "client_code"));
    const AccountRow* hit = nullptr;
    for (const AccountRow& r : local) {
      if (r.broker != broker) continue;
      const bool same = broker == "paper" ? r.label == label : !code.empty() && to_upper(r.client_code) == code;
      if (same) {
        hit = &r;
        break;
      }
    }
    if (hit)
      m.refs.emplace_back(reader::text_at(e, "ref"), hit->account_ref);
    else
      m.unmatched.push_back(e);
  }
  return m;
}

void Pair::adopt_counted(const Json& st, int& n) {
  for (const auto& [theirs, mine] : account_map(st).refs) {
    if (theirs == mine || local_ref(accounts.rows, theirs)) continue;
    rename_ref(mine, theirs);
    ++n;
  }
}

int Pair::adopt_refs(const Json& st) {
  int n = 0;
  adopt_counted(st, n);
  return n;
}

void Pair::rename_ref(const std::string& old_ref, const std::string& new_ref) {
  if (!old_ref_form(old_ref) || !new_ref_form(new_ref))
    throw PairError("won't rename account reference '" + old_ref + "' to '" + new_ref + "'");
  // Checked before the transaction for a sentence the user can act on; the
  // accounts key would refuse the rename all the same.
  if (local_ref(accounts.rows, new_ref))
    throw PairError("won't rename account reference '" + old_ref + "' to '" + new_ref +
                    "': another account here already has it");
  const pair_refs::Rewrite rw({{old_ref, new_ref}});
  const auto apply = [&rw](std::string_view text, std::string& out) { return rw.apply(text, out); };
  // The account rows rename in their own table; one transaction holds both.
  store.transaction([&] {
    DayState(store).rewrite_everywhere(old_ref, apply, {std::string(ACCOUNTS_TABLE)});
    accounts.rows.rewrite_texts(old_ref, apply);
  });
  store.audit("pair", "account_ref_adopted", object_of("from", old_ref, "to", new_ref));
}

std::vector<std::string> Pair::add_missing() {
  Json in = PairKept(store).state_in();
  const std::string blob = reader::text_at(in, "blob");
  if (blob.empty()) throw PairError("No state from the other executor yet");
  const Json st = open_state(blob, reader::text_at(cfg(), "id"), secret());
  check_state(st);
  std::vector<std::string> made;
  for (const Json& e : account_map(st).unmatched) {
    const std::string ref = reader::text_at(e, "ref");
    // Saving under a reference a local row holds would overwrite that row.
    if (ref.empty() || local_ref(accounts.rows, ref)) continue;
    const std::string broker = reader::text_at(e, "broker");
    const Json* mult = reader::member(e, "multiplier");
    const bool no_mult = reader::blank(mult) || (mult->is_number() && mult->get<double>() == 0);
    accounts.changes.save(object_of("account_ref", ref, "broker", broker, "label", reader::text_at(e, "label"),
                                    "client_code", reader::text_at(e, "client_code"), "multiplier",
                                    no_mult ? Json(1) : *mult, "draft", broker == "paper" ? 0 : 1));
    made.push_back(ref);
  }
  if (!made.empty()) {
    in["summary"] = summary(st);
    PairKept(store).set_state_in(in);
  }
  return made;
}

}  // namespace executor
