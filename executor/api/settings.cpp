#include "executor/api/settings.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "executor/brokers/kit/address.h"
#include "executor/api/routes.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/server/core.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr const char* NOT_TEXT = "The executor tag must be text";
// Sections that only admin routes change otherwise: the pair, the server's
// address, its certificate, where updates come from, where the AWS
// requests (signed with the user's keys) go, and the brokers' addresses
// (which every account's secrets are sent to).
constexpr std::array<const char*, 6> ADMIN_SECTIONS = {"pair", "ui", "updates", "https", "cloud", "brokers"};

// White space as the tag rule counts it: Unicode's, and the four
// separator controls (file, group, record, unit) that split words too.
bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F); }

bool other_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

std::string current_tag(Settings& settings) {
  const Json all = settings.all();
  return reader::text_or_empty(reader::member(reader::object_at(all, "executor"), "tag"));
}

// The patch with its tag cleaned; refuses what cannot be a tag.
void clean_executor(Json& patch) {
  Json* ex = patch.contains("executor") ? &patch["executor"] : nullptr;
  if (!ex || ex->is_null()) return;
  if (!ex->is_object()) throw HttpError(400, NOT_TEXT);
  const Json* tag = reader::member(*ex, "tag");
  if (tag && !tag->is_string()) throw HttpError(400, NOT_TEXT);
  std::string clean = clean_tag(tag ? tag->get_ref<const std::string&>() : "");
  if (utf8_length(clean) > EXECUTOR_TAG_MAX)
    throw HttpError(400, "Keep the executor tag to 40 characters or fewer");
  (*ex)["tag"] = std::move(clean);
}

// A null section would replace a whole section of the defaults with null;
// it means no change.
void drop_null_sections(Json& patch) {
  for (auto it = patch.begin(); it != patch.end();) {
    const Json* dflt = reader::member(GLOBAL_DEFAULTS, it.key());
    if (it->is_null() && dflt && dflt->is_object())
      it = patch.erase(it);
    else
      ++it;
  }
}

Route settings_get(Core& core, HttpRequest&) { co_return HttpResponse::json(core.settings().all()); }

Route settings_post(Core& core, HttpRequest& req) {
  Json patch = body_object(req, false);
  patch.erase("sources");
  if (!is_admin(core, req))
    for (const char* section : ADMIN_SECTIONS)
      if (patch.contains(section))
        throw HttpError(403, "Only an admin can change the pair, server, HTTPS, update or broker settings");
  drop_null_sections(patch);
  clean_executor(patch);
  try {
    if (const Json* section = reader::member(patch, "brokers")) brokers::kit::check_brokers_section(*section);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  if (Json problems = form_value_problems(patch); !problems.empty()) throw HttpError(400, std::move(problems));
  if (Json problems = window_problems(patch, core.settings().all()); !problems.empty())
    throw HttpError(400, std::move(problems));
  const std::string before = current_tag(core.settings());
  Json saved;
  // The audit row goes only with a saved change.
  core.store().transaction([&] {
    auto as = acting_user(req);
    core.store().audit("ui", "settings_saved", patch);
    saved = core.settings().update(patch);
  });
  const std::string after = reader::text_or_empty(reader::member(reader::object_at(saved, "executor"), "tag"));
  if (after != before && core.reporter().connected()) {
    Json frame{{"t", "report"}, {"type", "executor"}, {"at", iso(core.clock().now())}};
    const Json identity = core.signal().identity();
    for (const auto& [k, v] : identity.items()) frame[k] = v;
    auto sending = core.reporter().send(std::move(frame), "executor");
    co_await std::move(sending);
  }
  co_return HttpResponse::json(saved);
}

}  // namespace

std::string clean_tag(std::string_view tag) {
  std::string out;
  bool gap = false;
  while (!tag.empty()) {
    const Utf8Step step = decode_utf8(tag);
    tag.remove_prefix(step.size);
    const char32_t c = step.code_point;
    if (white(c)) {
      gap = !out.empty();
      continue;
    }
    if (other_category(c)) continue;
    if (gap) out += ' ';
    gap = false;
    append_utf8(out, c);
  }
  return out;
}

void add_settings_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/settings", bound(core, settings_get));
  app.route({"POST"}, "/api/settings", bound(core, settings_post));
}

}  // namespace executor
