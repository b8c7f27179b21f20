// An ordered route table: the first route whose path pattern and method match
// a request takes it. "{name}" matches one path segment (no "/", not empty),
// "{name:path}" the rest of the path, slashes included.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace executor::net {

using PathParams = std::map<std::string, std::string, std::less<>>;

// A compiled path pattern such as "/api/users/{name}" or "/postback/{rest:path}".
class PathPattern {
 public:
  // Throws std::invalid_argument for a malformed pattern.
  explicit PathPattern(std::string_view pattern);
  // The parameters when `path` (already percent-decoded) matches.
  std::optional<PathParams> match(std::string_view path) const;
  const std::string& text() const { return text_; }
  // Matches one path only, its own text: no parameters.
  bool literal() const { return pieces_.size() == 1 && pieces_[0].kind == Piece::Literal; }

 private:
  struct Piece {
    enum Kind { Literal, Segment, Tail } kind;
    std::string text;  // literal text, or the parameter's name
  };
  bool match_from(size_t piece, std::string_view rest, PathParams& out) const;

  std::string text_;
  std::vector<Piece> pieces_;
};

// What a route answers besides its handler's own work.
struct RouteLimits {
  // Largest accepted body in bytes; a longer one is answered 413 with
  // {"detail": too_large_detail} before the whole body is read. Unset means
  // the server's general limit.
  std::optional<size_t> max_body;
  std::string too_large_detail = "too large";
  // The handler answers a longer body itself, in place of the 413: it runs
  // with an empty body and the request's `over_limit` set. The rest of the
  // body is never read and the connection closes after the answer.
  bool handler_answers_too_large = false;
};

// The table, generic over what a route carries (the server stores handlers).
template <typename Target>
class RouteTable {
 public:
  struct Route {
    std::vector<std::string> methods;  // upper case, in the order given
    PathPattern pattern;
    Target target;
    RouteLimits limits;
  };

  struct Match {
    enum Kind { Found, MethodNotAllowed, NotFound } kind = NotFound;
    const Route* route = nullptr;  // the route found, or the first whose path matched
    PathParams params;
    // "GET, POST": the methods of `route`, for the Allow header of a 405.
    std::string allow() const;
  };

  // Throws std::invalid_argument for a malformed pattern or no methods.
  void add(std::vector<std::string> methods, std::string_view pattern, Target target, RouteLimits limits = {});
  Match match(std::string_view method, std::string_view path) const;
  size_t size() const { return routes_.size(); }

 private:
  // Whether route `i` takes `method` (Found), or `partial` is the first
  // route whose path matched (MethodNotAllowed).
  bool try_route(size_t i, std::string_view method, std::string_view path, Match& partial, Match& found) const;

  std::vector<Route> routes_;
  // The routes without parameters by their path, and the others, each in
  // table order: a request's path is looked up rather than tried against
  // every route, and the order of the whole table still decides.
  std::map<std::string, std::vector<size_t>, std::less<>> by_path_;
  std::vector<size_t> patterned_;
};

// Turns the method names to upper case; throws when the list is empty.
std::vector<std::string> normalise_methods(std::vector<std::string> methods);

template <typename Target>
std::string RouteTable<Target>::Match::allow() const {
  std::string out;
  if (!route) return out;
  for (const auto& m : route->methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

template <typename Target>
void RouteTable<Target>::add(std::vector<std::string> methods, std::string_view pattern, Target target,
                             RouteLimits limits) {
  routes_.push_back(Route{normalise_methods(std::move(methods)), PathPattern(pattern), std::move(target),
                          std::move(limits)});
  const PathPattern& added = routes_.back().pattern;
  if (added.literal())
    by_path_[added.text()].push_back(routes_.size() - 1);
  else
    patterned_.push_back(routes_.size() - 1);
}

template <typename Target>
bool RouteTable<Target>::try_route(size_t i, std::string_view method, std::string_view path, Match& partial,
                                   Match& found) const {
  const Route& r = routes_[i];
  auto params = r.pattern.match(path);
  if (!params) return false;
  for (const auto& m : r.methods) {
    if (m == method) {
      found = Match{Match::Found, &r, std::move(*params)};
      return true;
    }
  }
  if (!partial.route) partial = Match{Match::MethodNotAllowed, &r, {}};
  return false;
}

template <typename Target>
typename RouteTable<Target>::Match RouteTable<Target>::match(std::string_view method, std::string_view path) const {
  Match partial, found;
  static const std::vector<size_t> none;
  const auto exact = by_path_.find(path);
  const std::vector<size_t>& same = exact == by_path_.end() ? none : exact->second;
  // The two lists merged in table order.
  auto a = same.begin();
  auto b = patterned_.begin();
  while (a != same.end() || b != patterned_.end()) {
    const bool from_a = b == patterned_.end() || (a != same.end() && *a < *b);
    const size_t i = from_a ? *a++ : *b++;
    if (try_route(i, method, path, partial, found)) return found;
  }
  return partial;
}

}  // namespace executor::net
