// The requests to the executor: its answer, or its refusal's sentence as an
// ApiError; a dropped connection shows "Reconnecting" in the header, an
// ended session goes to the page's hook (the sign-in card).

import { $ } from "./dom.js";

export class ApiError extends Error {
  // `data`: the refusal's answer, whose "field" names the field it is about.
  constructor(message, status, silent, data) {
    super(message);
    this.status = status;
    this.silent = !!silent;
    this.data = data || null;
  }
}

// The server's sentence for a refusal; never a code or a JSON dump.
export function sentence(status, data) {
  if (data && typeof data.detail === "string" && data.detail) return data.detail;
  if (data && Array.isArray(data.detail) && data.detail.length) {
    const d = data.detail[0];
    const where = Array.isArray(d.loc) ? d.loc[d.loc.length - 1] : "";
    return `${where ? `"${where}": ` : ""}${d.msg || "a value isn't valid"}`;
  }
  if (data && typeof data.error === "string" && data.error) return data.error;
  if (status === 404) return "This executor doesn't offer that.";
  if (status === 413) return "That is too large to send.";
  if (status >= 500) return "The executor could not do that (an internal error). Try again; the notices may say more.";
  return "The executor refused that.";
}

// What an ended session does: app.js brings back the sign-in card.
let sessionEnded = () => {};
export function onSessionEnd(fn) { sessionEnded = fn; }

let online = true;
function setOnline(ok) {
  if (ok === online) return;
  online = ok;
  $("#st-conn").hidden = ok;
}

export async function call(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    setOnline(false);
    throw new ApiError("The executor can't be reached; it may be restarting.", 0);
  }
  setOnline(true);
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  if (res.status === 401 && data && data.error === "login required") {
    sessionEnded();
    throw new ApiError("Your session ended; sign in again.", 401, true);
  }
  return { res, data };
}

export async function api(method, path, body) {
  const { res, data } = await call(method, path, body);
  if (!res.ok) throw new ApiError(sentence(res.status, data), res.status, false, data);
  return data;
}

export const enc = encodeURIComponent;
