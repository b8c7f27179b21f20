// Headers nearly every file of the lower layers includes, compiled once.
#pragma once
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
