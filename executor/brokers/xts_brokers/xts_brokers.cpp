#include "executor/brokers/xts_brokers/xts_brokers.h"

#include "executor/brokers/kit/address.h"

namespace executor::brokers {

namespace xts_brokers {

namespace {
constexpr std::string_view EXAMPLE_HOST = "https://xts.yourbroker.example:3000";

// A host without its scheme, followed by `path`.
std::string bare(std::string_view host, std::string_view path = "") {
  return std::string(host.substr(host.find("://") + 3)) + std::string(path);
}
}  // namespace

const CredField HOST_FIELD = {"xts_host", "XTS server address", false, false,
                              "Only if your broker gave you a different XTS address (e.g. " +
                                  std::string(EXAMPLE_HOST) + ")",
                              true};
const CredField HOST_FIELD_REQUIRED = {"xts_host", "XTS server address", false, true,
                                       "The XTS address your relationship manager gave you, e.g. " +
                                           std::string(EXAMPLE_HOST),
                                       true};

std::vector<std::string> _steps(std::string_view broker_label, std::string_view dashboard) {
  const std::string broker(broker_label);
  const bool known = !dashboard.empty();
  const std::string login = known ? "Log in at " + std::string(dashboard) + " with your " + broker + " user id and password"
                                  : "Ask your " + broker +
                                        " relationship manager for the XTS API address and log in to its /dashboard page";
  return {"Ask " + broker + " (your relationship manager or the support desk) to enable XTS API trading on your account.",
          login + ", open My App > Create New Application and choose the Interactive Order API. Wait until the app "
                  "shows Active.",
          std::string("Copy the app's App Key and Secret Key into the fields on this screen") +
              (known ? "." : ", with the XTS address."),
          "Register this machine's static public IP with " + broker + " for API orders."};
}

void register_drivers(Registrar& r) {
  r.add<NirmalBang>("NirmalBang");
  r.add<Bigul>("Bigul");
  r.add<Wisdom>("Wisdom");
  r.add<Rmoney>("Rmoney");
  r.add<Compositedge>("Compositedge");
  r.add<AnandRathi>("AnandRathi");
  r.add<JmFinancial>("JmFinancial");
  r.add<Smc>("Smc");
  r.add<Marwadi>("Marwadi");
  r.add<Arihant>("Arihant");
}

}  // namespace xts_brokers

using namespace xts_brokers;

Xts::Xts(const XtsBroker& broker) {
  name = broker.name;
  label = broker.label;
  api_base = broker.api_base;
  host_required = broker.api_base.empty();
  orders_supported = true;
  setup_steps = _steps(label, broker.dashboard);
  if (!host_required) setup_steps.push_back(kit::unconfirmed_step(label, name, {xts_common::API_SETTING}));
  // A list of its own: the driver's pair stays as it is.
  std::vector<CredField> fields = cred_fields;
  fields.push_back(host_required ? HOST_FIELD_REQUIRED : HOST_FIELD);
  cred_fields = std::move(fields);
  rules = BrokerRules{20, "alnum", 9, "Register this machine's static IP with " + label + " for API trading.", false};
}

NirmalBang::NirmalBang() : Xts({"nirmalbang", "Nirmal Bang", std::string(NIRMALBANG_HOST), bare(NIRMALBANG_HOST, "/dashboard")}) {}
Bigul::Bigul() : Xts({"bigul", "Bigul (Bonanza)", std::string(BIGUL_HOST), bare(BIGUL_HOST, "/dashboard")}) {}
Wisdom::Wisdom() : Xts({"wisdom", "Wisdom Capital", std::string(WISDOM_HOST), bare(WISDOM_HOST, "/dashboard")}) {}
Rmoney::Rmoney() : Xts({"rmoney", "RMoney", std::string(RMONEY_HOST), bare(RMONEY_HOST, "/dashboard")}) {}
Compositedge::Compositedge()
    : Xts({"compositedge", "Compositedge", std::string(COMPOSITEDGE_HOST), bare(COMPOSITEDGE_HOST, "/dashboard")}) {}
AnandRathi::AnandRathi()
    : Xts({"anandrathi", "Anand Rathi", std::string(ANANDRATHI_HOST), bare(ANANDRATHI_HOST, "/dashboard")}) {}
JmFinancial::JmFinancial()
    : Xts({"jmfinancial", "JM Financial", std::string(JMFINANCIAL_HOST), bare(JMFINANCIAL_HOST)}) {}
Smc::Smc() : Xts({"smc", "SMC Global", "", ""}) {}
Marwadi::Marwadi() : Xts({"marwadi", "Marwadi", "", ""}) {}
Arihant::Arihant() : Xts({"arihant", "Arihant Capital", "", ""}) {}

}  // namespace executor::brokers
