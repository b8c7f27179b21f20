// The Strategies view: each strategy's state, accounts and entries, its
// edit form, plans waiting for confirmation and adopting a broker's position.

import { $, badge, el, fillTable, td } from "./dom.js";
import { fmtTime, parseInst, words } from "./formats.js";
import { api, enc } from "./api.js";
import { besideField, button, onSubmit, resultFor, say } from "./feedback.js";
import { accountLabel, refresh, showFeatures, state, strategyName } from "./page.js";
import { closeAnswer } from "./book.js";

const ADDED = { 0: "new", 1: "added", 2: "ignored" };

function mappedAccounts(r) {
  return ((r.settings && r.settings.accounts) || []).map((m) => `${accountLabel(m.account_ref)} ×${m.multiplier ?? 1}`).join(", ");
}

export function load() {
  showFeatures();
  fillTable($("#s-table"), state.strategies, (r) => {
    const actions = el("td", { class: "actions-cell" },
      button("Edit", async () => editStrategy(r.id), { act: "edit" }),
      button(r.kill ? "Allow entries" : "Stop entries", async () => {
        await api("POST", "/api/kill", { scope: "strategy", id: r.id, on: !r.kill });
        await refresh();
        return r.kill ? "Entries allowed" : "Entries stopped";
      }, { act: "kill" }),
      button("Close positions", async () => {
        if (!confirm(`Close every position of ${r.name || r.id}?`)) return "";
        const data = await api("POST", `/api/strategies/${enc(r.id)}/close`, {});
        return closeAnswer(data);
      }, { act: "close" }),
      button("Delete", async () => {
        if (!confirm(`Delete ${r.name || r.id}?`)) return "";
        await api("DELETE", `/api/strategies/${enc(r.id)}`);
        await refresh();
        return "Deleted";
      }, { act: "delete" }));
    return el("tr", { data: { strategy: r.id } },
      td(el("span", {}, el("strong", {}, r.name || r.id), el("br"), el("small", { class: "muted" }, r.id)), "name"),
      td(`${r.source || ""}${r.owner ? " · " + r.owner : ""}`),
      td(el("span", {}, badge(ADDED[r.added] || "added", r.added === 1 || r.added === undefined ? "info" : ""), " ",
        r.enabled ? badge("trading", "ok") : badge("off", ""))),
      td(mappedAccounts(r) || el("span", { class: "muted" }, "none")),
      td(r.kill ? badge("stopped", "bad") : badge("allowed", "ok")), actions);
  }, JSON.stringify([state.strategies, state.accounts.map((a) => a.label)]));

  fillTable($("#s-confirm"), state.pending_confirm || [], (p) => {
    const plan = parseInst(p.plan);
    const legs = (plan.orders || plan.legs || []).map((o) => `${o.side || ""} ${o.qty ?? ""} ${o.inst_label || (o.inst && o.inst.symbol) || ""}`.trim());
    return el("tr", {}, td(p.alert_id), td(fmtTime(p.expires_at), "time"),
      td(`${strategyName(plan.strategy)} on ${accountLabel(plan.account)}${legs.length ? ": " + legs.join("; ") : ""}`),
      el("td", { class: "actions-cell" },
        button("Place", async () => `Plan ${words((await api("POST", "/api/confirm", { key: p.alert_id, accept: true })).result)}`),
        button("Drop", async () => `Plan ${words((await api("POST", "/api/confirm", { key: p.alert_id, accept: false })).result)}`)));
  });
}

function editStrategy(id) {
  const r = state.strategies.find((s) => s.id === id);
  if (!r) return;
  const form = $("#s-edit");
  form.hidden = false;
  $(".s-name", form).textContent = r.name || r.id;
  form.elements.sid.value = r.id;
  form.elements.name.value = r.name || "";
  form.elements.added.value = String(r.added ?? 1);
  form.elements.enabled.checked = !!r.enabled;
  const mapped = new Map(((r.settings && r.settings.accounts) || []).map((m) => [m.account_ref, m.multiplier ?? 1]));
  $("#s-accounts").replaceChildren(...state.accounts.map((a) => {
    const id = `pick-${a.account_ref}`;
    return el("div", { class: "pick" },
      el("input", { type: "checkbox", id, name: "acc:" + a.account_ref, checked: mapped.has(a.account_ref) }),
      el("label", { for: id, class: "check" }, a.label || a.account_ref),
      el("input", { type: "text", inputmode: "decimal", name: "mult:" + a.account_ref, value: String(mapped.get(a.account_ref) ?? 1),
        "aria-label": `Multiplier for ${a.label || a.account_ref}` }));
  }));
  say(resultFor(form.querySelector("button")), "");
  form.scrollIntoView({ block: "nearest" });
  form.elements.name.focus();
}

$("#s-cancel").addEventListener("click", () => { $("#s-edit").hidden = true; });

// A multiplier as typed, for the server's one rule to judge: a plain number
// goes as that number, anything else as its text, so that the refusal is
// the rule's own sentence (an empty field is 1).
function typedMultiplier(text) {
  const t = String(text || "").trim();
  return !t ? 1 : /^[+-]?\d+(\.\d+)?$/.test(t) ? Number(t) : t;
}

onSubmit("#s-edit", async (f, form) => {
  const accounts = [];
  for (const a of state.accounts) {
    if (!f["acc:" + a.account_ref]) continue;
    accounts.push({ account_ref: a.account_ref, multiplier: typedMultiplier(f["mult:" + a.account_ref]) });
  }
  const body = { name: f.name.trim(), added: Number(f.added), enabled: f.enabled ? 1 : 0, settings: { accounts } };
  try {
    await api("POST", `/api/strategies/${enc(f.sid)}`, body);
  } catch (e) {
    throw besideField(form, e, (d) => (d.account_ref ? `mult:${d.account_ref}` : ""));
  }
  await refresh();
  return "Strategy saved";
});

onSubmit("#adopt", async (f) => {
  const inst = { exch: f.exch.trim(), symbol: f.symbol.trim(), type: f.type, lot_size: f.lot_size.trim() };
  if (f.expiry) inst.expiry = f.expiry;
  if (f.strike.trim()) inst.strike = f.strike.trim();
  const body = { strategy: f.strategy, account_ref: f.account_ref, inst, qty: f.qty.trim() };
  if (f.avg_price.trim()) body.avg_price = f.avg_price.trim();
  await api("POST", "/api/adopt", body);
  await refresh();
  return "Position adopted";
});
