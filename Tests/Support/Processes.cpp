/*
 * Forks, finds, kills and reaps processes for tests, and lets a test running as root act as an
 * ordinary user. A forked child reports back through its exit status alone, so what `work` changes
 * in memory there is lost to the caller. The lookups walk /proc and give a snapshot that may be
 * out of date on return. The Person from unprivilegedPerson() feeds handOver() and asPerson(),
 * which take a shortcut when it is the current user.
 */
#include "Support/Processes.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"

namespace trov::test {

bool inChildProcesses(int count, const std::function<bool(int)>& work) {
  // The children wait on this pipe so that they start their work together.
  int gate[2];
  if (::pipe(gate) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // No byte is ever written: read() returns 0 once the last write end is closed. The child
      // closes its own copy first, as that would hold off the end of file for good.
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      bool ok = false;
      try {
        ok = work(i);
      } catch (const std::exception&) {
        ok = false;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // end of file: every child starts
  // If the second of 3 forks fails, 1 == 3 makes the result false, yet the child already started
  // is still released and reaped.
  bool all = static_cast<int>(children.size()) == count;
  for (pid_t pid : children) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    all = all && done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = readFile(entry.path() / "stat").value_or("");
    // "pid (name) state ppid …": the name may hold anything, so the fields
    // are read after its last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // For "42 (a) b) S 7 1" the rest is " S 7 1", so the parent is 7, and stoi() stops at the
    // space after 42.
    if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(stat));
  }
  return children;
}

std::vector<pid_t> processesWith(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = readFile(process.path() / "environ").value_or("");
    for (std::size_t at = 0; at < environment.size();) {
      // Entries are separated by NUL bytes, and min() covers a last one without its NUL. With A=1
      // and B=22 the entries span 0 to 3 and 4 to 8.
      const auto end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, end - at, entry) == 0 && end - at == entry.size()) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// The subreaper setting must come before the kill, or the orphan would pass to another process and
// waitpid() could not collect it. Just the first child found is watched.
std::optional<int> killAndWatchItsChild(pid_t parent, std::chrono::seconds within) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<pid_t> children;
  const bool started = eventually([&] {
    children = childrenOf(parent);
    return !children.empty();
  });
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  std::optional<int> ended;
  if (started) {
    int status = 0;
    // With WNOHANG, waitpid() gives 0 while the child still runs.
    if (eventually(
            [&] { return ::waitpid(children.front(), &status, WNOHANG) == children.front(); },
            within)) {
      ended = status;
    } else {
      ::kill(children.front(), SIGKILL);
      ::waitpid(children.front(), nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return ended;
}

std::optional<Person> unprivilegedPerson() {
  if (::geteuid() != 0) return Person{::geteuid(), ::getegid(), true};
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::nullopt;
  return Person{nobody->pw_uid, nobody->pw_gid, false};
}

void handOver(const Person& person, const std::filesystem::path& path) {
  if (person.isSelf) return;
  ::lchown(path.c_str(), person.uid, person.gid);
  std::error_code ec;
  // The iterator does not enter linked folders and lchown() changes a link itself, so link targets
  // outside the tree keep their owner.
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    ::lchown(it->path().c_str(), person.uid, person.gid);
  }
}

bool asPerson(const Person& person, const std::function<bool()>& work) {
  auto run = [&] {
    try {
      return work();
    } catch (const std::exception&) {
      return false;
    }
  };
  if (person.isSelf) return run();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(person.gid) != 0 || ::setuid(person.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(run() ? 0 : 1);
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace trov::test
