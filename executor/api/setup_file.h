// The setup-file routes: export this executor's setup as a download and
// import one, both for admins only.
#pragma once
#include <cstddef>

#include "executor/api/routes.h"

namespace executor {

// Largest setup file the import route reads (files of many accounts and
// strategies pass the general 1 MiB).
inline constexpr std::size_t SETUP_MAX_BODY = 16u << 20;

void add_setup_file_routes(Core& core, net::HttpServer& app);

}  // namespace executor
