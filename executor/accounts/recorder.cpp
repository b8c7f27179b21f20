#include "executor/accounts/recorder.h"

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <string_view>

#include "executor/accounts/account_rows.h"
#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/store/capture_mask.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

DateTime whole_second(const DateTime& d) {
  return {std::chrono::floor<std::chrono::seconds>(d.instant), d.offset};
}

Json iso_or_null(const std::optional<DateTime>& d) { return d ? Json(iso_seconds(*d)) : Json(nullptr); }

// A bound of the stored window: none for null or "", else a text with its
// offset; anything else is unreadable.
std::optional<DateTime> bound(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
  if (!v.is_string() || !has_time_zone(v.get_ref<const std::string&>()))
    throw std::invalid_argument("unreadable recording bound");
  return parse_ts(v.get_ref<const std::string&>());
}

// Host and path of a URL: the host lower case without user part or port.
std::pair<Json, std::string> host_and_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {nullptr, std::string(url)};
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    authority = authority.substr(1, authority.find(']') - 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return {nullptr, path};
  return {to_lower(authority), path};
}

// Every piece of 20 or more characters masked; empty pieces and slashes stay.
std::string masked_path(std::string_view path) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
    out += utf8_length(piece) >= MASKED_PATH_PIECE ? _mask_text(piece) : std::string(piece);
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

Json request_body(const Request& req) {
  if (req.json && !req.json->is_null()) return redact_request(*req.json);
  if (req.form && !req.form->empty()) return redact_request(*req.form);
  return redact_request(_content(req.content));
}

// A member kept as given; a map or list there is masked like any body.
Json scalar_or_null(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  if (it == map.end()) return nullptr;
  return it->is_structured() ? redact(*it) : *it;
}

// The account a signal-service envelope names: its body's "account_ref" as text.
std::string envelope_ref(const Json& body) {
  const Json ref = scalar_or_null(body, "account_ref");
  if (ref.is_null()) return {};
  return ref.is_string() ? ref.get<std::string>() : dumps(ref, Escapes::utf8);
}

}  // namespace

std::string _capture_stem(std::string_view broker, std::string_view ref) {
  std::string out;
  auto put = [&out](std::string_view part) {
    for (const char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
      const std::size_t need = plain ? 1 : 3;
      if (out.size() + need > MAX_STEM_BYTES) return false;
      if (plain) {
        out += c;
      } else {
        out += '%';
        out += hex_digit(static_cast<unsigned char>(c) >> 4, HexCase::upper);
        out += hex_digit(static_cast<unsigned char>(c) & 0xF, HexCase::upper);
      }
    }
    return true;
  };
  if (put(broker) && out.size() < MAX_STEM_BYTES) {
    out += '-';
    put(ref);
  }
  return out;
}

Json _content(const std::optional<std::string>& c) {
  if (!c || c->empty()) return nullptr;
  Json out = Json::object();
  std::string_view rest = *c;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string name(piece.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    Json parsed = loads_or_discarded(value);
    out[name] = parsed.is_discarded() ? Json(value) : std::move(parsed);
    if (amp == std::string_view::npos) return out;
    rest.remove_prefix(amp + 1);
  }
}

Json _body(std::string_view text) {
  const std::string_view stripped = trim_view(text);
  if (stripped.empty() || stripped.front() == '{' || stripped.front() == '[') {
    Json parsed = loads_or_discarded(stripped);
    if (!parsed.is_discarded()) return redact(parsed);
  }
  return _mask_text(cut_utf8(stripped, MAX_RECORDED_BODY));
}

Json _body(const brokers::StreamMessage& raw) {
  if (!raw) return redact(nullptr);
  if (const auto* text = std::get_if<std::string>(&*raw)) return _body(std::string_view(*text));
  const auto& bytes = std::get<std::vector<std::uint8_t>>(*raw);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (valid_utf8(view)) return _body(view);
  return object_of("binary_b64", b64_std(view.substr(0, MAX_BINARY_SHOWN)), "len", bytes.size());
}

Recorder::Recorder(Settings& settings, const std::string& data_dir, AccountRows* rows, Now now, Monotonic mono)
    : dir(platform::utf8_under(data_dir, "captures")),
      settings_(settings),
      store_(settings.store),
      rows_(rows),
      now_(std::move(now)),
      mono_(mono ? std::move(mono) : Monotonic(steady_seconds)) {}

void Recorder::_check(bool force) {
  const double t = mono_();
  if (!force && checked_ && t - *checked_ < RECHECK_S) return;
  checked_ = t;
  // Broker words are re-read as often as the window, so an account saved
  // meanwhile files under its broker within the same few seconds.
  words_.clear();
  Json window;
  try {
    window = *settings_.shared_section_or_empty("recording");
  } catch (const SettingsError&) {
    // Stored settings that are no map hold no window.
  }
  from_.reset();
  until_.reset();
  // A window only another writer could store (no map, a bound without its
  // zone) cannot be compared with India time: it keeps recording off.
  if (!window.is_object()) return;
  try {
    until_ = bound(window.value("until", Json(nullptr)));
    from_ = bound(window.value("from", Json(nullptr)));
  } catch (const std::invalid_argument&) {
    from_.reset();
    until_.reset();
  }
}

bool Recorder::on() {
  _check(false);
  if (!until_) return false;
  const DateTime now = now_();
  return now < *until_ && (!from_ || now >= *from_);
}

std::string Recorder::_day() const { return now_().astimezone(IST).date_str(); }

Json Recorder::status() {
  _check(true);
  const DateTime now = now_();
  const bool open = until_ && now < *until_ && (!from_ || now >= *from_);
  const auto written = bytes_.find(_day());
  return object_of("on", open, "until", iso_or_null(until_), "from", iso_or_null(from_), "dir", dir,
                   "written_today", written == bytes_.end() ? std::uint64_t{0} : written->second);
}

Json Recorder::set(double hours, const std::string& start, const std::string& until) {
  static constexpr const char* REFUSED = "start and until need a time zone, and start must be before until";
  Json window;
  if (!until.empty()) {
    const DateTime end = whole_second(parse_ts(until));
    std::optional<DateTime> begin;
    if (!start.empty()) begin = whole_second(parse_ts(start));
    if (!has_time_zone(until) || (begin && (!has_time_zone(start) || !(*begin < end)))) throw RecordingWindowError(REFUSED);
    window = object_of("from", iso_or_null(begin), "until", iso_seconds(end));
  } else if (!std::isfinite(hours) || hours > MAX_WINDOW_HOURS) {
    throw RecordingWindowError("hours must be a number of hours up to 87840 (ten years)");
  } else if (hours > 0) {
    const auto ahead = std::chrono::duration_cast<Micros>(std::chrono::duration<double>(hours * 3600.0));
    window = object_of("from", nullptr, "until", iso_seconds(whole_second(now_().astimezone(IST) + ahead)));
  } else {
    window = object_of("from", nullptr, "until", nullptr);
  }
  settings_.update(Json{{"recording", window}});
  store_.audit("ui", "recording", window);
  return status();
}

const std::string& Recorder::_broker_word(const std::string& ref) {
  auto known = words_.find(ref);
  if (known == words_.end()) {
    // Alerts bring refs of their own choosing: the map stays small.
    if (words_.size() >= 256) words_.clear();
    known = words_.emplace(ref, _read_broker_word(ref)).first;
  }
  return known->second;
}

std::string Recorder::_read_broker_word(const std::string& ref) {
  if (ref.empty() || !rows_) return "zentrovia";
  try {
    const std::optional<std::string> broker = rows_->broker_of(ref);
    if (!broker || broker->empty()) return "unknown";
    return *broker;
  } catch (...) {
    return "unknown";
  }
}

// The day's folder and the captures folder, owner-only as the other data.
void Recorder::make_folder(const std::filesystem::path& folder) const {
  platform::create_owner_only_folders(folder);
  platform::owner_only(platform::utf8_path(dir));
  platform::owner_only(folder);
}

void Recorder::_write(const std::string& ref, const Json& rec, const MaskedMember& masked) {
  namespace fs = std::filesystem;
  const std::string day = _day();
  if (const auto used = bytes_.find(day); used != bytes_.end() && used->second > MAX_DAY_BYTES) return;
  const std::string word = _broker_word(ref);
  if (word == "paper") return;
  const fs::path folder = platform::utf8_path(dir) / platform::utf8_path(day);
  // The day's folder is made once; a folder removed meanwhile is made again
  // when its file cannot be opened.
  if (made_ != day) {
    make_folder(folder);
    made_ = day;
  }
  std::string text;
  {
    // The line is written as it is assembled: members in the record's
    // order, and a masked body straight from the caller's value.
    JsonWriter out(text, Escapes::utf8);
    auto member = [&out](std::string_view key) {
      out.raw(", ");
      out.text(key);
      out.raw(": ");
    };
    out.raw("{\"at\": ");
    out.text(iso(now_()));
    member("account");
    out.text(ref);
    member("broker");
    out.text(word);
    for (const auto& [key, value] : rec.get_ref<const Json::object_t&>()) {
      member(key);
      if (masked.body && key == masked.key)
        redact_into(out, *masked.body);
      else
        out.value(value);
    }
    out.raw("}\n");
  }
  const fs::path file = folder / platform::utf8_path(_capture_stem(word, ref.empty() ? "all" : ref) + ".jsonl");
  using Stream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
  Stream out(platform::open_stream(file, "ab"), &std::fclose);
  if (!out) {
    make_folder(folder);
    out = Stream(platform::open_stream(file, "ab"), &std::fclose);
  }
  if (!out) return;
  // Captures hold account ids, order details and what masking missed.
  platform::owner_only(file);
  // Unbuffered, so the line goes in one write at the end and lines from
  // other writers never interleave with it.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  const bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
  // A full disk shows at the flush; a line that did not reach the file is not counted.
  if (!written || std::fflush(out.get()) != 0) return;
  bytes_[day] += utf8_length(text);
}

void Recorder::rest(const std::string& ref, const Request& req, const std::optional<Response>& resp, double ms,
                    bool ordering, const std::string& error) {
  try {
    auto [host, path] = host_and_path(req.url);
    // A JSON reply is masked as the line is written (its place here held by
    // null), the largest part of the line never copied.
    const bool json_reply = resp && resp->json && !resp->json->is_null();
    Json reply;
    if (!json_reply) reply = _body(std::string_view(cut_utf8(resp ? resp->text : std::string(), MAX_RECORDED_BODY)));
    Json rec = object_of("type", "rest", "order_call", ordering, "method", req.method, "host", std::move(host),
                         "path", masked_path(path), "params",
                         req.params && !req.params->is_null() ? redact_request(*req.params) : Json::object(), "body",
                         request_body(req), "status", resp ? Json(resp->status) : Json(nullptr), "reply",
                         std::move(reply), "ms", std::round(ms * 10.0) / 10.0);
    if (!error.empty()) rec["error"] = cut_utf8(_mask_text(error), MAX_ERROR);
    _write(ref, rec, json_reply ? MaskedMember{"reply", &*resp->json} : MaskedMember{});
  } catch (...) {  // a capture never fails the call it records
  }
}

void Recorder::ws(const std::string& ref, const brokers::StreamMessage& raw, const std::string& kind,
                  const std::optional<std::string>& event) {
  try {
    _write(ref, object_of("type", "ws", "event", event ? Json(*event) : Json(nullptr), "kind", kind, "msg",
                          _body(raw)));
  } catch (...) {  // a capture never fails the stream it records
  }
}

void Recorder::postback(const std::string& ref, const Json& payload, const std::string& status) {
  try {
    Json msg = payload.is_string() ? _body(std::string_view(payload.get_ref<const std::string&>())) : redact(payload);
    _write(ref, object_of("type", "postback", "status", status, "msg", std::move(msg)));
  } catch (...) {  // a capture never fails the postback route
  }
}

void Recorder::zentrovia(const Json& env, const Json& ack, const std::string& source) {
  try {
    // Members are read in place: a deep body is only ever walked by redact,
    // which stops at its depth.
    static const Json no_body = Json::object();
    const Json* body = env.is_object() && env.contains("body") ? &env.at("body") : &no_body;
    if (body->is_null() || body->empty()) body = &no_body;
    const Json* strategy = env.is_object() && env.contains("strategy") ? &env.at("strategy") : &no_body;
    _write(envelope_ref(*body), object_of("type", "zentrovia", "source", source, "kind", scalar_or_null(env, "kind"),
                                          "id", scalar_or_null(env, "id"), "strategy", scalar_or_null(*strategy, "id"),
                                          "op", scalar_or_null(*body, "op"), "body", redact(*body), "ack",
                                          redact(ack)));
  } catch (...) {  // a capture never fails the alert intake
  }
}

}  // namespace executor
