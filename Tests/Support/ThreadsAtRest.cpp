#include "Support/ThreadsAtRest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace trov::test {

namespace {

// Times any thread but the caller has left the processor, ended or not.
long switchesOfOthers() {
  rusage all{}, mine{};
  ::getrusage(RUSAGE_SELF, &all);
  ::getrusage(RUSAGE_THREAD, &mine);
  return (all.ru_nvcsw + all.ru_nivcsw) - (mine.ru_nvcsw + mine.ru_nivcsw);
}

// The open state files of the threads seen so far, kept open because this
// runs after every step of a test's virtual time.
class StateFiles {
 public:
  ~StateFiles() {
    for (const auto& [tid, fd] : files_) ::close(fd);
  }

  // The scheduler state letter of each other thread, or '?' for one that ended.
  template <class Each>
  bool forEachOther(Each each) {
    std::lock_guard lock(mutex_);
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    const long self = ::syscall(SYS_gettid);
    std::set<long> seen;
    bool all = true;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const long tid = std::strtol(entry->d_name, nullptr, 10);
      seen.insert(tid);
      if (tid == self || !all) continue;
      all = each(state(tid));
    }
    ::closedir(dir);
    std::erase_if(files_, [&](const auto& file) {
      if (seen.contains(file.first)) return false;
      ::close(file.second);
      return true;
    });
    return all;
  }

 private:
  char state(long tid) {
    auto it = files_.find(tid);
    if (it == files_.end()) {
      const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return '?';
      it = files_.emplace(tid, fd).first;
    }
    char buffer[512];
    const ssize_t n = ::pread(it->second, buffer, sizeof buffer, 0);
    if (n <= 0) return '?';
    // "tid (name) S ...": the name may hold anything, so look after its last ')'.
    const std::string_view line(buffer, static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) return '?';
    return line[close + 2];
  }

  std::mutex mutex_;
  std::map<long, int> files_;
};

}  // namespace

// Each other thread is seen asleep, and none left the processor between the
// two counts around the look: one woken before or during the look is either
// still runnable when looked at, or has run and gone to sleep again, which
// the counts show.
bool otherThreadsAreBlocked() {
  static StateFiles files;
  const long before = switchesOfOthers();
  if (!files.forEachOther([](char state) { return state == 'S'; })) return false;
  return switchesOfOthers() == before;
}

}  // namespace trov::test
