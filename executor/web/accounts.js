// The Accounts view, loaded when it first opens: a card for each account
// (its login, its reads and its trading, each only where its broker and
// state allow), the form that adds or changes an account for the chosen
// broker, and an account's inbound addresses. The broker list it fills
// (login.js's brokerList, through setBrokers) and the login it shares with
// the dashboard are login.js's.

import { $, $$, badge, el, fields, setOptions, td } from "./dom.js";
import { fmtMoney, fmtTime, words } from "./formats.js";
import { api, ApiError, enc } from "./api.js";
import { besideField, button, onSubmit, resultFor, say } from "./feedback.js";
import { accountLabel, auth, refresh, state } from "./page.js";
import { funds, keepFunds } from "./book.js";
import { autoLoginState, brokerList, brokerOf, loginCall, logInNow, loginOutcome, loginState, setBrokers, startLogin }
  from "./login.js";

const cards = new Map();  // ref -> {root, update(a)}

async function loadBrokers() {
  setBrokers(await api("GET", "/api/brokers"));
  setOptions($("#broker-pick"), brokerList.map((b) => [b.name, b.label]), false);
  fillBrokerForm();
  if (!draftRestored) restoreDraft();
  showTarget();
}

// A half-typed form survives a reload, as the test form does (kept in this
// browser until it is saved). No credential is kept, secret or not: the
// broker's keys are typed again.
const DRAFT_KEY = "executor.account-form";
const DRAFT_FIELDS = ["broker", "account_ref", "label", "client_code", "multiplier", "login_method", "callback"];
let draftRestored = false;

function keepDraft() {
  const f = fields($("#account-save"));
  const kept = Object.fromEntries(DRAFT_FIELDS.map((k) => [k, f[k] ?? ""]));
  try { localStorage.setItem(DRAFT_KEY, JSON.stringify(kept)); } catch (e) { /* private mode: not kept */ }
}

function forgetDraft() {
  try { localStorage.removeItem(DRAFT_KEY); } catch (e) { /* private mode: nothing kept */ }
}

// Put back in the order the form builds itself: the broker (its fields and
// methods), the account, then the typed values.
function restoreDraft() {
  draftRestored = true;
  let kept = null;
  try { kept = JSON.parse(localStorage.getItem(DRAFT_KEY) || "null"); } catch (e) { kept = null; }
  if (!kept) return;
  const form = $("#account-save");
  const has = (select, v) => [...select.options].some((o) => o.value === v);
  if (kept.broker && has($("#broker-pick"), kept.broker)) {
    $("#broker-pick").value = kept.broker;
    fillBrokerForm();
  }
  const a = state && state.accounts.find((r) => r.account_ref === kept.account_ref && r.broker === $("#broker-pick").value);
  $("#account-pick").value = a ? a.account_ref : "";
  for (const k of ["label", "client_code", "multiplier"]) if (typeof kept[k] === "string") form.elements[k].value = kept[k];
  if (kept.login_method && has(form.elements.login_method, kept.login_method)) form.elements.login_method.value = kept.login_method;
  if (kept.callback && has(form.elements.callback, kept.callback)) form.elements.callback.value = kept.callback;
  showMethodFields();
  showPostback();
}

for (const kind of ["input", "change"]) {
  $("#account-save").addEventListener(kind, (ev) => { if (!String(ev.target.name || "").startsWith("cred:")) keepDraft(); });
}

// The add-or-change form for the chosen broker: its steps, the addresses
// the steps tell the user to enter at the broker, its login methods and
// only the fields the chosen method uses (besides those every method uses).
function fillBrokerForm() {
  const b = brokerOf($("#broker-pick").value);
  $("#broker-steps").replaceChildren(...((b && b.setup_steps) || []).map((t) => el("li", {}, t)));
  const cb = $("#broker-callback");
  cb.hidden = !(b && b.callback_url);
  if (b && b.callback_url) $("code", cb).textContent = b.callback_local || b.callback_url;
  const methods = $("#account-save [name=login_method]");
  methods.replaceChildren(...((b && b.login_methods) || []).map((m) => new Option(m.label, m.id)));
  $("#login-method-line").hidden = !methods.options.length;
  $("#cred-fields").replaceChildren(...((b && b.cred_fields) || []).map((f) => el("label", { data: { field: f.name } },
    f.label, f.help ? el("small", { class: "hint" }, " " + f.help) : "",
    el("input", { name: "cred:" + f.name, type: f.secret ? "password" : "text", autocomplete: f.secret ? "new-password" : "off" }))));
  $("#callback-line").hidden = !(b && b.callback_local);
  if (b) $("#account-save [name=callback]").value = b.callback_default || "local";
  showMethodFields();
  showPostback();
}

function showMethodFields() {
  const b = brokerOf($("#broker-pick").value);
  const all = (b && b.login_methods) || [];
  const m = all.find((x) => x.id === $("#account-save [name=login_method]").value);
  $("#login-method-help").textContent = m ? m.help || "" : "";
  const someMethod = new Set(all.flatMap((x) => x.fields || []));
  for (const label of $$("#cred-fields label")) {
    const name = label.dataset.field;
    label.hidden = !!m && someMethod.has(name) && !(m.fields || []).includes(name);
  }
  // The rule for blank fields is about secrets: said only where one shows.
  $("#secret-note").hidden = !$$("#cred-fields label:not([hidden]) input[type=password]").length;
}
$("#account-save [name=login_method]").addEventListener("change", showMethodFields);

// The postback address is the account's own: shown once the account exists
// (`saved`: the account a save just made or changed, whose address the user
// enters at the broker next, while the form is back on a new account).
async function showPostback(saved) {
  const b = brokerOf($("#broker-pick").value);
  const box = $("#broker-postback");
  box.hidden = !(b && b.postback);
  if (box.hidden) return;
  const ref = saved || $("#account-pick").value;
  const a = state && state.accounts.find((r) => r.account_ref === ref && r.broker === b.name);
  if (!a) { $("code", box).textContent = "shown here once the account is saved"; return; }
  try {
    $("code", box).textContent = (await api("GET", `/api/accounts/${enc(ref)}/postback`)).url;
  } catch (e) {
    if (!e.silent) $("code", box).textContent = e.message;
  }
}

// Which account a save changes: the one picked, or a new one of the broker.
function showTarget() {
  const ref = $("#account-pick").value;
  const b = brokerOf($("#broker-pick").value);
  const broker = b ? b.label : $("#broker-pick").value;
  const a = ref && state && state.accounts.find((r) => r.account_ref === ref);
  $("#account-target").textContent = a ? `Saving changes the ${broker} account ${a.label || ref} (${ref}).`
    : `Saving adds a new ${broker} account.`;
}

// The form on "New account": the picked account's own values go with it.
function newAccount() {
  const form = $("#account-save");
  $("#account-pick").value = "";
  form.elements.label.value = ""; form.elements.client_code.value = ""; form.elements.multiplier.value = "1";
  showTarget();
}

// An account keeps its broker: another broker picked is a new account.
$("#broker-pick").addEventListener("change", () => {
  const a = state.accounts.find((r) => r.account_ref === $("#account-pick").value);
  if (a && a.broker !== $("#broker-pick").value) newAccount();
});
$("#broker-pick").addEventListener("change", fillBrokerForm);
$("#broker-pick").addEventListener("change", () => { say(resultFor($("#account-save button")), ""); showTarget(); });
$("#account-pick").addEventListener("change", () => {
  const a = state.accounts.find((r) => r.account_ref === $("#account-pick").value);
  const form = $("#account-save");
  say(resultFor(form.querySelector("button")), "");
  if (!a) {
    newAccount();
    showPostback();
    return;
  }
  $("#broker-pick").value = a.broker;
  fillBrokerForm();
  form.elements.label.value = a.label || "";
  form.elements.client_code.value = a.client_code || "";
  form.elements.multiplier.value = a.multiplier ?? 1;
  if (a.login_method) form.elements.login_method.value = a.login_method;
  if (a.callback_mode && !$("#callback-line").hidden) form.elements.callback.value = a.callback_mode;
  showMethodFields();
  showPostback();
  showTarget();
});

onSubmit("#account-save", async (f, form) => {
  const body = { broker: f.broker, creds: {}, draft: 0 };
  for (const k of ["account_ref", "label", "client_code", "multiplier"]) if (f[k].trim()) body[k] = f[k].trim();
  for (const [k, v] of Object.entries(f)) {
    if (k.startsWith("cred:") && v && !form.querySelector(`[name="${k}"]`).closest("[hidden]")) body.creds[k.slice(5)] = v;
  }
  const b = brokerOf(f.broker);
  if (b && b.callback_local) body.creds.callback = f.callback;
  if (f.login_method) body.creds.login_method = f.login_method;
  let data;
  try {
    data = await api("POST", "/api/accounts", body);
  } catch (e) {
    throw besideField(form, e, (d) => d.field);
  }
  for (const i of $$("#cred-fields input")) i.value = "";
  await refresh();
  // Back on a new account: a next save with another broker must not land
  // on this one.
  newAccount();
  forgetDraft();
  showPostback(data.account_ref);
  return data.merged ? `Saved into the existing account ${accountLabel(data.account_ref)}` : `Account ${accountLabel(data.account_ref)} saved`;
});

// Whether the account's login opens the broker's page, whose address may be
// pasted back: a broker with a callback, unless the chosen method logs in
// with what is saved or typed here (a TOTP, a pasted token).
function opensBrokerPage(b, a) {
  if (!b || !b.callback_url) return false;
  const m = (b.login_methods || []).find((x) => x.id === a.login_method);
  return !m || (!m.auto && !(m.inputs || []).length);
}

function isLocalPage() {
  return auth && auth.window && ["127.0.0.1", "localhost", "[::1]"].includes(location.hostname);
}

function showData(box, rows, title) {
  box.replaceChildren(el("h4", {}, title), dataTable(rows));
  box.hidden = false;
}

// A plain table of a list of flat records (nested values as short text).
function dataTable(rows) {
  if (!Array.isArray(rows)) rows = Object.entries(rows || {}).map(([k, v]) => ({ field: k, value: v }));
  if (!rows.length) return el("p", { class: "muted" }, "Nothing.");
  const cols = [...new Set(rows.slice(0, 30).flatMap((r) => Object.keys(r || {})))].slice(0, 12);
  const text = (v) => (v === null || v === undefined ? "" : typeof v === "object" ? Object.entries(v).map(([k, x]) => `${k}: ${typeof x === "object" ? JSON.stringify(x) : x}`).join(", ") : String(v));
  return el("div", { class: "scroll" }, el("table", {},
    el("thead", {}, el("tr", {}, cols.map((c) => el("th", {}, words(c))))),
    el("tbody", {}, rows.map((r) => el("tr", {}, cols.map((c) => td(text(r[c]), typeof r[c] === "number" ? "num" : "")))))));
}

// One account's card. Its buttons come in three groups, each holding only
// what applies to that broker and the account's state now: the login, the
// account's reads, and its trading. A group is rebuilt only when that shape
// changes, never on a plain refresh.
function accountCard(a) {
  const ref = a.account_ref;
  const base = `/api/accounts/${enc(ref)}`;
  const paper = a.broker === "paper";
  const title = el("h3");
  const facts = el("dl", { class: "facts" });
  const status = el("p", { class: "account-status" });
  const out = el("div", { class: "account-out" });
  out.hidden = true;
  const result = el("span", { class: "result", role: "status" });
  const groups = el("div", { class: "account-actions" });
  let cur = a;
  let shape = "";

  const loginGroup = (n) => {
    if (paper) return [];
    const b = brokerOf(n.broker);
    const list = [];
    if (!n.logged_in) list.push(button("Log in", (waiting) => startLogin(cur, waiting), { cls: "small" }));
    if (!n.logged_in && opensBrokerPage(b, n)) {
      list.push(button("Paste address", async () => {
        const url = window.prompt("Paste the whole address from the broker login tab's address bar");
        if (url === null) return "";  // cancelled
        if (!url.trim()) {
          throw new ApiError("Nothing was pasted: copy the whole address from the broker login tab's address bar "
            + "(it starts with http), then press Paste address again.", 400);
        }
        return loginOutcome(cur, await loginCall("POST", `${base}/callback`, { url }));
      }));
    }
    if (n.logged_in) {
      list.push(button("Log out", async () => {
        await api("POST", `${base}/logout`);
        await refresh();
        return "Logged out";
      }));
    }
    const auto = n.auto_login;
    if (auto && !n.logged_in) list.push(button("Try automatic login now", () => logInNow(cur), { act: "auto-now" }));
    if (auto || n.auto_login_off) {
      const on = !!n.auto_login_off;
      list.push(button(on ? "Turn automatic login on" : "Turn automatic login off", async () => {
        await api("POST", `${base}/auto_login`, { on });
        await refresh();
        return on ? "Automatic login is on" : "Automatic login is off";
      }, { act: "auto" }));
    }
    return list;
  };

  const readGroup = (n) => {
    const b = brokerOf(n.broker);
    const list = [button("Funds", async () => {
      const data = await api("POST", `${base}/funds`);
      keepFunds(ref, data);
      const f = (data && data.funds) || data || {};
      if (data && data.error) throw new ApiError(data.error, 400);
      return `Available ${fmtMoney(f.available)}`;
    })];
    if (paper) return list;
    // The broker tells the profile only to a logged-in account.
    if (n.logged_in) list.push(button("Profile", async () => {
      const data = await api("GET", `${base}/profile`);
      if (data && data.error) throw new ApiError(data.error, 400);
      showData(out, data, "Profile");
    }));
    if (b && (b.postback || b.notifier)) list.push(button("Addresses", () => inboundAddresses(ref, out, b), { act: "inbound" }));
    list.push(button("Resync", async () => {
      await api("POST", "/api/resync", { account_ref: ref });
      return "Resync started";
    }));
    if (auth && auth.admin) {
      list.push(button("Show keys", async () => {
        const body = {};
        if (!isLocalPage()) {
          const pw = window.prompt("Your password");
          if (pw === null) return "";
          body.password = pw;
        }
        const data = await api("POST", `${base}/keys`, body);
        showData(out, data.keys.map((k) => ({ key: k.label, value: k.value })), "Stored keys");
      }));
    }
    return list;
  };

  const tradeGroup = (n) => {
    const list = [button(n.kill ? "Allow entries" : "Stop entries", async () => {
      await api("POST", "/api/kill", { scope: "account", id: ref, on: !n.kill });
      await refresh();
      return n.kill ? "Entries allowed" : "Entries stopped for this account";
    }, { act: "kill" })];
    if (!paper) {
      list.push(button("Delete", async () => {
        if (!window.confirm(`Delete ${cur.label || ref}?`)) return "";
        await api("DELETE", base);
        await refresh();
        return "Account deleted";
      }));
    }
    return list;
  };

  const group = (name, buttons) => (buttons.length
    ? el("div", { class: "btn-group", role: "group", "aria-label": name }, el("span", { class: "group-name" }, name), buttons) : null);

  const sync = el("form", { class: "account-sync" },
    el("label", {}, "Read the book every (s), orders working", el("input", { name: "active_s", inputmode: "decimal" })),
    el("label", {}, "none working (s)", el("input", { name: "idle_s", inputmode: "decimal" })));
  const seconds = (v) => (v.trim() === "" ? null : Number(v));
  const showCfg = (c) => {
    for (const k of ["active_s", "idle_s"]) {
      const input = sync.elements[k];
      input.placeholder = c && c[k] !== undefined ? String(c[k]) : "";
      if (document.activeElement !== input) input.value = c && c.custom && c[k] !== undefined ? String(c[k]) : "";
    }
  };
  sync.append(button("Save intervals", async () => {
    const f = fields(sync);
    const c = await api("POST", `${base}/sync`, { active_s: seconds(f.active_s), idle_s: seconds(f.idle_s) });
    showCfg(c);
    return `Reads every ${c.active_s} s while orders work, else every ${c.idle_s} s`;
  }), button("Defaults", async () => {
    const c = await api("POST", `${base}/sync`, { reset: true });
    showCfg(c);
    return `Reads every ${c.active_s} s while orders work, else every ${c.idle_s} s`;
  }));
  sync.append(el("span", { class: "result", role: "status" }));
  sync.addEventListener("submit", (ev) => ev.preventDefault());
  const root = el("div", { class: "account-card", data: { ref } }, title, status, facts, groups, result, sync, out);

  const update = (n) => {
    cur = n;
    title.textContent = n.label || ref;
    const login = loginState(n);
    status.replaceChildren(badge(login.text, login.kind));
    const auto = autoLoginState(n);
    const f = funds.get(ref);
    const items = [["Account", ref], ["Broker", n.broker_label || n.broker], ["Mode", n.mode],
      ["Client", n.client_code || ""], ["Multiplier", n.multiplier ?? 1]];
    if (!paper && auto.text) items.push(["Automatic login", auto.text]);
    if (f) items.push(["Funds", f.error ? f.error : fmtMoney(f.available)]);
    if (n.kill) items.push(["Entries", "stopped"]);
    const list = symbolListTrouble(n);
    if (list) items.push(["Symbol list", list]);
    facts.replaceChildren(...items.flatMap(([k, v]) => [el("dt", {}, k),
      el("dd", { class: k === "Symbol list" ? "bad" : "" }, String(v))]));
    const next = JSON.stringify([n.logged_in, n.login_method, n.auto_login && n.auto_login.on, !!n.auto_login, n.auto_login_off, n.kill,
      brokerList.length, auth && auth.admin]);
    if (next !== shape) {
      shape = next;
      groups.replaceChildren(...[group("Login", loginGroup(n)), group("Account", readGroup(n)),
        group("Trading", tradeGroup(n))].filter(Boolean));
    }
    showCfg(n.sync);
  };
  update(a);
  return { root, update, sig: "" };
}

// The broker's symbol list when today's download failed with none in
// memory: every order that needs a symbol is refused until one loads.
function symbolListTrouble(a) {
  const t = a.symbol_list;
  if (!t) return "";
  const again = Date.parse(t.retry_at) <= Date.parse(state.now) ? "the next order tries again"
    : `the first order after ${fmtTime(t.retry_at)} tries again`;
  return `Not downloaded (${fmtTime(t.failed_at)}): ${t.error}${/[.!?]$/.test(t.error) ? "" : "."} Orders are refused until it is; ${again}.`;
}

export function load(first) {
  const box = $("#account-cards");
  const refs = new Set(state.accounts.map((a) => a.account_ref));
  for (const [ref, c] of cards) if (!refs.has(ref)) { c.root.remove(); cards.delete(ref); }
  for (const a of state.accounts) {
    let c = cards.get(a.account_ref);
    if (!c) { c = accountCard(a); cards.set(a.account_ref, c); }
    const sig = JSON.stringify([a, funds.get(a.account_ref), brokerList.length]);
    if (c.sig !== sig) { c.update(a); c.sig = sig; }
  }
  // The state's order, moving only what is out of place: a moved card
  // would lose the focus of an input being typed into.
  state.accounts.forEach((a, i) => {
    const root = cards.get(a.account_ref).root;
    if (box.children[i] !== root) box.insertBefore(root, box.children[i] || null);
  });
  showTarget();
  if (first || !brokerList.length) return loadBrokers();
}

// An account's inbound addresses: its broker's postback address (with
// renewal) and login-notifier address, each with where it goes; only the
// kinds its broker `b` uses are asked for.
async function inboundAddresses(ref, box, b) {
  const parts = [el("h4", {}, "Addresses for the broker's site")];
  for (const kind of ["postback", "notifier"].filter((k) => b[k])) {
    let data;
    try {
      data = await api("GET", `/api/accounts/${enc(ref)}/${kind}`);
    } catch (e) {
      if (e.silent) throw e;
      continue;  // the broker uses no such address
    }
    const p = el("p", { class: "inbound-" + kind }, kind === "postback" ? "Postback address: " : "Login notifier address: ",
      el("code", {}, data.url), data.where ? el("small", { class: "muted" }, ` (${data.where})`) : "");
    if (kind === "postback") {
      p.append(" ", button("New address", async () => {
        await api("POST", `/api/accounts/${enc(ref)}/postback/new`);
        await inboundAddresses(ref, box, b);
        return "New postback address made: enter it in the broker's site";
      }, { act: "inbound-new" }));
    }
    parts.push(p);
  }
  if (parts.length === 1) parts.push(el("p", {}, "This account's broker sends nothing to this executor."));
  box.replaceChildren(...parts);
  box.hidden = false;
}
