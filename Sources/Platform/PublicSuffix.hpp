#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The registrable domain of a host name by the public-suffix rules (the
// system's list, else the list built into libpsl): "files.example.co.uk" →
// "example.co.uk". Nothing for a host that is itself a public suffix, an IP
// address, or no host at all. The answer is lower-cased.
std::optional<std::string> registrableDomain(std::string_view host);

}  // namespace trov
