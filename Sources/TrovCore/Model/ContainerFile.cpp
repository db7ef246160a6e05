/*
 * Turns the exceptions of the platform's file and JSON calls into false or an empty optional.
 * Readers start at readJson(), whose result the header's read() template decodes further, and
 * writers replace the whole file atomically.
 */
#include "TrovCore/Model/ContainerFile.hpp"

#include <system_error>

#include "Platform/Json.hpp"

namespace fs = std::filesystem;

namespace trov::container {

bool makeFolder(const fs::path& folder) {
  try {
    createFolder(folder, 0700);
    return true;
  } catch (const FileError&) {
    return false;
  }
}

std::optional<Json> readJson(const fs::path& file) {
  const auto text = readFile(file);
  if (!text) return std::nullopt;
  try {
    // Text that does not parse gives the same empty result as a missing file, so a caller cannot
    // tell the two apart.
    return json::parse(*text);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

bool write(const fs::path& file, const Json& j, std::optional<mode_t> mode, Lasting lasting) {
  try {
    writeFileAtomically(file, json::dump(j), mode, lasting);
    return true;
  } catch (const FileError&) {
    return false;
  } catch (const Json::exception&) {
    return false;  // text that is not UTF-8 cannot be written as JSON
  }
}

bool writeText(const fs::path& file, const std::string& text, std::optional<mode_t> mode) {
  try {
    writeFileAtomically(file, text, mode);
    return true;
  } catch (const FileError&) {
    return false;
  }
}

void remove(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);  // a missing file is the wanted outcome anyway
}

}  // namespace trov::container
