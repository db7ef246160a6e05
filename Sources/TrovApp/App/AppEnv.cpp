/*
 * Collects the facts the application starts from: the process and its environment, the system's
 * name, and the identity of the bundle it runs from. Values that cannot be read become a fallback
 * or an empty optional instead of stopping the start. BundleFacts::install then publishes the
 * identity through MainBundle, and httpServiceClients supplies the factory for service clients.
 */
#include "TrovApp/App/AppEnv.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include "Platform/MainBundle.hpp"
#include "Platform/PropertyList.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

extern char** environ;

namespace trov {

namespace {

// A value of an os-release line: quotes taken off, backslash escapes read.
std::string osReleaseValue(std::string_view raw) {
  // Only a matching pair of quotes is taken off; anything else comes back unchanged, backslashes
  // included.
  if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front())
    return std::string(raw);
  std::string out;
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    // Skips the backslash and keeps the character after it. The bound stops a backslash just
    // before the closing quote from swallowing that quote; it is kept as text.
    if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// A key that is absent and a value that is not a string both give none.
std::optional<std::string> plistString(const PropertyList& plist, std::string_view key) {
  const PropertyList* value = plist.find(key);
  if (value && value->string()) return *value->string();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessFacts::environmentValue(std::string_view name) const {
  const auto it = environment.find(std::string(name));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

ProcessFacts ProcessFacts::current(int argc, const char* const* argv) {
  ProcessFacts facts;
  for (int i = 0; i < argc; ++i) facts.arguments.emplace_back(argv[i]);
  // With an error code current_path does not throw, so a removed folder does not end the start.
  std::error_code gone;  // a working folder removed under the process
  facts.workingFolder = std::filesystem::current_path(gone);
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. Entries
    // without one are left out.
    if (eq != std::string_view::npos)
      facts.environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  facts.pid = static_cast<std::int32_t>(getpid());
  facts.euid = static_cast<std::uint32_t>(geteuid());
  facts.osVersion = osVersionFrom("/etc/os-release");
  // The function itself is stored, not its result, so the name is looked up when it is asked for.
  facts.hostName = currentHostName;
  return facts;
}

std::string ProcessFacts::osVersionFrom(const std::filesystem::path& osRelease) {
  if (const auto text = readFile(osRelease)) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        // 12 is the length of the prefix PRETTY_NAME= tested above. An empty value does not count,
        // and the search goes on to later lines and then to uname.
        auto value = osReleaseValue(std::string_view(line).substr(12));
        if (!value.empty()) return value;
      }
    }
  }
  struct utsname names {};
  if (uname(&names) != 0) return "Linux";
  return std::string(names.sysname) + " " + names.release;
}

std::optional<std::string> ProcessFacts::currentHostName() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
  // stays a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

BundleFacts BundleFacts::shipping(const std::filesystem::path& executable,
                                  const std::string& buildVersion) {
  BundleFacts facts{.identifier = std::string(AppIdentity::shippingBundleID),
                    .group = std::string(shippingGroup),
                    .shortVersion = buildVersion,
                    .build = buildVersion,
                    .copyright = std::nullopt,
                    .bundle = std::nullopt};
  // An executable at X/Contents/MacOS/Trov belongs to the bundle X. With any other layout, or an
  // unreadable Info.plist, the shipping values above stand and no bundle folder is set.
  const auto macOS = executable.parent_path();
  const auto contents = macOS.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return facts;
  const auto plist = readPropertyList(contents / "Info.plist");
  if (!plist) return facts;
  facts.bundle = contents.parent_path();
  // A bundle says who it is: a test build carries its own identifier.
  facts.identifier = plistString(*plist, "CFBundleIdentifier");
  // Unlike the other keys, a missing group keeps the shipping one; a missing identifier or version
  // becomes none.
  if (auto group = plistString(*plist, std::string(SharedStore::infoKey))) facts.group = group;
  facts.shortVersion = plistString(*plist, "CFBundleShortVersionString");
  facts.build = plistString(*plist, "CFBundleVersion");
  facts.copyright = plistString(*plist, "NSHumanReadableCopyright");
  return facts;
}

// readOptions in main.cpp calls this before it prints the version or goes on with the start.
void BundleFacts::install() const {
  MainBundle::setIdentifier(identifier);
  MainBundle::setInfoString(SharedStore::infoKey, group);
  MainBundle::setInfoString("CFBundleShortVersionString", shortVersion);
  MainBundle::setInfoString("CFBundleVersion", build);
  MainBundle::setInfoString("NSHumanReadableCopyright", copyright);
}

ServiceClientFactory httpServiceClients(HTTPTrovAPI::Options options) {
  // The options are copied into the factory, so it can outlive this call. Each use builds a new
  // client.
  return [options](const std::string& baseURL, HTTPTrovAPI::TokenProvider token,
                   std::shared_ptr<LANRouter> lan,
                   const std::string& via) -> std::shared_ptr<TrovAPI> {
    return std::make_shared<HTTPTrovAPI>(baseURL, std::move(token), std::move(lan), via, options);
  };
}

}  // namespace trov
