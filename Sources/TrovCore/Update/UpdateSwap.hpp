#pragma once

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

// The swap script, run by /bin/sh with its own path as $0 once the
// application (`pid`) has quit: it waits for the process to end (`tries`
// looks, a fifth of a second apart), stops when what an earlier swap left
// beside the installed bundle (.new, .old) will not go, copies the staged
// bundle next to the installed one, swaps the two by renames (never into a
// folder) and puts the old one back when a step fails; a note beside the
// staged build marks the moment between the renames, so that only a swap
// cut short there is repaired by the next. It logs each outcome to `log`
// ("Update: Trov is now " and
// `version`, the staged build's, read by the caller: the script reads
// nothing out of a bundle), and deletes itself when it succeeded. With `relaunch` it ends by
// becoming the installed Trov: the new one, or the old one after a failure, so a restart asked for
// never leaves the person without Trov.
std::string script(std::string_view installed, std::string_view staged, std::string_view version,
                   int pid, bool relaunch, std::string_view log, const Tools& tools = {},
                   int tries = 100);

}  // namespace trov::UpdateSwap
