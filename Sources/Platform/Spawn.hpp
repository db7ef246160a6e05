#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trov {

// Starts `program` with `arguments` (argv[1] onwards; argv[0] is the program's
// path) as a process that outlives this one: a new session, standard input,
// output and error on /dev/null, every other descriptor closed, default
// signal handling and an empty signal mask. Never waits for it. Nothing goes
// through a shell unless `program` is one. Returns the child's id (a caller
// that stays alive may reap it with waitpid). Throws std::system_error when
// the process cannot be started. With `errors`, standard error is appended to
// that file instead (created 0600), or goes to /dev/null when it cannot be
// opened.
pid_t spawnDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& errors = {});

// spawnDetached for a caller that never waits: a small thread waits for
// exactly this child, so one that ends while the caller runs leaves no
// zombie behind.
pid_t spawnReaped(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& errors = {});

}  // namespace trov
