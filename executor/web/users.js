// The Users view: the users, and for admins adding, changing and removing one.

import { $, badge, el, fillTable, td } from "./dom.js";
import { fmtTime } from "./formats.js";
import { api, enc } from "./api.js";
import { button, onSubmit } from "./feedback.js";

export async function load() {
  const data = await api("GET", "/api/users");
  fillTable($("#users"), data.users, (u) => el("tr", { data: { user: u.username } },
    td(u.username, "name"), td(u.role), td(fmtTime(u.created), "time"), td(u.disabled ? badge("disabled", "bad") : badge("active", "ok")),
    el("td", { class: "actions-cell" },
      data.admin ? button("Change", async () => {
        const form = $("#user-save");
        form.elements.username.value = u.username;
        form.elements.role.value = u.role;
        form.elements.disabled.checked = !!u.disabled;
        form.elements.password.value = "";
        form.elements.password.focus();
        return "";
      }, { act: "change" }) : "",
      data.admin && u.username !== data.me ? button("Remove", async () => {
        if (!confirm(`Remove the user ${u.username}?`)) return "";
        await api("DELETE", "/api/users/" + enc(u.username));
        await load();
        return "";
      }, { act: "remove", cls: "plain small remove" }) : "")), JSON.stringify(data));
  $("#user-save").hidden = !data.admin;
}

onSubmit("#user-save", async (f, form) => {
  const body = { username: f.username.trim(), role: f.role, disabled: f.disabled };
  if (f.password) body.password = f.password;
  await api("POST", "/api/users", body);
  form.reset();
  await load();
  return "User saved";
}, {
  // The server's rules, each marked on its own field.
  check: (f) => [
    ["username", /^[\p{L}\p{N}._-]{2,32}$/u.test(f.username.trim().toLowerCase()) ? ""
      : "Use 2-32 letters, digits, dot, dash or underscore for the user name."],
    ["password", f.password && [...f.password].length < 10 ? "Use at least 10 characters for the password." : ""],
  ],
});
