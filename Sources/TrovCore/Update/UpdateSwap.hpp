#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace trov::UpdateSwap {

// Launch Services' registration tool; absent here, so the script's
// registration step is skipped by its own guard.
inline constexpr std::string_view lsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";

// The programs the script runs, by path, so a test can hand it its own.
struct Tools {
  std::string mv = "/bin/mv";
  std::string cp = "/bin/cp";
  std::string rm = "/bin/rm";
  std::string chmod = "/bin/chmod";
  std::string kill = "/bin/kill";
  std::string sleep = "/bin/sleep";
  std::string date = "/bin/date";
  std::string lsregister{UpdateSwap::lsregister};
};

// The text as one single-quoted shell word: each "'" becomes '\''.
std::string quote(std::string_view text);

// The Trov program's hidden mode that exchanges two folders in one step:
// `Trov --exchange-folders A B`. The swap script runs it from the copy of
// the staged build it made, as the shell's tools cannot make that call.
inline constexpr std::string_view exchangeOption = "--exchange-folders";
// Its exit statuses: exchanged; the file system cannot exchange (nothing
// moved); or it failed otherwise (nothing moved), the reason on `err`.
inline constexpr int exchanged = 0;
inline constexpr int exchangeFailed = 1;
inline constexpr int cannotExchange = 3;
int exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b,
                    std::ostream& err);

// The note a swap that could not finish leaves beside the staged build,
// and what it says: the staged version the swap was given, what kind of
// cause stopped it and the reason it logged.
inline constexpr std::string_view failedNote = "swap-failed";
struct Failure {
  enum class Cause {
    leftover,  // what an earlier swap left beside the installed app would not go
    room,      // the copy found no room
    other,
  };
  std::string version;
  Cause cause = Cause::other;
  std::string why;
  friend bool operator==(const Failure&, const Failure&) = default;
};
// The note in `folder` (the update folder), if there is one.
std::optional<Failure> readFailure(const std::filesystem::path& folder);

// The swap script, run by /bin/sh with its own path as $0 once the
// application (`pid`) has quit: it waits for the process to end (`tries`
// looks, a fifth of a second apart), stops when what an earlier swap left
// beside the installed bundle (.new, .old) will not go, copies the staged
// bundle next to the installed one and exchanges the two in one step, so
// that a whole Trov, old or new, is installed at every instant; the old one
// is then moved aside to .old and removed. Where the file system cannot
// exchange, it swaps by two renames instead, a note beside the staged build
// marking the moment between them, so that a swap cut short there is
// repaired by the next. A step that fails puts the old app back. It logs
// each outcome to `log` ("Update: Trov is now " and `version`, the staged
// build's, read by the caller: the script reads nothing out of a bundle),
// deletes itself when it succeeded, and leaves the failure note (above)
// when it could not finish. With `relaunch` it ends by becoming the
// installed Trov: the new one, or the old one after a failure, so a restart
// asked for never leaves the person without Trov.
std::string script(std::string_view installed, std::string_view staged, std::string_view version,
                   int pid, bool relaunch, std::string_view log, const Tools& tools = {},
                   int tries = 100);

}  // namespace trov::UpdateSwap
