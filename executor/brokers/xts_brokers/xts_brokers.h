// The named brokers that run the XTS Interactive API, each the XTS driver
// with its own name, label, built-in address (or none, when the user must
// type the one the broker gave) and set-up texts. They differ in data only.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/registrar.h"
#include "executor/brokers/xts_common/xts_common.h"

namespace executor::brokers {

namespace xts_brokers {

// The brokers' own XTS addresses.
inline constexpr std::string_view NIRMALBANG_HOST = "https://xts.nirmalbang.com";
inline constexpr std::string_view BIGUL_HOST = "https://xts.bigul.co";
inline constexpr std::string_view WISDOM_HOST = "https://trade.wisdomcapital.in";
inline constexpr std::string_view RMONEY_HOST = "https://xts.rmoneyindia.co.in:3000";
inline constexpr std::string_view COMPOSITEDGE_HOST = "https://xts.compositedge.com";
inline constexpr std::string_view ANANDRATHI_HOST = "https://xts.anandrathi.com";
inline constexpr std::string_view JMFINANCIAL_HOST = "https://smartapi.jmfinancialservices.in";

// The account's own XTS address: optional, or required for the brokers
// that publish none.
extern const CredField HOST_FIELD;
extern const CredField HOST_FIELD_REQUIRED;

// The four set-up sentences of a broker; `dashboard` is the address of its
// XTS dashboard without the scheme, "" when the broker publishes none.
std::vector<std::string> _steps(std::string_view broker, std::string_view dashboard);

// Offers the ten classes, under the names the driver table uses.
void register_drivers(Registrar& r);

}  // namespace xts_brokers

// What one named XTS broker sets.
struct XtsBroker {
  std::string name;
  std::string label;
  std::string api_base;  // "" when the user must type the address
  std::string dashboard;
};

// The common base of the named brokers: fills their credential fields
// (the XTS pair and the host field), rules and set-up steps from the data
// each one passes, and lets them send orders.
class Xts : public XtsDriver {
 public:
  bool host_required = false;

 protected:
  explicit Xts(const XtsBroker& broker);
};

class NirmalBang : public Xts {
 public:
  NirmalBang();
};
class Bigul : public Xts {
 public:
  Bigul();
};
class Wisdom : public Xts {
 public:
  Wisdom();
};
class Rmoney : public Xts {
 public:
  Rmoney();
};
class Compositedge : public Xts {
 public:
  Compositedge();
};
class AnandRathi : public Xts {
 public:
  AnandRathi();
};
class JmFinancial : public Xts {
 public:
  JmFinancial();
};
class Smc : public Xts {
 public:
  Smc();
};
class Marwadi : public Xts {
 public:
  Marwadi();
};
class Arihant : public Xts {
 public:
  Arihant();
};

}  // namespace executor::brokers
