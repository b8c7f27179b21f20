#include "executor/cloud/boot_script.h"

#include "executor/cloud/constants.h"

namespace executor::cloud {

std::string user_data(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::map<std::string, std::string>&) {
  throw CloudError("Not built yet");
}

}  // namespace executor::cloud
