#pragma once

// The JSON type by name only, for headers that declare a record's coders
// or take JSON by reference. Their .cpp files include Platform/Json.hpp;
// keeping the library out of headers keeps it out of most of the build.

#include <nlohmann/json_fwd.hpp>

namespace trov {

using Json = nlohmann::json;

}  // namespace trov
