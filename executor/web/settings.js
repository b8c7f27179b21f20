// The settings view, loaded when it first opens: the executor's tag, forms
// for what a trader changes (the trading window and holidays, paper trading,
// the default product, risk limits, the automatic login and the update
// times) and the whole document as JSON for an expert. Each form sends only
// its own settings; the server checks every value, and each sentence it
// answers goes beside the field it names.

import { $, el } from "./dom.js";
import { api, ApiError, call, sentence } from "./api.js";
import { clearFieldMarks, markField, onSubmit } from "./feedback.js";
import { auth, showFeatures } from "./page.js";

// A form: its section, the parked feature it needs, its help and its fields
// as [key, kind, label, hint]. Kinds: "time", "time?" (may stay empty),
// "whole", "yes", "dates", "minutes", or a list of [value, text] choices.
const SETTING_FORMS = [
  { id: "window", section: "window", title: "Trading window",
    help: "Times of day in India time. Live orders go out on trading days within these times; the close is the exchange's.",
    fields: [["entry_from", "time", "Entries from"], ["entry_to", "time?", "Entries until", "empty: the close less the stop"],
      ["entry_stop_min", "whole", "Entries stop before the close", "minutes"], ["exit_to", "time?", "Exits until", "empty: the close"],
      ["holidays", "dates", "Holidays", "one date a line, as YYYY-MM-DD; weekends need none"]] },
  { id: "paper", section: "window", title: "Paper trading hours",
    fields: [["paper_any_time", "yes", "Paper accounts trade at any time (off: they keep the trading window and holidays too)"]] },
  { id: "product", section: "orders", title: "Default product",
    fields: [["product", [["NRML", "NRML: carried overnight"], ["MIS", "MIS: intraday, closed the same day"]],
      "Product of the orders of a strategy that names none"]] },
  { id: "lots", section: "risk", title: "Lot limits", feature: "lot_limits", off: "Lot limits are",
    help: "For each strategy on each account; 0 is no limit.",
    fields: [["max_lots_per_order", "whole", "Most lots in one entry order"], ["max_open_lots", "whole", "Most open lots"]] },
  { id: "rates", section: "risk", title: "Order rate limits", feature: "rate_limits", off: "Order rate limits are",
    help: "For each strategy on each account; 0 is no limit.",
    fields: [["max_entries_per_min", "whole", "Most entries a minute"], ["max_orders_per_day", "whole", "Most orders a day", "per account"],
      ["max_errors", "whole", "Entries stop after this many failed orders a day"]] },
  { id: "auto-login", section: "auto_login", title: "Automatic login",
    fields: [["enabled", "yes", "Log in to the brokers automatically on trading days"], ["at", "time", "From"],
      ["until", "time", "Until"], ["max_tries", "whole", "Tries a day"],
      ["retry_min", "minutes", "Waits between tries", "minutes, separated by commas"],
      ["approve_wait_min", "whole", "Wait for approval in the broker's app", "minutes"]] },
  { id: "updates", section: "updates", title: "Updates", admin: true,
    help: "A downloaded release installs on trading days only between these times (over midnight); on other days at any time.",
    fields: [["enabled", "yes", "Check for new releases and install them"], ["check_every_h", "whole", "Check every", "hours"],
      ["apply_from", "time", "Install from"], ["apply_to", "time", "Install until", "the next morning"]] },
];

let settingsShown = null;

function settingInput(name, kind) {
  if (Array.isArray(kind)) return el("select", { name }, kind.map(([v, t]) => new Option(t, v)));
  if (kind === "dates") return el("textarea", { name, rows: "3", spellcheck: "false" });
  const time = kind === "time" || kind === "time?";
  return el("input", { name, inputmode: time || kind === "whole" ? "numeric" : null, placeholder: time ? "HH:MM" : null,
    size: time ? "6" : "8", autocomplete: "off" });
}

function settingField(section, [key, kind, label, hint]) {
  const name = `${section}.${key}`;
  if (kind === "yes") return el("label", { class: "check" }, el("input", { type: "checkbox", name }), label);
  return el("label", { class: kind === "dates" ? "" : "field" }, label, hint ? el("small", { class: "hint" }, ` ${hint}`) : "",
    settingInput(name, kind));
}

function settingForm(f) {
  // Switches first, then a row of the short fields, then the lists.
  const some = (test) => f.fields.filter((x) => test(x[1])).map((x) => settingField(f.section, x));
  const body = el("div", { class: "feature-body", data: f.feature ? { feature: f.feature } : null },
    some((k) => k === "yes"), el("div", { class: "row" }, some((k) => k !== "yes" && k !== "dates")), some((k) => k === "dates"),
    el("div", { class: "actions" }, el("button", {}, `Save ${f.title.toLowerCase()}`), el("span", { class: "result", role: "status" })));
  return el("form", { id: `set-${f.id}`, class: "panel setting-form", novalidate: true },
    el("h2", {}, f.title), f.help ? el("p", { class: "muted small" }, f.help) : "",
    f.feature ? el("p", { class: "feature-off muted", data: { feature: f.feature } }, `${f.off} switched off on this executor. To turn them on, start the executor with `,
      el("code", {}, `EXECUTOR_FEATURES=${f.feature}`), ".") : "",
    body);
}

// The value of a field as the settings hold it; text that is no number
// goes as it is, for the server to refuse with its sentence.
function settingValue(kind, input) {
  const number = (t) => (/^-?\d+(\.\d+)?$/.test(t) ? Number(t) : t);
  if (kind === "yes") return input.checked;
  if (kind === "whole") return number(input.value.trim());
  if (kind === "dates") return input.value.split(/[\s,]+/).filter(Boolean);
  if (kind === "minutes") return input.value.split(/[\s,]+/).filter(Boolean).map(number);
  return input.value.trim();
}

function showSettingForm(f) {
  const form = $(`#set-${f.id}`);
  const values = settingsShown[f.section] || {};
  for (const [key, kind] of f.fields) {
    const input = form.elements[`${f.section}.${key}`];
    const v = values[key];
    if (kind === "yes") input.checked = !!v;
    else if (kind === "dates" || kind === "minutes") input.value = (Array.isArray(v) ? v : []).join(kind === "dates" ? "\n" : ", ");
    else input.value = v ?? "";
  }
  form.hidden = !!f.admin && !(auth && auth.admin);
}

// Saves a patch; a refusal that names settings puts each sentence beside
// its field, and the form's own line says how many need a change. `only`
// names the form's one field, which a plain refusal (a sentence naming no
// setting, as the tag's) is then about.
async function saveSettings(form, patch, only) {
  clearFieldMarks(form);
  const { res, data } = await call("POST", "/api/settings", patch);
  if (!res.ok) {
    let placed = 0;
    const plain = only && res.status === 400 && data && typeof data.detail === "string";
    for (const p of plain ? [{ loc: [only], msg: data.detail }] : Array.isArray(data && data.detail) ? data.detail : []) {
      const input = form.querySelector(`[name="${(p.loc || []).join(".")}"]`);
      if (!input) continue;
      markField(input, p.msg);
      placed++;
    }
    throw new ApiError(placed ? `Not saved: ${placed === 1 ? "one setting needs" : `${placed} settings need`} a change.`
      : sentence(res.status, data), res.status);
  }
  settingsShown = data;
  showDocument();
  return "Settings saved";
}

function showDocument() {
  const doc = { ...settingsShown };
  delete doc.sources;
  $("#settings-json").elements.doc.value = JSON.stringify(doc, null, 2);
  $("#settings-form").elements.tag.value = (settingsShown.executor || {}).tag || "";
}

export async function load(first) {
  if (!first) return;
  settingsShown = await api("GET", "/api/settings");
  const box = $("#setting-forms");
  if (!box.children.length) {
    box.replaceChildren(...SETTING_FORMS.map(settingForm));
    for (const f of SETTING_FORMS) {
      onSubmit(`#set-${f.id}`, (values, form) => {
        const patch = {};
        for (const [key, kind] of f.fields) patch[key] = settingValue(kind, form.elements[`${f.section}.${key}`]);
        return saveSettings(form, { [f.section]: patch }).then((done) => { showSettingForm(f); return done; });
      });
    }
  }
  showFeatures();
  for (const f of SETTING_FORMS) showSettingForm(f);
  showDocument();
}

onSubmit("#settings-form", (f, form) => saveSettings(form, { executor: { ...(settingsShown.executor || {}), tag: f.tag } }, "tag"));

// Where a JSON text first goes wrong, as {line, column, what} (what was
// expected there), or null when it is JSON. The browsers' own messages do
// not all give a place, so the text is walked here.
function jsonSlip(text) {
  let i = 0;
  const slip = (what) => { throw { at: i, what }; };
  const blank = () => { while (i < text.length && " \t\n\r".includes(text[i])) i++; };
  const word = (w) => { if (text.startsWith(w, i)) i += w.length; else slip("a value"); };
  const string = () => {
    for (i++; ; ) {
      if (i >= text.length) slip("the closing quote of the text");
      const c = text[i];
      if (c === '"') { i++; return; }
      if (c < " ") slip("the closing quote before the end of the line");
      if (c !== "\\") { i++; continue; }
      i++;
      if (text[i] === "u" && /^[0-9a-fA-F]{4}$/.test(text.substr(i + 1, 4))) i += 5;
      else if (i < text.length && '"\\/bfnrt'.includes(text[i])) i++;
      else slip("an escape such as \\n or \\\"");
    }
  };
  const list = (close, item) => {
    i++;
    blank();
    if (text[i] === close) { i++; return; }
    for (;;) {
      item();
      blank();
      if (text[i] === ",") { i++; blank(); continue; }
      if (text[i] === close) { i++; return; }
      slip(`a comma or ${close}`);
    }
  };
  const value = (depth) => {
    blank();
    if (depth > 100) slip("less nesting");
    const c = text[i];
    if (c === "{") {
      return list("}", () => {
        if (text[i] !== '"') slip("a name in double quotes");
        string();
        blank();
        if (text[i] !== ":") slip("a colon after the name");
        i++;
        value(depth + 1);
      });
    }
    if (c === "[") return list("]", () => value(depth + 1));
    if (c === '"') return string();
    if (c === "t" || c === "f" || c === "n") return word({ t: "true", f: "false", n: "null" }[c]);
    const n = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
    if (!n) slip(i >= text.length ? "a value before the end" : "a value");
    i += n[0].length;
  };
  try {
    value(0);
    blank();
    if (i < text.length) slip("the end of the text");
    return null;
  } catch (e) {
    if (!e || typeof e.at !== "number") throw e;
    const lines = text.slice(0, e.at).split("\n");
    return { line: lines.length, column: lines[lines.length - 1].length + 1, what: e.what };
  }
}

// Only the sections that changed are sent, so a member's save never names
// the sections only an admin may change.
onSubmit("#settings-json", (f, form) => {
  const doc = JSON.parse(f.doc);
  const patch = {};
  for (const [k, v] of Object.entries(doc)) if (JSON.stringify(v) !== JSON.stringify(settingsShown[k])) patch[k] = v;
  return saveSettings(form, patch).then((done) => {
    for (const s of SETTING_FORMS) showSettingForm(s);
    return done;
  });
}, {
  check: (f) => {
    const slip = jsonSlip(f.doc);
    if (slip) return `Not JSON at line ${slip.line}, column ${slip.column}: ${slip.what} was expected there.`;
    const d = JSON.parse(f.doc);
    return d && typeof d === "object" && !Array.isArray(d) ? "" : "The settings must be a JSON object.";
  },
});
