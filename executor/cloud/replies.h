// Reading AWS's XML replies and wording its errors. A reply becomes a small
// element tree (namespace-qualified tags, each element's own text, children
// in order); elements are found by local name only, namespaces ignored, so
// EC2's bare error layout and STS's and CloudWatch's namespaced one read
// alike. A missing element is a null pointer, never an error.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace executor::cloud {

struct XmlElement {
  std::string tag;                  // "{namespace}local", or the bare local name
  // Character data before the first child, entities decoded; none when
  // there is none or it is only blanks.
  std::optional<std::string> text;
  std::vector<XmlElement> children;
};

// Parses a whole document; std::nullopt for text that is not well-formed XML,
// and for a document that declares a DOCTYPE (entity expansion is never
// wanted from AWS, so such a reply counts as unreadable) or nests deeper than
// any AWS reply does.
std::optional<XmlElement> parse_xml(std::string_view text);

// The local name: the text after the first "}", the whole tag without one.
std::string_view _strip(std::string_view tag);

// One level per name, the first direct child of that local name each time;
// `e` itself without names. Null when `e` is null or a level has no match.
const XmlElement* child(const XmlElement* e, std::initializer_list<std::string_view> path = {});
// The direct children named `tag` of child(e, {name}), in order.
std::vector<const XmlElement*> kids(const XmlElement* e, std::string_view name, std::string_view tag = "item");
// The trimmed own text of child(e, path); empty when missing.
std::string child_text(const XmlElement* e, std::initializer_list<std::string_view> path = {});
// Every element named `name` under and including `root`, depth first, each
// before its children.
std::vector<const XmlElement*> xml_find(const XmlElement& root, std::string_view name);
// The trimmed own text of the first element xml_find would list; empty when none.
std::string xml_text(const XmlElement& root, std::string_view name);

// The user's sentence for an AWS error code and message: the known codes'
// words with the code and message in parentheses, "AWS: <msg> (<code>)" for
// others, and the empty text when both are empty.
std::string _aws_words(std::string_view code, std::string_view msg);

}  // namespace executor::cloud
