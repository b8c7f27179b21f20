// A signal's result and its reason in words: as it is now, for today's
// signals, and as past, for a signal read after its moment.

import { fmtClock, istDay, shortDay, words } from "./formats.js";
import { state } from "./page.js";

// A refusal's reason in words; the code stays in the journals.
const REASONS = {
  outside_window: "Outside the trading window: live orders go out on trading days from 09:15, entries until 15 minutes before the close and exits until the close.",
  exchange_not_supported: "Only NSE F&O (NFO) contracts are traded for now.",
  expired: "The signal had expired before it was decided (entries are taken for 45 seconds).",
  kill_switch_on: "The kill switch is on: new entries are refused.",
  money_limit_hit: "Today's money limit of the strategy is hit: new entries are refused.",
  not_logged_in: "The account is not logged in: log in to it on the Accounts page.",
  standby: "This executor is the standby of a pair: the primary trades.",
  standby_executor: "This account trades on the other executor of the pair.",
  not_added: "The strategy is new and not added yet: add it on the Strategies page.",
  ignored: "The strategy is set to be ignored.",
  strategy_off: "The strategy's trading is off: switch it on on the Strategies page.",
  no_accounts: "No account is mapped to the strategy: map one on the Strategies page.",
  nothing_to_do: "There was nothing to trade for any account.",
  book_matches_target: "The position already matches the signal: nothing to trade.",
  difference_not_in_legs: "The position differs from the signal's target, and the signal's legs don't cover the difference.",
  above_freeze_qty: "An order is above the exchange's freeze quantity and splitting is off.",
  account_missing: "A mapped account no longer exists.",
  account_off: "The account is switched off.",
  client_mismatch: "The signal came for another Zentrovia client than the one set up here.",
  no_id: "The signal had no id.",
  no_expiry: "The signal had no expiry time.",
  older_than_applied: "The signal is older than one already applied for this strategy.",
  id_seen: "This signal had already been received.",
  trade_id_opened: "This trade had already been opened.",
  version: "The signal's format version is not supported.",
  kind: "The signal's kind is not supported.",
  broker_rejected: "The broker rejected the order.",
  not_sent: "None of its orders went out: each order's message says why.",
};
// The same reasons told as past, for a signal shown after its moment (a
// strategy's last signal, read hours or days later): "the kill switch was
// on", never "is on" while it may be off by now.
const PAST_REASONS = {
  outside_window: "it came outside the trading window",
  exchange_not_supported: "its contract was not an NSE F&O (NFO) one, the only ones traded",
  expired: "the signal had expired before it was decided",
  missed: "the exit signal had expired before it was decided",
  kill_switch_on: "the kill switch was on",
  money_limit_hit: "the strategy's money limit for that day was hit",
  not_logged_in: "the account was not logged in",
  standby: "this executor was the standby of its pair",
  standby_executor: "the account traded on the other executor of the pair",
  not_added: "the strategy was new and not added yet",
  ignored: "the strategy was set to be ignored",
  strategy_off: "the strategy's trading was off",
  no_accounts: "no account was mapped to the strategy",
  nothing_to_do: "there was nothing to trade for any account",
  book_matches_target: "the position already matched the signal",
  difference_not_in_legs: "the position differed from the signal's target, and the signal's legs didn't cover the difference",
  above_freeze_qty: "an order was above the exchange's freeze quantity and splitting was off",
  account_missing: "a mapped account no longer existed",
  account_off: "the account was switched off",
  client_mismatch: "the signal came for another Zentrovia client than the one set up here",
  no_id: "the signal had no id",
  no_expiry: "the signal had no expiry time",
  older_than_applied: "the signal was older than one already applied for this strategy",
  id_seen: "this signal had already been received",
  trade_id_opened: "this trade had already been opened",
  version: "the signal's format version was not supported",
  kind: "the signal's kind was not supported",
  broker_rejected: "the broker rejected the order",
  not_sent: "none of its orders went out",
  risk_limit: "a risk limit of the strategy or the account was reached",
  too_many_errors: "too many of that day's orders had failed",
  exit_failed_today: "an exit of that underlying had failed that day",
  bad_alert: "the signal could not be read",
  bad_signature: "the signal's signature did not match",
  error: "the executor could not decide it",
};
// How the past sentence begins, by the signal's result; others by the result's words.
const PAST_RESULTS = { duplicate: "Not traded", unsupported: "Not traded", bad_alert: "Not read", error: "Failed" };

// A signal's result and reason as past, with its time ("Refused at 09:20:
// the kill switch was on."), the day named when it was not today's. `text`
// is the executor's own sentence for it, said as written.
export function pastReasonText(result, reason, at, text) {
  const clock = fmtClock(at);
  const today = istDay(at) === istDay(state ? state.now : Date.now());
  const when = clock ? (today ? ` at ${clock}` : ` on ${shortDay(istDay(at))} at ${clock}`) : "";
  const w = words(result || "refused");
  const head = PAST_RESULTS[result] || w[0].toUpperCase() + w.slice(1);
  const why = text || PAST_REASONS[reason] || words(reason);
  return `${head}${when}: ${why}${/[.!?]$/.test(why) ? "" : "."}`;
}

// The sentence of a result's reason; `text` the executor's own sentence for
// it when it wrote one (a contract whose own trading had ended). Today's signals, the dashboard's last signals,
// the activity and the test form all say a reason with this one function.
export function reasonText(reason, text) {
  if (!reason) return "";
  if (text) return text;
  // After the close an exit lives as long as an entry, and each account's
  // window judges it: a missed exit aged before it was decided.
  if (reason === "missed") return "The exit signal had expired before it was decided.";
  if (REASONS[reason]) return REASONS[reason];
  const w = words(reason);
  return w[0].toUpperCase() + w.slice(1) + (/[.!?]$/.test(w) ? "" : ".");
}
