// Small ZIP archives made in place for tests and benchmarks: each member
// deflated (or stored), with the local headers and the central directory a
// ZIP reader needs; and single gzip files. Header-only, so programs that link only zlib can use it.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace executor::test {

namespace zip_detail {
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
// Deflate with zlib's window bits: negative for raw deflate, 16 + 15 for a
// gzip file.
inline std::string deflate_bits(const std::string& data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}
// Raw deflate (no zlib header), as ZIP method 8 holds it.
inline std::string deflate_raw(const std::string& data) { return deflate_bits(data, -MAX_WBITS); }
}  // namespace zip_detail

// An archive of (name, bytes) members in this order.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members, bool deflate = true) {
  using namespace zip_detail;
  std::string out, directory;
  for (const auto& [name, data] : members) {
    const std::string packed = deflate ? deflate_raw(data) : data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto at = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& s, bool central) {
      put32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(s, 20);                    // made by
      put16(s, 20);                                 // needed to extract
      put16(s, 0);                                  // flags
      put16(s, deflate ? 8 : 0);                    // method
      put16(s, 0);                                  // time
      put16(s, 0x21);                               // date: 1980-01-01
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(packed.size()));
      put32(s, static_cast<std::uint32_t>(data.size()));
      put16(s, static_cast<std::uint16_t>(name.size()));
      put16(s, 0);  // extra
      if (central) {
        put16(s, 0);  // comment
        put16(s, 0);  // disk
        put16(s, 0);  // internal attributes
        put32(s, 0);  // external attributes
        put32(s, at);
      }
      s += name;
    };
    header(out, false);
    out += packed;
    header(directory, true);
  }
  const auto dir_at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, dir_at);
  put16(out, 0);
  return out;
}

// The gzip file of `text` (one member), as broker file hosts serve masters.
inline std::string gzip_text(const std::string& text) { return zip_detail::deflate_bits(text, 16 + MAX_WBITS); }

}  // namespace executor::test
