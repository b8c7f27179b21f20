#include "executor/cloud/replies.h"

#include <expat.h>

#include <array>
#include <unordered_map>
#include <utility>

#include "executor/core/text.h"

namespace executor::cloud {
namespace {

// Far deeper than any AWS reply; the tree's own walks recurse.
constexpr size_t MAX_DEPTH = 256;

struct Builder {
  XML_Parser parser = nullptr;
  std::optional<XmlElement> root;
  std::vector<XmlElement*> open;  // the path from the root to the element being read
  // The own text of the innermost open element while it has no child yet:
  // expat hands it over in pieces (a line at a time, entities apart).
  std::string pending;
  bool refused = false;
  // Namespace declarations in scope: for each prefix ("" for the default)
  // its bindings, innermost last, and the prefixes each open element
  // declared. Resolved here rather than by expat's namespace mode, which
  // costs a third of the parse; a look-up costs the same however many
  // prefixes are declared.
  std::unordered_map<std::string, std::vector<std::string>> bindings;
  std::vector<std::string> declaring;  // the open elements' prefixes, in order
  std::vector<size_t> declared;        // how many of them each open element added

  const std::string* namespace_of(std::string_view prefix) const {
    const auto it = bindings.find(std::string(prefix));
    return it == bindings.end() || it->second.empty() ? nullptr : &it->second.back();
  }

  void bind(std::string_view prefix, const char* uri) {
    declaring.emplace_back(prefix);
    bindings[declaring.back()].emplace_back(uri);
  }

  void unbind(size_t count) {
    for (; count > 0; --count) {
      const auto it = bindings.find(declaring.back());
      it->second.pop_back();
      if (it->second.empty()) bindings.erase(it);
      declaring.pop_back();
    }
  }

  // A blank own text is kept as none: every reader trims it to nothing, and
  // the indentation between an element's children is most of a reply's
  // character data.
  void settle_text() {
    if (!open.empty() && !pending.empty() && pending.find_first_not_of(" \t\r\n") != std::string::npos)
      open.back()->text = std::move(pending);
    pending.clear();
  }

  void stop() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

// "{namespace}local" for a name whose prefix (or the default) is bound to a
// namespace, the bare local name otherwise; nothing for an unbound prefix.
std::optional<std::string> qualified(const Builder& b, std::string_view name) {
  const size_t colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  const std::string* ns = b.namespace_of(prefix);
  if (!ns) {
    if (!prefix.empty()) return std::nullopt;
    return std::string(local);
  }
  if (ns->empty()) return std::string(local);  // xmlns="" undoes the default
  std::string out;
  out.reserve(ns->size() + local.size() + 2);
  out += '{';
  out += *ns;
  out += '}';
  out += local;
  return out;
}

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& b = *static_cast<Builder*>(data);
  if (b.open.size() >= MAX_DEPTH) return b.stop();
  b.settle_text();
  size_t added = 0;
  for (const XML_Char** a = atts; *a; a += 2) {
    const std::string_view att(a[0]);
    if (att == "xmlns") {
      b.bind("", a[1]);
    } else if (att.substr(0, 6) == "xmlns:") {
      b.bind(att.substr(6), a[1]);
    } else {
      continue;
    }
    ++added;
  }
  b.declared.push_back(added);
  std::optional<std::string> tag = qualified(b, name);
  if (!tag) return b.stop();
  XmlElement e{std::move(*tag), std::nullopt, {}};
  if (b.open.empty()) {
    b.root = std::move(e);
    b.open.push_back(&*b.root);
  } else {
    auto& siblings = b.open.back()->children;
    siblings.push_back(std::move(e));
    b.open.push_back(&siblings.back());
  }
}

void on_end(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  if (b.refused) return;  // expat may still report the element it was stopped in
  b.settle_text();
  b.open.pop_back();
  b.unbind(b.declared.back());
  b.declared.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto& b = *static_cast<Builder*>(data);
  if (b.refused || b.open.empty()) return;
  if (!b.open.back()->children.empty()) return;  // text after a child is not the element's own
  b.pending.append(s, static_cast<size_t>(len));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->stop();
}

void find_into(const XmlElement& e, std::string_view name, std::vector<const XmlElement*>& out) {
  if (_strip(e.tag) == name) out.push_back(&e);
  for (const XmlElement& c : e.children) find_into(c, name, out);
}

const XmlElement* first_named(const XmlElement& e, std::string_view name) {
  if (_strip(e.tag) == name) return &e;
  for (const XmlElement& c : e.children)
    if (const XmlElement* hit = first_named(c, name)) return hit;
  return nullptr;
}

std::string own_text(const XmlElement* e) { return e && e->text ? trim(*e->text) : std::string(); }

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view text) {
  Builder b;
  b.parser = XML_ParserCreate(nullptr);
  if (!b.parser) return std::nullopt;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, on_start, on_end);
  XML_SetCharacterDataHandler(b.parser, on_text);
  XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
  // Fed in pieces: expat takes a length of int.
  constexpr size_t PIECE = 1 << 20;
  bool ok = true;
  do {
    const size_t n = std::min(PIECE, text.size());
    const bool last = n == text.size();
    ok = XML_Parse(b.parser, text.data(), static_cast<int>(n), last) == XML_STATUS_OK;
    text.remove_prefix(n);
    if (last) break;
  } while (ok);
  XML_ParserFree(b.parser);
  if (!ok || b.refused || !b.root || !b.open.empty()) return std::nullopt;
  return std::move(b.root);
}

std::string_view _strip(std::string_view tag) {
  const size_t cut = tag.find('}');
  return cut == std::string_view::npos ? tag : tag.substr(cut + 1);
}

const XmlElement* child(const XmlElement* e, std::initializer_list<std::string_view> path) {
  for (std::string_view name : path) {
    if (!e) return nullptr;
    const XmlElement* next = nullptr;
    for (const XmlElement& c : e->children)
      if (_strip(c.tag) == name) {
        next = &c;
        break;
      }
    e = next;
  }
  return e;
}

std::vector<const XmlElement*> kids(const XmlElement* e, std::string_view name, std::string_view tag) {
  std::vector<const XmlElement*> out;
  if (const XmlElement* list = child(e, {name}))
    for (const XmlElement& c : list->children)
      if (_strip(c.tag) == tag) out.push_back(&c);
  return out;
}

std::string child_text(const XmlElement* e, std::initializer_list<std::string_view> path) {
  return own_text(child(e, path));
}

std::vector<const XmlElement*> xml_find(const XmlElement& root, std::string_view name) {
  std::vector<const XmlElement*> out;
  find_into(root, name, out);
  return out;
}

std::string xml_text(const XmlElement& root, std::string_view name) { return own_text(first_named(root, name)); }

std::string _aws_words(std::string_view code, std::string_view msg) {
  static constexpr std::string_view NOT_ALLOWED =
      "These AWS keys aren't allowed to do this. Give the user the policy shown here";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> WORDS{{
      {"AuthFailure", "AWS didn't accept these keys (check the access key ID and secret)"},
      {"InvalidClientTokenId", "AWS doesn't know this access key ID"},
      {"SignatureDoesNotMatch", "The secret access key doesn't match this access key ID"},
      {"UnauthorizedOperation", NOT_ALLOWED},
      {"AccessDenied", NOT_ALLOWED},
      {"AccessDeniedException", NOT_ALLOWED},
      {"OptInRequired", "This AWS account isn't set up for EC2 in this region yet (finish the account sign-up)"},
      {"AddressLimitExceeded", "This AWS account has no Elastic IP left in this region (5 is the usual limit)"},
      {"VcpuLimitExceeded", "This AWS account can't start another server in this region (vCPU limit)"},
      {"PendingVerification", "AWS is still verifying this account; try again later"},
  }};
  for (const auto& [known, words] : WORDS)
    if (known == code) return std::string(words) + " (" + std::string(code) + ": " + std::string(msg) + ")";
  if (!code.empty() || !msg.empty()) return "AWS: " + std::string(msg) + " (" + std::string(code) + ")";
  return {};
}

}  // namespace executor::cloud
