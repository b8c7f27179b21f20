// What the page says about a request: busy, then the server's sentence
// beside the control that asked (or a toast), a form's own rules checked
// before anything is sent, and refusals marked on their fields.

import { $, $$, el, fields } from "./dom.js";
import { dayInWords, istDay } from "./formats.js";
import { ApiError } from "./api.js";
import { state } from "./page.js";

export function say(out, text, kind) {
  if (!out) return;
  out.textContent = text || "";
  out.className = "result" + (kind ? " " + kind : "");
  // A result tells of its day's data: it carries the day, and goes with it.
  if (text && kind !== "busy" && state) out.dataset.day = istDay(state.now);
  else delete out.dataset.day;
  delete out.dataset.of;
}

// What a result line is about, by its control's data-of: the line goes
// once that is read anew ("mark": the mark to market it told of).
const RESULT_OF = { mark: () => (state && state.mtm_last && state.mtm_last.at) || "" };

function resultOf(ctl) {
  const of = ctl && ctl.dataset.of;
  return of && RESULT_OF[of] ? `${of}|${RESULT_OF[of]()}` : "";
}

// The result lines of a view that no longer tell of what it shows: said on
// another day, or about data read anew since.
export function dropStaleResults(view) {
  const day = state ? istDay(state.now) : "";
  for (const out of $$(".result[data-day]", view)) {
    const [of] = (out.dataset.of || "").split("|");
    if (out.dataset.day !== day || (of && RESULT_OF[of] && out.dataset.of !== `${of}|${RESULT_OF[of]()}`)) say(out, "");
  }
}

export function toast(text, kind) {
  const t = el("div", { class: "toast " + (kind || ""), role: kind === "bad" ? "alert" : "status" }, text);
  $("#toasts").append(t);
  setTimeout(() => t.remove(), kind === "bad" ? 9000 : 5000);
}

// The result area beside a control: its own, or its row's, card's or form's.
export function resultFor(ctl) {
  if (!ctl) return null;
  const box = ctl.closest(".actions, h1, h2, td, .account-card, #kill-banner, form");
  if (!box) return null;
  let out = box.querySelector(":scope > .result") || box.querySelector(".result");
  if (!out && box.tagName === "TD") out = box.appendChild(el("span", { class: "result" }));
  return out;
}

// Runs one request started by `ctl`: busy while it runs, then the sentence
// it returns (or the refusal) beside the control, or as a toast. `fn` is
// handed a function that says, while it runs, what it waits for.
export async function act(ctl, fn, done) {
  const out = resultFor(ctl);
  clearSteps(ctl);
  if (ctl) { ctl.disabled = true; ctl.setAttribute("aria-busy", "true"); }
  say(out, "Working…", "busy");
  const waiting = (text) => { if (out && out.isConnected) say(out, text, "busy"); };
  try {
    const msg = await fn(waiting);
    // A sentence, or {text, kind} for a result that is no plain success.
    const text = typeof msg === "string" ? msg : msg && msg.text ? msg.text : done || "";
    const kind = (msg && msg.kind) || "ok";
    // A refresh may have redrawn the row that held the control.
    if (out && out.isConnected) {
      say(out, text, kind);
      const of = resultOf(ctl);
      if (of && text) out.dataset.of = of;
    } else if (text) toast(text, kind);
    return true;
  } catch (e) {
    if (e.silent) { say(out, ""); return false; }
    if (out && out.isConnected) say(out, e.message, "bad");
    else toast(e.message, "bad");
    return false;
  } finally {
    if (ctl) { ctl.disabled = false; ctl.removeAttribute("aria-busy"); }
  }
}

// The step lists of the control's form: the previous request's, stale once
// a new one starts.
function clearSteps(ctl) {
  const form = ctl && ctl.closest("form");
  if (!form) return;
  for (const list of $$(".steps", form)) { list.replaceChildren(); list.hidden = true; }
}

export function button(text, fn, opts = {}) {
  const b = el("button", { type: "button", class: opts.cls || "plain small", data: { act: opts.act || text } }, text);
  b.addEventListener("click", () => act(b, fn, opts.done));
  return b;
}

// Checks the form's own rules before anything is sent: every broken one is
// marked on its input with its sentence beside it, the first focused; the
// submit button's line gives the one sentence, or how many need a change
// in the words of a refusal the server marks (besideField).
// `extra` is the form's own rules: a sentence (said when the inputs' own
// rules hold), or [field name, sentence] pairs, each marking its field.
function check(form, extra) {
  clearFieldMarks(form);
  const broken = [];
  for (const e of form.elements) {
    if (!e.name || e.disabled || !e.willValidate || e.closest("[hidden]")) continue;
    const v = e.type === "checkbox" ? e.checked : e.value.trim();
    const label = (e.closest("label")?.childNodes[0]?.textContent || e.name).trim();
    let why = "";
    if (e.required && !v) why = `Enter ${label.toLowerCase()}.`;
    else if (e.minLength > 0 && v && e.value.length < e.minLength) why = `${label}: use at least ${e.minLength} characters.`;
    if (why) broken.push([e, why]);
  }
  const more = extra ? extra() : "";
  if (Array.isArray(more)) {
    for (const [name, why] of more) {
      const e = form.elements[name];
      if (why && e && !broken.some(([b]) => b === e)) broken.push([e, why]);
    }
  } else if (more && !broken.length) {
    return more;
  }
  for (const [e, why] of broken) markField(e, why);
  if (broken.length) broken[0][0].focus();
  return broken.length > 1 ? `Not saved: ${broken.length} fields need a change.` : broken.length ? broken[0][1] : "";
}

// A sentence beside its field, as the settings forms show a refusal: the
// field marked, the sentence under it.
export function markField(input, text) {
  input.setAttribute("aria-invalid", "true");
  (input.closest("label") || input.parentElement).append(el("small", { class: "field-error", role: "alert" }, text));
}

export function clearFieldMarks(form) {
  for (const e of form.elements) e.removeAttribute("aria-invalid");
  for (const e of $$(".field-error", form)) e.remove();
}

// A refusal whose answer names its field (`nameOf` gives the form's name
// for it): its sentence goes beside that field, and the form's own line
// says one needs a change. Any other refusal is given back as it came.
export function besideField(form, e, nameOf) {
  const name = e instanceof ApiError && e.data && e.data.field ? nameOf(e.data) : "";
  const input = name ? form.elements[name] : null;
  if (!input || !input.name) return e;
  markField(input, e.message);
  input.focus();
  return new ApiError("Not saved: one field needs a change.", e.status);
}

export function onSubmit(sel, fn, opts = {}) {
  const form = $(sel);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const submit = ev.submitter || form.querySelector("button:not([type=button])");
    const why = check(form, opts.check && (() => opts.check(fields(form), form)));
    if (why) {
      clearSteps(submit);
      if (opts.refused) opts.refused(why);
      return say(resultFor(submit), why, "bad");
    }
    act(submit, () => fn(fields(form), form), opts.done);
  });
}

export function showDayWords(input) {
  const out = input.parentElement.querySelector(".day-words");
  if (out) out.textContent = dayInWords(input.value);
}
