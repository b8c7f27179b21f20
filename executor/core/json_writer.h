// Stored JSON text written piece by piece (the form of dumps), for callers
// that write a document while walking data of their own.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

// The text replaces what `out` held; finish() (or the destructor) cuts `out`
// to it.
class JsonWriter {
 public:
  JsonWriter(std::string& out, Escapes escapes = Escapes::ascii);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // A whole value, as dumps writes it.
  void value(const Json& v);
  // A JSON string.
  void text(std::string_view s);
  // Punctuation as it stands: "{", ", ", ": ", "}".
  void raw(std::string_view s);
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace executor
