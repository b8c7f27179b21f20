// One libFuzzer target: the entry function named by EXECUTOR_FUZZ_ENTRY at
// build time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  executor::fuzz::EXECUTOR_FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
