#include "Platform/PublicSuffix.hpp"

#include <libpsl.h>

#include <cstdlib>

#include "Platform/UnicodeText.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {

namespace {

const psl_ctx_t* suffixList() {
  // psl_latest prefers the newer of the system's list and the built-in one.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::optional<std::string> registrableDomain(std::string_view host) {
  std::string lower = unicodeLowercased(host);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();  // a fully qualified name
  if (lower.empty() || isIPAddress(lower) || lower.find('\0') != std::string::npos)
    return std::nullopt;
  const psl_ctx_t* list = suffixList();
  if (!list) return std::nullopt;
  const char* domain = psl_registrable_domain(list, lower.c_str());
  if (!domain) return std::nullopt;
  return std::string(domain);
}

}  // namespace trov
