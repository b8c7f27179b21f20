// The page's DOM helpers: finding nodes, building them (everything from the
// server goes in as text, never as markup), tables and pickers that are
// rebuilt only when their rows change, a form's values.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

export function el(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k === "data") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    e.append(kid instanceof Node ? kid : String(kid));
  }
  return e;
}

export function td(value, cls) {
  return el("td", { class: cls }, value instanceof Node ? value : value === null || value === undefined ? "" : String(value));
}

export function badge(text, kind) { return el("span", { class: "badge " + (kind || "") }, text); }

export function fields(form) {
  const out = {};
  for (const e of form.elements) {
    if (!e.name) continue;
    out[e.name] = e.type === "checkbox" ? e.checked : e.value;
  }
  return out;
}

// What each rebuilt node was last built from, so that a refresh with the
// same data leaves it (and what is selected or focused in it) alone.
const shown = new WeakMap();

// Whether `sig` differs from what `node` was last built from; it is noted
// as built from `sig` from now on.
function changed(node, sig) {
  if (shown.get(node) === sig) return false;
  shown.set(node, sig);
  return true;
}

// Replaces a node's children with those `build` makes, only when `sig`
// (what they are made from, as text) changed; true when they were replaced.
export function replaceIfChanged(node, sig, build) {
  if (!changed(node, sig)) return false;
  node.replaceChildren(...build());
  return true;
}

// The next build of `node` (replaceIfChanged, fillTable) makes it anew.
export function forget(node) { shown.delete(node); }

// Rebuilds a table body only when its rows changed.
export function fillTable(table, rows, rowFn, sig) {
  const key = sig === undefined ? JSON.stringify(rows) : sig;
  const panel = table.closest(".panel, form, section");
  const empty = panel && panel.querySelector(".empty");
  if (empty) empty.hidden = rows.length > 0;
  if (!changed(table, key)) return false;
  table.tBodies[0].replaceChildren(...rows.map(rowFn));
  return true;
}

export function setOptions(select, options, keepFirst) {
  const sig = JSON.stringify(options);
  if (select.dataset.sig === sig) return;
  select.dataset.sig = sig;
  const was = select.value;
  const head = keepFirst ? [...select.options].slice(0, 1) : [];
  select.replaceChildren(...head, ...options.map(([value, text]) => new Option(text, value)));
  if ([...select.options].some((o) => o.value === was)) select.value = was;
}

export function pill(node, text, kind) {
  node.textContent = text;
  node.className = "pill " + (kind || "");
}
