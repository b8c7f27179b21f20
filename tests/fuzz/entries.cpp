/*
 * Keeps the table of entry names and functions, and finds an entry in it by name.
 */
#include "tests/fuzz/entries.h"

#include <stdexcept>
#include <string>

namespace executor::fuzz {

const std::vector<Entry>& entries() {
  // Built once, on the first call, and kept until the program ends, so references to its elements
  // stay valid.
  static const std::vector<Entry> all = {
      {"json", json},
      {"decimal", decimal},
      {"http_request", http_request},
      {"websocket", websocket},
      {"tradingview", tradingview},
      {"signal_frames", signal_frames},
      {"setup", setup},
      {"book", book},
      {"master", master},
      {"mqtt_frames", mqtt_frames},
      {"nats_frames", nats_frames},
      {"http_reply", http_reply},
      {"websocket_upgrade", websocket_upgrade},
      {"cloud_replies", cloud_replies},
      {"bundle", bundle},
      {"setup_import", setup_import},
      {"signal_sequence", signal_sequence},
      {"replies", replies},
      {"stream_messages", stream_messages},
      {"certificate", certificate},
      {"postback", postback},
  };
  return all;
}

const Entry& entry(std::string_view name) {
  for (const Entry& e : entries())
    if (e.name == name) return e;
  // The result is a reference, so an unknown name has nothing to return and throws. The match is
  // exact, case included.
  throw std::out_of_range("no fuzz entry named " + std::string(name));
}

}  // namespace executor::fuzz
