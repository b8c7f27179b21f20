// Handing freed memory back to the system. An allocator keeps the pages it
// frees for its next requests, which suits the small values built and
// dropped all day; after a whole trading day's books are let go at once,
// those pages would stay resident until the process ends.
#pragma once
#include <functional>

namespace executor {

// Runs `release`, which frees what is to go, then hands back to the system
// the pages the allocator holds free.
void give_back_memory(const std::function<void()>& release);

}  // namespace executor
