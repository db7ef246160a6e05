#pragma once

#include <string_view>

namespace trov {

// Says once per process, on the standard error, that an operation of the
// application is not built yet, so that a run never takes silence for work.
void reportNotBuilt(std::string_view operation);

}  // namespace trov
