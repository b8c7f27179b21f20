#include "executor/api/setup_file.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "executor/accounts/account_rows.h"
#include "executor/api/auth.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/setup/setup.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// The body as a map; anything else counts as {}. A body nested too deep to
// copy safely is refused before it is parsed: building it would take the
// memory of every level first.
Json body_map(const HttpRequest& req) {
  if (nests_deeper_than(req.body, SETUP_MAX_DEPTH + 1)) throw HttpError(400, "This is not an executor setup file");
  Json body = loads_or_discarded(req.body);
  return body.is_object() ? body : Json::object();
}

bool truthy(const Json& v) {
  return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == Json(0)) ||
           (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty()));
}

std::string passphrase_of(const Json& body) {
  const Json v = body.value("passphrase", Json(nullptr));
  if (!truthy(v)) return {};
  return v.is_string() ? v.get<std::string>() : dumps(v);
}

// India time to the minute, so the name sorts by date and reads at a glance.
std::string download_name(const Clock& clock) {
  const DateTime now = clock.local_now();
  const auto day = now.date();
  const auto tod = now.time_of_day();
  char name[64];
  std::snprintf(name, sizeof name, "executor-setup-%04d%02u%02u-%02d%02d.json", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()));
  return name;
}

Route setup_export(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can export the setup");
  const std::string passphrase = passphrase_of(body_map(req));
  Store& store = core.store();
  const Vault& vault = core.vault();
  AccountRows& rows = core.account_rows();
  // Callables are named before the co_await: GCC 12 destroys a temporary
  // inside a co_await expression twice. The refusal comes back as text, so
  // no co_await stands in a try block.
  auto job = [&store, &rows, &vault, passphrase]() -> std::pair<Json, std::string> {
    try {
      return {export_setup(store, rows, vault, passphrase, VERSION), ""};
    } catch (const BackupError& e) {
      return {nullptr, e.what()};
    }
  };
  auto [file, refusal] = co_await net::Blocking::shared().run(std::move(job));
  if (!refusal.empty()) throw HttpError(400, refusal);
  // After the wait: the store keeps the actor per thread.
  auto acting = acting_user(req);
  core.store().audit("ui", "setup_exported",
                    object_of("secrets", file.value("has_secrets", false), "accounts", file["accounts"].size(),
                              "strategies", file["strategies"].size()));
  HttpResponse out = HttpResponse::json(file);
  out.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + download_name(core.clock()) + "\"");
  co_return out;
}

Route setup_import(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can import a setup");
  const Json body = body_map(req);
  const Json file_v = body.value("file", Json(nullptr));
  const Json file = truthy(file_v) ? file_v : Json::object();
  const std::string passphrase = passphrase_of(body);
  std::optional<PreparedImport> prepared;
  try {
    prepared = prepare_import(core.store(), file, passphrase);
  } catch (const BackupError& e) {
    throw HttpError(400, e.what());
  }
  std::pair<Json, std::string> opened{Json::object(), ""};
  if (!prepared->box.is_null()) {
    auto job = [box = prepared->box, passphrase]() -> std::pair<Json, std::string> {
      try {
        return {unseal(box, passphrase), ""};
      } catch (const BackupError& e) {
        return {nullptr, e.what()};
      }
    };
    opened = co_await net::Blocking::shared().run(std::move(job));
    if (!opened.second.empty()) throw HttpError(400, opened.second);
  }
  // From here to the last write nothing waits: no order can start between
  // the second check for working orders and the commit.
  Json result;
  try {
    // Set after the wait and gone before the next: the store keeps the
    // actor per thread.
    auto acting = acting_user(req);
    result = apply_import(core.store(), core.account_rows(), core.vault(), *prepared, opened.first, "ui");
  } catch (const BackupError& e) {
    throw HttpError(400, e.what());
  }
  const Json section = core.settings().section("sources");
  const Json pinned = section.value("zentrovia", Json::object()).value("pinned_keys", Json::object());
  if (pinned.is_object())
    for (const auto& [kid, key] : pinned.items()) core.keyring().add(kid, key);
  co_await reconnect_signal(core);
  co_return HttpResponse::json(result);
}

}  // namespace

void add_setup_file_routes(Core& core, net::HttpServer& app) {
  app.route({"POST"}, "/api/setup_file/export", bound(core, setup_export), {},
            admins_only(core, "Only an admin can export the setup"));
  app.route({"POST"}, "/api/setup_file/import", bound(core, setup_import),
            net::RouteLimits{SETUP_MAX_BODY, "The setup file is larger than 16 MiB"},
            admins_only(core, "Only an admin can import a setup"));
}

}  // namespace executor
