#include "executor/net/compression.h"

#include <zlib.h>

#include <new>
#include <optional>

#include "executor/core/text.h"

namespace executor::net {

namespace {

// Whether a weight is a qvalue above zero: "0" or "1", each with up to three
// decimals, "1" with zeros only. A weight that is none of these counts as no
// consent, as zero does.
bool weight_above_zero(std::string_view q) {
  const std::size_t dot = q.find('.');
  const std::string_view whole = q.substr(0, dot), part = dot == std::string_view::npos ? "" : q.substr(dot + 1);
  if ((whole != "0" && whole != "1") || part.size() > 3) return false;
  if (part.find_first_not_of(whole == "1" ? "0" : "0123456789") != std::string_view::npos) return false;
  return whole == "1" || part.find_first_not_of('0') != std::string_view::npos;
}

// One item of an Accept-Encoding value: its coding, lower-cased, and whether
// its weight (1 when it names none) is above zero.
struct Coding {
  std::string name;
  bool wanted = true;
};

Coding coding_of(std::string_view item) {
  std::size_t semi = item.find(';');
  Coding c{to_lower(trim_view(item.substr(0, semi)))};
  while (semi != std::string_view::npos) {
    item.remove_prefix(semi + 1);
    semi = item.find(';');
    const std::string_view param = trim_view(item.substr(0, semi));
    if (param.starts_with("q=") || param.starts_with("Q=")) {
      c.wanted = weight_above_zero(trim_view(param.substr(2)));
      break;
    }
  }
  return c;
}

}  // namespace

// gzip by name (or its old alias) decides wherever it stands; "*" speaks only
// for the codings the value does not name, so "*;q=1, gzip;q=0" refuses it.
bool accepts_gzip(std::string_view header) {
  std::optional<bool> any;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const Coding c = coding_of(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (c.name == "gzip" || c.name == "x-gzip") return c.wanted;
    if (c.name == "*" && !any) any = c.wanted;
  }
  return any.value_or(false);
}

std::string gzip_text(std::string_view text, int level) {
  z_stream zs{};
  // 16 + 15 window bits: a gzip header and trailer around the deflate data.
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole output, so one call with Z_FINISH ends it.
  const int done = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (done != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

namespace {

bool json_answer(const HttpRequest& req, const HttpResponse& res) {
  if (res.status == 304) return req.path.starts_with("/api/");
  const auto type = res.header("Content-Type");
  return type && to_lower(*type).starts_with("application/json");
}

// Adds Accept-Encoding to the answer's Vary, keeping what is there.
void vary_by_encoding(HttpResponse& res) {
  const auto vary = res.header("Vary");
  if (!vary || trim_view(*vary).empty()) return res.set_header("Vary", "Accept-Encoding");
  if (to_lower(*vary).find("accept-encoding") != std::string::npos || trim_view(*vary) == "*") return;
  res.set_header("Vary", *vary + ", Accept-Encoding");
}

void weaken_tag(HttpResponse& res) {
  const auto tag = res.header("ETag");
  if (tag && tag->starts_with('"')) res.set_header("ETag", "W/" + *tag);
}

}  // namespace

Middleware json_compression(JsonCompression options) {
  return [options = std::move(options)](HttpRequest& req, Next next) -> boost::asio::awaitable<HttpResponse> {
    HttpResponse res = co_await next(req);
    if (!options.remote || !options.remote(req) || !json_answer(req, res)) co_return res;
    vary_by_encoding(res);
    if (!accepts_gzip(req.header("Accept-Encoding").value_or(""))) co_return res;
    weaken_tag(res);
    if (res.status != 200 || res.content().size() < options.min_bytes || res.header("Content-Encoding")) co_return res;
    res.replace_body(gzip_text(res.content(), options.level));
    res.set_header("Content-Encoding", "gzip");
    co_return res;
  };
}

}  // namespace executor::net
