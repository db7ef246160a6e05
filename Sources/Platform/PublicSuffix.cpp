#include "Platform/PublicSuffix.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstdlib>

#include "Platform/UnicodeText.hpp"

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

bool isAddress(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (const auto zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
  return inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

}  // namespace

std::optional<std::string> registrableDomain(std::string_view host) {
  std::string lower = unicodeLowercased(host);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();  // a fully qualified name
  if (lower.empty() || isAddress(lower) || lower.find('\0') != std::string::npos)
    return std::nullopt;
  const psl_ctx_t* list = suffixList();
  if (!list) return std::nullopt;
  const char* domain = psl_registrable_domain(list, lower.c_str());
  if (!domain) return std::nullopt;
  return std::string(domain);
}

}  // namespace trov
