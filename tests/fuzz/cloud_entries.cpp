/*
 * Drives the AWS client and its reply readers with one input. A canned send function answers each
 * request with the same status and body, first for an instance listing and then for whoami. That
 * coroutine runs to its end before the whole input, status byte included, goes straight to the XML
 * parser.
 */
#include "tests/fuzz/entries.h"

#include <string>
#include <utility>

#include "executor/cloud/aws.h"
#include "executor/cloud/cloud.h"
#include "executor/cloud/constants.h"
#include "executor/cloud/replies.h"
#include "tests/fuzz/run_alone.h"

namespace executor::fuzz {

void cloud_replies(std::string_view data) {
  // The first byte picks the status AWS answers with, the rest is its reply.
  static constexpr int STATUSES[] = {200, 400, 403, 500, 503};
  // The cast keeps bytes above 127 from giving a negative index. '1' is 49 and 49 % 5 is 4, so it
  // picks 503.
  const int status = data.empty() ? 200 : STATUSES[static_cast<unsigned char>(data[0]) % std::size(STATUSES)];
  // substr(1) on an empty view would throw std::out_of_range, hence the test.
  const std::string body(data.empty() ? data : data.substr(1));
  cloud::AwsSend send = [status, body](std::string, std::string, Headers,
                                       std::string) -> boost::asio::awaitable<std::pair<int, std::string>> {
    co_return std::pair{status, body};
  };
  const cloud::Aws aws("AKIDFUZZEXAMPLE", "fuzz-secret", "ap-south-1", send);
  auto calls = [&aws]() -> boost::asio::awaitable<void> {
    // The call keeps references to its words: they must outlive it.
    const std::string service = "ec2", action = "DescribeInstances";
    const cloud::AwsParams params;
    try {
      auto call = aws.call(service, action, params);
      const cloud::XmlElement root = co_await std::move(call);
      (void)cloud::instance_state(root);
      for (const cloud::XmlElement* set : cloud::kids(&root, "reservationSet"))
        for (const cloud::XmlElement* i : cloud::kids(cloud::child(set, {"instancesSet"}), "item", "item"))
          (void)cloud::child_text(i, {"instanceState", "name"});
    } catch (const cloud::CloudError&) {
    }
    // A block of its own, so that whoami runs even when the first call ended in a CloudError.
    try {
      auto asking = aws.whoami();
      (void)co_await std::move(asking);
    } catch (const cloud::CloudError&) {
    }
  };
  run_alone(calls());
  if (const auto root = cloud::parse_xml(data)) {
    (void)cloud::_aws_words(cloud::xml_text(*root, "Code"), cloud::xml_text(*root, "Message"));
    (void)cloud::xml_find(*root, "item");
  }
}

}  // namespace executor::fuzz
