#include "executor/net/router.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "executor/core/text.h"

namespace executor::net {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

[[noreturn]] void bad_pattern(std::string_view pattern, const std::string& why) {
  throw std::invalid_argument("The route pattern \"" + std::string(pattern) + "\" is not valid: " + why + ".");
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  if (pattern.empty() || pattern[0] != '/') bad_pattern(pattern, "it must start with \"/\"");
  size_t i = 0;
  while (i < pattern.size()) {
    if (!pieces_.empty() && pieces_.back().kind == Piece::Tail) bad_pattern(pattern, "a path tail must come last");
    if (pattern[i] != '{') {
      size_t end = pattern.find('{', i);
      if (end == std::string_view::npos) end = pattern.size();
      std::string lit(pattern.substr(i, end - i));
      if (lit.find('}') != std::string::npos) bad_pattern(pattern, "it has an unmatched \"}\"");
      pieces_.push_back({Piece::Literal, std::move(lit)});
      i = end;
      continue;
    }
    size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) bad_pattern(pattern, "it has an unmatched \"{\"");
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    std::string_view name = inner.substr(0, inner.find(':'));
    std::string_view type = name.size() < inner.size() ? inner.substr(name.size() + 1) : "str";
    if (!valid_name(name)) bad_pattern(pattern, "a parameter name is empty or has odd characters");
    if (type != "str" && type != "path") bad_pattern(pattern, "only the parameter types str and path exist");
    if (!pieces_.empty() && pieces_.back().kind != Piece::Literal)
      bad_pattern(pattern, "two parameters must be separated by text");
    pieces_.push_back({type == "path" ? Piece::Tail : Piece::Segment, std::string(name)});
    i = close + 1;
  }
}

std::optional<PathParams> PathPattern::match(std::string_view path) const {
  PathParams out;
  if (!match_from(0, path, out)) return std::nullopt;
  return out;
}

bool PathPattern::match_from(size_t index, std::string_view rest, PathParams& out) const {
  if (index == pieces_.size()) return rest.empty();
  const Piece& p = pieces_[index];
  switch (p.kind) {
    case Piece::Literal:
      return rest.substr(0, p.text.size()) == p.text && match_from(index + 1, rest.substr(p.text.size()), out);
    case Piece::Tail:
      out[p.text] = std::string(rest);
      return true;
    case Piece::Segment: {
      // One segment, longest first, so "{name}.json" still finds its suffix.
      size_t limit = std::min(rest.find('/'), rest.size());
      for (size_t n = limit; n >= 1; --n) {
        if (match_from(index + 1, rest.substr(n), out)) {
          out[p.text] = std::string(rest.substr(0, n));
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

std::vector<std::string> normalise_methods(std::vector<std::string> methods) {
  if (methods.empty()) throw std::invalid_argument("A route needs at least one method.");
  for (auto& m : methods) m = to_upper(m);
  return methods;
}

}  // namespace executor::net
