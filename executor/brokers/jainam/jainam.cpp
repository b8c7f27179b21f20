#include "executor/brokers/jainam/jainam.h"

#include <string>

#include "executor/brokers/kit/address.h"

namespace executor::brokers {

namespace jainam {
void register_drivers(Registrar& r) { r.add<Jainam>("Jainam"); }
}  // namespace jainam

Jainam::Jainam() {
  name = "jainam";
  label = "Jainam";
  api_base = std::string(jainam::HOST);
  orders_supported = true;
  rules.static_ip_note = "Register this machine's static IP with Jainam when you ask for API access.";
  setup_steps = {
      "Ask Jainam (your relationship manager or the support desk) to enable XTS API trading on your account.",
      "Log in at " + std::string(jainam::DASHBOARD) +
          " with your Jainam user id and password, open My App > Create New Application and choose the Interactive "
          "Order API package. Wait until the app shows Active.",
      "Copy the app's App Key and Secret Key into the fields on this screen.",
      "Register this machine's static public IP with Jainam for API orders.",
      kit::unconfirmed_step(label, name, {xts_common::API_SETTING})};
}

}  // namespace executor::brokers
