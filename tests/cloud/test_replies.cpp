// Reading AWS's XML replies by local name, and AWS's errors in words.
#include <gtest/gtest.h>

#include "executor/cloud/replies.h"
#include "tests/support/support.h"

namespace executor::cloud {
namespace test_replies {

// Reads XML into a tree, looks things up in it, and checks the sentences made from AWS's error
// codes. Tests get a tree from literal text through this helper, or from a stored reply through
// sample, and query it by local name, so namespaces need not be known. Text that does not parse
// becomes an exception that quotes it, which keeps a broken sample from looking like an empty
// answer. The lookups return pointers into the tree, so the root has to stay in a variable for as
// long as they are used.
XmlElement parsed(const std::string& text) {
  auto root = parse_xml(text);
  if (!root) throw std::runtime_error("does not parse: " + text);
  return std::move(*root);
}

XmlElement sample(const std::string& name) { return parsed(test::read_file(test::fixture("cloud/" + name))); }

// A tag is kept as {namespace}name. Text that is only blanks counts as none, but blanks around
// other text stay, and a carriage return with its line feed becomes one line feed.
TEST(Xml, TreeKeepsNamespacesOwnTextAndOrder) {
  const XmlElement root = parsed("<a xmlns='urn:x'>lead<b>1&amp;2</b>tail<c/><n:d xmlns:n='urn:y'> </n:d></a>");
  EXPECT_EQ(root.tag, "{urn:x}a");
  EXPECT_EQ(root.text, "lead");  // the text after a child is not the element's own
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].text, "1&2");
  EXPECT_EQ(root.children[1].text, std::nullopt);
  EXPECT_EQ(root.children[2].tag, "{urn:y}d");
  EXPECT_EQ(root.children[2].text, std::nullopt);  // blanks only
  // Text that comes in pieces (lines, entities) is one text.
  EXPECT_EQ(parsed("<m>a\n  b&lt;c\r\n</m>").text, "a\n  b<c\n");
}

TEST(Xml, NamespacesFollowTheirScope) {
  const XmlElement root = parsed(
      "<p:a xmlns:p='urn:p' xmlns='urn:d'><b/><c xmlns=''><d/></c><p:e xmlns:p='urn:q'/><f xmlns='urn:f'/><g/></p:a>");
  EXPECT_EQ(root.tag, "{urn:p}a");
  std::vector<std::string> tags;
  for (const XmlElement& c : root.children) tags.push_back(c.tag);
  // A declaration holds for its own element and what lies inside it. So e takes the rebound
  // prefix, xmlns='' leaves c and d without a namespace, and g, after f has closed, is back in
  // urn:d.
  EXPECT_EQ(tags, (std::vector<std::string>{"{urn:d}b", "c", "{urn:q}e", "{urn:f}f", "{urn:d}g"}));
  EXPECT_EQ(root.children[1].children[0].tag, "d");
  EXPECT_FALSE(parse_xml("<x:a/>"));  // a prefix never declared
}

TEST(Xml, UnreadableTextGivesNothing) {
  // Each entity repeats the one before ten times, so &c; would grow to 10 x 10 x 10 = 1000
  // characters. The parser refuses any DOCTYPE, even the bare one in the list below, so nothing is
  // expanded.
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><l>&c;</l>";
  // This text is well formed; 300 nested elements are refused for their depth alone.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  for (int i = 0; i < 300; ++i) deep += "</x>";
  for (const std::string& bad : {std::string("<html><body>Bad Gateway</body>"), std::string("not xml"),
                                 std::string("{\"a\": 1}"), bomb, std::string("<!DOCTYPE r><r/>"), deep,
                                 std::string("<a></b>"), std::string("<a/><b/>")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    // Bad text gives an empty result and no exception, so a caller must test the result before
    // using it.
    EXPECT_FALSE(parse_xml(bad));
  }
}

TEST(Xml, StripGivesTheLocalName) {
  EXPECT_EQ(_strip("{urn:x}Code"), "Code");
  EXPECT_EQ(_strip("Code"), "Code");
  // The cut is at the first closing brace, so a later one stays in the name.
  EXPECT_EQ(_strip("{a}b}c"), "b}c");
}

TEST(Xml, ChildFollowsAnExactPathOfFirstMatches) {
  const XmlElement root = parsed(
      "<r xmlns='urn:x'><i><n>first</n></i><i><s><name>second</name></s></i>"
      "<list><item>1</item><other>x</other><item>2</item></list><only><b>kid</b></only><blank>  </blank></r>");
  // An empty path gives the starting element itself, and a null start gives null, so lookups can
  // be chained without a check between them.
  EXPECT_EQ(child(&root), &root);
  EXPECT_EQ(child(nullptr, {"i"}), nullptr);
  // The first "i" lacks "s": the walk ends there, the second is not tried.
  EXPECT_EQ(child(&root, {"i", "s"}), nullptr);
  EXPECT_EQ(child_text(&root, {"i", "n"}), "first");
  // child_text gives an empty string both for an element without text and for one that is missing;
  // only child can tell the two apart.
  EXPECT_EQ(child_text(&root, {"only"}), "");   // only child elements
  EXPECT_EQ(child_text(&root, {"blank"}), "");  // only white space
  EXPECT_EQ(child_text(&root, {"missing"}), "");
  // Without a third argument kids collects the elements named "item", which is how EC2 writes its
  // lists, and passes over the "other" between them.
  const auto items = kids(&root, "list");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[1]->text, "2");
  EXPECT_TRUE(kids(&root, "nothing").empty());
  EXPECT_TRUE(kids(nullptr, "list").empty());
  EXPECT_EQ(kids(&root, "list", "other").size(), 1u);
}

TEST(Xml, FindWalksTheTreeRootFirstEachBeforeItsChildren) {
  const XmlElement root = parsed("<item><a><item>2<item>3</item></item></a><item>4</item></item>");
  const auto found = xml_find(root, "item");
  ASSERT_EQ(found.size(), 4u);
  // The root is compared by address because it has no text of its own to read.
  EXPECT_EQ(found[0], &root);
  EXPECT_EQ(*found[1]->text, "2");
  EXPECT_EQ(*found[2]->text, "3");
  // The nested "3" comes before "4": the search finishes one branch, including matches inside a
  // match, before it goes on to the next.
  EXPECT_EQ(*found[3]->text, "4");
  EXPECT_TRUE(xml_find(root, "none").empty());
}

TEST(Xml, ReadsAwsSampleReplies) {
  EXPECT_EQ(xml_text(sample("get_caller_identity.xml"), "Account"), "123456789012");
  const XmlElement sts = sample("sts_error.xml");
  EXPECT_EQ(xml_text(sts, "Code"), "InvalidClientTokenId");
  EXPECT_EQ(xml_text(sts, "Message"), "The security token included in the request is invalid.");
  const XmlElement ec2 = sample("ec2_error.xml");
  EXPECT_EQ(xml_text(ec2, "Code"), "UnauthorizedOperation");
  const XmlElement types = sample("describe_instance_types.xml");
  const auto sizes = kids(&types, "instanceTypeSet");
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(child_text(sizes[1], {"memoryInfo", "sizeInMiB"}), "2048");
  EXPECT_EQ(child_text(sizes[0], {"processorInfo", "supportedArchitectures", "item"}), "arm64");
  const XmlElement instance = sample("describe_instances_item.xml");
  // The root of this sample is the instance item itself, so paths start directly below it.
  EXPECT_EQ(child_text(&instance, {"instanceState", "name"}), "running");
  EXPECT_EQ(child_text(&instance, {"placement", "availabilityZone"}), "eu-west-1c");
  EXPECT_EQ(kids(&instance, "tagSet").size(), 2u);
}

TEST(AwsWords, KnownCodesUnknownOnesAndNothing) {
  const std::string not_allowed = "These AWS keys aren't allowed to do this. Give the user the policy shown here";
  const struct {
    const char* code;
    const char* msg;
    std::string want;
  } cases[] = {
      {"PendingVerification", "m", "AWS is still verifying this account; try again later (PendingVerification: m)"},
      {"AuthFailure", "", "AWS didn't accept these keys (check the access key ID and secret) (AuthFailure: )"},
      {"InvalidClientTokenId", "x", "AWS doesn't know this access key ID (InvalidClientTokenId: x)"},
      {"SignatureDoesNotMatch", "x",
       "The secret access key doesn't match this access key ID (SignatureDoesNotMatch: x)"},
      {"UnauthorizedOperation", "x", not_allowed + " (UnauthorizedOperation: x)"},
      {"AccessDenied", "x", not_allowed + " (AccessDenied: x)"},
      {"AccessDeniedException", "x", not_allowed + " (AccessDeniedException: x)"},
      {"OptInRequired", "x",
       "This AWS account isn't set up for EC2 in this region yet (finish the account sign-up) (OptInRequired: x)"},
      {"AddressLimitExceeded", "x",
       "This AWS account has no Elastic IP left in this region (5 is the usual limit) (AddressLimitExceeded: x)"},
      {"VcpuLimitExceeded", "x",
       "This AWS account can't start another server in this region (vCPU limit) (VcpuLimitExceeded: x)"},
      {"pendingverification", "m", "AWS: m (pendingverification)"},
      {"Throttling", "", "AWS:  (Throttling)"},
      {"", "Rate exceeded", "AWS: Rate exceeded ()"},
      {"", "", ""},
  };
  // Codes match by exact case, so "pendingverification" gets the general form. That form keeps its
  // colon and brackets when the message or the code is empty; only when both are empty is the
  // result empty, which lets a caller see that AWS said nothing.
  for (const auto& c : cases) EXPECT_EQ(_aws_words(c.code, c.msg), c.want) << c.code;
}

}  // namespace test_replies
}  // namespace executor::cloud
