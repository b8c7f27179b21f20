// gzip on the server's way out: whether a request takes it, the compression
// itself, and the middleware that compresses the JSON answers going to a
// browser on another computer.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "executor/net/http_server.h"

namespace executor::net {

// Whether an Accept-Encoding value allows gzip: named with a weight above 0,
// or, when it is not named, "*" with a weight above 0.
bool accepts_gzip(std::string_view header);

// `text` as one gzip member. Throws std::bad_alloc when zlib cannot start.
std::string gzip_text(std::string_view text, int level);

// JSON answers at least this long go compressed: below it the whole answer
// fits one TCP segment either way, and gzip only costs CPU.
inline constexpr std::size_t JSON_GZIP_MIN_BYTES = 1400;
// zlib's level for them: on a dashboard's 31 kB state level 1 sends 16%
// more bytes than level 6 (2.6 against 2.2 kB) for 0.6-0.8 of its CPU
// (the figures are in the benchmarks' notes).
inline constexpr int JSON_GZIP_LEVEL = 1;

struct JsonCompression {
  std::size_t min_bytes = JSON_GZIP_MIN_BYTES;
  int level = JSON_GZIP_LEVEL;
  // Whether the request's client is worth the CPU: a browser on this
  // computer reads the answer at memory speed and is left as it is. (Not
  // named "far": the Windows headers define that word away.)
  std::function<bool(const HttpRequest&)> remote;
};

// The middleware. For a far client, a JSON answer (and a 304 under /api/)
// varies with Accept-Encoding; to one that takes gzip a strong ETag becomes
// weak, since one tag then names the plain and the compressed bytes alike
// (If-None-Match is compared weakly, so the browser's next ask still meets
// it), and a 200 of at least min_bytes goes compressed.
Middleware json_compression(JsonCompression options);

}  // namespace executor::net
