#include "Support/SmallFileSystem.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace trov::test {

namespace {
std::string lastFailure;
constexpr const char* kFiller = ".filler";
}  // namespace

std::optional<SmallFileSystem> SmallFileSystem::mount(std::int64_t bytes) {
  auto dir = std::make_unique<TempDir>();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir->path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    lastFailure = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return std::nullopt;
  }
  return SmallFileSystem(std::move(dir));
}

std::string SmallFileSystem::whyNot() {
  return lastFailure;
}

SmallFileSystem::SmallFileSystem(std::unique_ptr<TempDir> dir)
    : dir_(std::move(dir)), path_(dir_->path()) {}

SmallFileSystem::SmallFileSystem(SmallFileSystem&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {}

SmallFileSystem::~SmallFileSystem() {
  if (dir_) ::umount2(path_.c_str(), MNT_DETACH);  // the TempDir then removes the folder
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
