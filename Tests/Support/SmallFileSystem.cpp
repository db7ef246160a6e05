/*
 * Mounts a size-limited tmpfs and fills it on demand. The object owns the mount, and with mount()
 * also the folder beneath it. A failed mount gives no object and leaves its reason for whyNot().
 */
#include "Support/SmallFileSystem.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace trov::test {

namespace {
std::string lastFailure;
constexpr const char* kFiller = ".filler";
}  // namespace

std::optional<SmallFileSystem> SmallFileSystem::mount(std::int64_t bytes) {
  auto dir = std::make_unique<TempDir>();
  auto fs = mountOn(dir->path(), bytes);
  if (!fs) return std::nullopt;
  // Handed over only after the mount worked; on failure the local pointer removes the folder.
  fs->dir_ = std::move(dir);
  return fs;
}

std::optional<SmallFileSystem> SmallFileSystem::mountOn(const std::filesystem::path& folder,
                                                        std::int64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    lastFailure = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return std::nullopt;
  }
  return SmallFileSystem(folder, nullptr);
}

std::string SmallFileSystem::whyNot() {
  return lastFailure;
}

SmallFileSystem::SmallFileSystem(std::filesystem::path path, std::unique_ptr<TempDir> dir)
    : path_(std::move(path)), dir_(std::move(dir)) {}

// Emptying the other path leaves one object to unmount; a plain move need not leave it empty.
SmallFileSystem::SmallFileSystem(SmallFileSystem&& other) noexcept
    : path_(std::exchange(other.path_, {})), dir_(std::move(other.dir_)) {}

SmallFileSystem::~SmallFileSystem() {
  // Before a TempDir of its own removes the folder.
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
  const int fd = ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error(std::string("cannot make the filler: ") + std::strerror(errno));
  const std::string block(4096, 'f');
  // Whole blocks first, then single bytes for what is left of a page.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
}

void SmallFileSystem::release() {
  std::error_code ec;
  std::filesystem::remove(path_ / kFiller, ec);
}

}  // namespace trov::test
