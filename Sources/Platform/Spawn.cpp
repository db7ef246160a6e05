/*
 * Builds a posix_spawn call from attributes, file actions and an argument list, and runs it.
 * spawnDetached fills a SpawnSetup, starts the child and drops its own copy of the error file's
 * descriptor; spawnReaped adds a thread that waits for the child. The posix_spawn functions return
 * their error code instead of setting errno, and check turns a nonzero code into an exception.
 * File actions take effect in the child in the order they were added, so the order of those calls
 * matters.
 */
#include "Platform/Spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

extern char** environ;

namespace trov {

namespace {

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

// The attribute and action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  // A constructor that throws gets no destructor call, so the attributes are destroyed by hand
  // when the second init fails.
  SpawnSetup() {
    check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
    if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
      posix_spawnattr_destroy(&attributes);
      check(err, "posix_spawn_file_actions_init");
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

pid_t spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& errors) {
  SpawnSetup setup;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr_setsigdefault");
  // The mask and the default set above count only with their flags here; without them the child
  // would inherit this thread's blocked signals and the ignored ones.
  check(posix_spawnattr_setflags(
            &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "posix_spawnattr_setflags");
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    check(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                           fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0),
          "posix_spawn_file_actions_addopen");
  }
  // A failed open gives -1 as an empty path does, and standard error then stays on /dev/null.
  const int errorsFd =
      errors.empty() ? -1 : ::open(errors.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (errorsFd >= 0) {
    // Added after the open of /dev/null on standard error, so that it replaces it, and before the
    // closing of higher descriptors, which takes errorsFd away from the child.
    if (const int err = posix_spawn_file_actions_adddup2(&setup.actions, errorsFd, STDERR_FILENO)) {
      ::close(errorsFd);
      check(err, "posix_spawn_file_actions_adddup2");
    }
  }
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1),
        "posix_spawn_file_actions_addclosefrom_np");

  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of `words`, so that vector must be complete by now and stay
  // unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (errorsFd >= 0) ::close(errorsFd);
  check(spawned, "posix_spawn");
  return pid;
}

pid_t spawnReaped(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& errors) {
  const pid_t child = spawnDetached(program, arguments, errors);
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  return child;
}

}  // namespace trov
