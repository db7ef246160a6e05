/*
 * Creates a uniquely named folder and deletes it with its content, ignoring errors during removal
 * since a destructor must not throw.
 */
#include "Support/TempDir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace trov::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trov-test-XXXXXX").string();
  // mkdtemp() replaces the six X characters in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode changes before increment() steps into the folder, which needs read and search
    // permission.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& bytes) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace trov::test
