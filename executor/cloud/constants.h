// The cloud executor's fixed choices in one place: the server sizes and
// regions offered, disk, port, the prices used when AWS's price list can't be
// read, the image searched for, the AWS API versions spoken, the waits, the
// permission policy shown to the user, the words for EC2 state reasons, and
// the one error type of the cloud set-up.
#pragma once
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor::cloud {

// Everything the user can act on: one finished sentence, never a code.
class CloudError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AWS could not be reached at all (no address, no connection, a failed TLS
// handshake, a time-out): the sentence names the host the call was for.
class CloudUnreachable : public CloudError {
 public:
  explicit CloudUnreachable(const std::string& host)
      : CloudError("Couldn't reach AWS (" + host + "): check this computer's internet connection, then try again.") {}
};

inline constexpr char LOGGER[] = "executor.cloud";

// Tag key on every AWS resource this installation makes; its value is the
// install id, so the resources are found again by it.
inline constexpr char TAG[] = "zentrovia-executor";

struct Size {
  std::string_view name;
  int vcpu;
  int memory_gb;
  std::string_view note;
};
// In the order offered.
inline constexpr std::array<Size, 2> SIZES{{
    {"t4g.micro", 2, 1, "Enough for the executor with several broker accounts"},
    {"t4g.small", 2, 2, "More headroom (many accounts, busy expiry days)"},
}};
// The entry of `name`, or null when it is not offered.
const Size* find_size(std::string_view name);

inline constexpr char DEFAULT_SIZE[] = "t4g.micro";
inline constexpr int DISK_GB = 8;
inline constexpr int SWAP_GB = 1;
inline constexpr int HOURS_A_MONTH = 730;
inline constexpr int USD_INR = 95;

// US dollars, for when the price list can't be read.
struct FallbackPrices {
  std::array<std::pair<std::string_view, double>, 2> hour;
  double gp3_gb_month;
  double ipv4_hour;
};
inline constexpr FallbackPrices FALLBACK_PRICES{{{{"t4g.micro", 0.0056}, {"t4g.small", 0.0112}}}, 0.0912, 0.005};
inline constexpr double PRICE_TTL_S = 43200;

inline constexpr char UBUNTU_OWNER[] = "099720109477";
inline constexpr char UBUNTU_NAME[] = "ubuntu/images/hvm-ssd-gp3/ubuntu-noble-24.04-arm64-server-*";
inline constexpr char EC2_VERSION[] = "2016-11-15";
inline constexpr char STS_VERSION[] = "2011-06-15";
inline constexpr char CW_VERSION[] = "2010-08-01";
inline constexpr int PORT = 8770;

struct Region {
  std::string_view code;
  std::string_view city;
};
// In the order offered; the first is the default wherever none is chosen.
inline constexpr std::array<Region, 3> REGIONS{{
    {"ap-south-1", "Mumbai"},
    {"ap-south-2", "Hyderabad"},
    {"ap-southeast-1", "Singapore"},
}};
inline constexpr char DEFAULT_REGION[] = "ap-south-1";
bool is_offered_region(std::string_view code);

inline constexpr int MONTHLY_INR = 800;
inline constexpr double LINK_TTL_S = 120;
inline constexpr double READY_WAIT_S = 900;

// The permission policy the user gives the AWS user whose keys are entered.
const Json& iam_policy();

// EC2 state-reason code and its words, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> STATE_REASONS{{
    {"Client.UserInitiatedShutdown", "Stopped by you (from this app or the AWS console)"},
    {"Client.InstanceInitiatedShutdown", "The server shut itself down"},
    {"Server.ScheduledStop", "AWS stopped it for scheduled maintenance"},
    {"Server.SpotInstanceTermination", "AWS reclaimed it"},
    {"Server.InsufficientInstanceCapacity", "AWS had no free capacity for this size; try Start again later"},
    {"Server.InternalError", "AWS had an internal error; try Start again"},
    {"Client.VolumeLimitExceeded", "Your AWS disk limit is reached"},
    {"Client.InternalError", "The server's disk could not be read (AWS)"},
}};

}  // namespace executor::cloud
