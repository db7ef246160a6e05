/*
 * Writes the shell script that swaps a staged build in for the installed app, and holds the C++
 * that works with it. The script starts the copied app's program with exchangeOption to change the
 * two folders over and branches on its exit code; exchangeFolders gives the codes for such an
 * exchange. A swap that fails leaves a note in the update folder, which readFailure takes apart.
 * The codes and the note's layout are thus shared by script and C++ and must change together.
 */
#include "TrovCore/Update/UpdateSwap.hpp"

#include <filesystem>
#include <vector>

#include "Platform/Files.hpp"

namespace trov::UpdateSwap {

// Makes one shell word that is taken literally, so a $ or a space in a path has no effect. A
// single quote cannot stand inside single quotes, so it closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Both paths are checked before anything moves, so a refusal leaves them as they were. The reason
// goes to `err` for the caller to show.
int exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b,
                    std::ostream& err) {
  for (const auto& path : {a, b}) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused, as is a path that
    // does not exist.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      err << path.string() << " is not a folder" << std::endl;
      return exchangeFailed;
    }
  }
  try {
    exchangePaths(a, b);
    return exchanged;
  } catch (const FileError& e) {
    err << e.what() << std::endl;
    // In the script, cannotExchange leads on to two renames, while any other non-zero code ends
    // the swap with the installed app as it was.
    return exchangeUnsupported(e) ? cannotExchange : exchangeFailed;
  }
}

std::optional<Failure> readFailure(const std::filesystem::path& folder) {
  const auto text = readFile(folder / failedNote);
  if (!text) return std::nullopt;
  // The version, the cause, then the reason to the end (a path in it may
  // hold a line break).
  const auto first = text->find('\n');
  // Without a second line break, cause and reason stay unread; without a first, the substr below
  // takes the whole text as the version.
  const auto second = first == std::string::npos ? first : text->find('\n', first + 1);
  Failure failure;
  failure.version = text->substr(0, first);
  if (second != std::string::npos) {
    const std::string cause = text->substr(first + 1, second - first - 1);
    failure.cause = cause == "leftover" ? Failure::Cause::leftover
                    : cause == "room"   ? Failure::Cause::room
                                        : Failure::Cause::other;
    failure.why = text->substr(second + 1);
    // The script's printf ends the reason with one line break, and just that one is taken off.
    if (failure.why.ends_with('\n')) failure.why.pop_back();
  }
  // A note can be cut short, on a full disk for one, and the caller still gets a reason.
  if (failure.why.empty()) failure.why = "the swap stopped before it said why";
  return failure;
}

// The order of steps protects the installed app. The script waits for `pid` to go, puts back an
// app that an interrupted swap left as .old, copies the staged build beside the installed one, and
// then exchanges the two. A failure before the exchange goes through fail, which clears the copy,
// writes the note and relaunches if asked to. `tries` counts waits of 0.2 s: with 150 it sleeps 30
// s in all, and the next look gives up without a note or a relaunch, as the app is still running.
std::string script(std::string_view installed, std::string_view staged, std::string_view version,
                   int pid, bool relaunch, std::string_view log, const Tools& tools, int tries) {
  const std::string mv = quote(tools.mv);
  const std::string cp = quote(tools.cp);
  const std::string rm = quote(tools.rm);
  const std::string chmod = quote(tools.chmod);
  // For /u/Trov.app this is /u. The mark and the note lie there, outside the app folders that the
  // script moves and clears, so they outlast a swap cut short.
  const std::filesystem::path update = std::filesystem::path(std::string(staged)).parent_path();
  // Beside the staged build: there while the installed app is moved aside.
  const std::string mark = quote((update / "swap-in-progress").string());
  // The script removes an older note once the app has quit, and stop() writes a new one if the
  // swap fails.
  const std::string failed = quote((update / failedNote).string());
  const std::string tool = quote(tools.lsregister);
  // Double quotes instead of quote(), because the shell must fill in $INSTALLED when the script
  // runs.
  const std::string trov = "\"$INSTALLED/Contents/MacOS/Trov\"";
  // These arguments follow a program's path, hence the leading space. Exchanging twice restores
  // the start, so the script uses the same arguments again to bring the old app back when the new
  // one would not run.
  const std::string exchange = " " + std::string(exchangeOption) + " \"$NEW\" \"$INSTALLED\"";
  // printf, never echo: a backslash in a path must not cut or split a line.
  const std::vector<std::string> lines = {
      "#!/bin/sh",
      "# Written by Trov to swap itself over, and deleted when it has. The app that",
      "# wrote it is on its way out: this waits for it to go, exchanges the staged",
      "# build with it in one step, and puts the old one back if anything goes wrong.",
      "set -u",
      "INSTALLED=" + quote(installed),
      "STAGED=" + quote(staged),
      "LOG=" + quote(log),
      "VERSION=" + quote(version),
      "MARK=" + mark,
      "FAILED=" + failed,
      "NEW=\"$INSTALLED.new\"",
      "OLD=\"$INSTALLED.old\"",
      "NL='",
      "'",
      "say() { printf '%s\\n' \"$(" + quote(tools.date) +
          " '+%d %b %Y %H:%M:%S')  $1\" >> \"$LOG\" 2>/dev/null; }",
      // The script becomes the relaunched Trov, which so keeps the script's
      // own session and the default signal handling.
      relaunch ? "relaunch() { if [ -x " + trov + " ]; then exec " + trov +
                     " </dev/null >/dev/null 2>&1; fi; }"
               : "relaunch() { true; }",
      "# A swap that could not finish says why, and leaves Trov a note of it (the",
      "# version, the kind of cause, the reason), so that Trov tells the person and",
      "# offers the restart again only once something has changed.",
      "stop() {",
      "  say \"Update: $1\"",
      "  printf '%s\\n%s\\n%s\\n' \"$VERSION\" \"${2:-other}\" \"$1\" > \"$FAILED\" 2>/dev/null",
      "  relaunch; exit 1",
      "}",
      // The copy goes first: on a full disk, it is what makes room for the
      // log line and the note.
      "fail() { clear_away \"$NEW\"; stop \"$@\"; }",
      // A folder its owner may not write (a build may hold one) is opened
      // first, so that nothing is left for want of it.
      "clear_away() { [ -L \"$1\" ] || " + chmod + " -R u+rwX \"$1\" 2>/dev/null; " + rm +
          " -rf \"$1\"; }",
      "there() { [ -e \"$1\" ] || [ -L \"$1\" ]; }",
      "",
      "# Waiting for the app to finish quitting, a fifth of a second at a time. The",
      "# trov stays in the file manager, so an extension inside the bundle may still",
      "# be loaded; the swap is a rename, which leaves a mapped binary where it is.",
      "n=0",
      "while " + quote(tools.kill) + " -0 " + std::to_string(pid) + " 2>/dev/null; do",
      "  n=$((n + 1)); [ \"$n\" -gt " + std::to_string(tries) +
          " ] && { say \"Update: Trov is still running; left the installed app alone\"; exit 1; }",
      "  " + quote(tools.sleep) + " 0.2",
      "done",
      "",
      "# Where the file system cannot exchange, a swap killed between the two",
      "# renames below leaves the installed app as .old and nothing where it",
      "# belongs. Put it back before anything else. Only a swap that noted it was",
      "# between its renames left a whole app there; a .old without the note is",
      "# what a clean-up could not finish, never to be installed.",
      "if [ ! -d \"$INSTALLED\" ] && [ -f \"$MARK\" ] && [ -x \"$OLD/Contents/MacOS/Trov\" ]; then",
      "  " + mv + " -T \"$OLD\" \"$INSTALLED\" && " + rm +
          " -f \"$MARK\" && say \"Update: put the previous Trov back after a swap that was "
          "interrupted\"",
      "fi",
      "",
      rm + " -f \"$FAILED\"",
      "[ -d \"$STAGED\" ] || fail \"the staged build is gone\"",
      "[ -d \"$INSTALLED\" ] || fail \"$INSTALLED is not there any more\"",
      rm + " -f \"$MARK\"",
      "# What an earlier swap left must be gone: a rename onto a folder that stays",
      "# would fail, and an app moved into it would be lost.",
      "for left in \"$NEW\" \"$OLD\"; do",
      "  clear_away \"$left\"",
      "  there \"$left\" && fail \"could not clear away $left; left the installed app alone\" "
      "leftover",
      "done",
      "if ! why=$(LC_ALL=C " + cp + " -a \"$STAGED\" \"$NEW\" 2>&1); then",
      "  case $why in *'No space left on device'*) cause=room ;; *) cause=other ;; esac",
      "  fail \"could not copy the staged build into place (${why%%\"$NL\"*})\" \"$cause\"",
      "fi",
      "[ -x \"$NEW/Contents/MacOS/Trov\" ] || fail \"the copy has no Trov in it\"",
      "",
      "# The copy and the installed app change places in one step, so a whole Trov",
      "# is installed at every instant; the copy's own program makes the call. If",
      "# the new one would not run, the old one's program changes them back.",
      "why=$(\"$NEW/Contents/MacOS/Trov\"" + exchange + " 2>&1)",
      "case $? in",
      "  0)",
      "    if [ ! -x \"$INSTALLED/Contents/MacOS/Trov\" ]; then",
      "      \"$NEW/Contents/MacOS/Trov\"" + exchange +
          " >/dev/null 2>&1 && fail \"the new app would not run; the old one is back\"",
      "      stop \"the new app would not run, and the old one is still at $NEW\"",
      "    fi",
      "    " + mv + " -T \"$NEW\" \"$OLD\" ;;",
      "  " + std::to_string(cannotExchange) + ")",
      "    say \"Update: this file system cannot exchange two folders in one step; the new app "
      "goes in by two renames\"",
      "    : > \"$MARK\" || fail \"could not note the swap in $MARK\"",
      "    " + mv + " -T \"$INSTALLED\" \"$OLD\" || { " + rm +
          " -f \"$MARK\"; fail \"could not move the installed app aside\"; }",
      "    if ! " + mv + " -T \"$NEW\" \"$INSTALLED\"; then",
      "      " + mv + " -T \"$OLD\" \"$INSTALLED\" && " + rm +
          " -f \"$MARK\" && fail \"could not put the new app in place; the old one is back\"",
      "      fail \"could not put the new app in place, and the old one is still at $OLD\"",
      "    fi",
      "    # Renamed out of the way, not removed: a folder that would not go must not",
      "    # keep the old app from its place.",
      "    if [ ! -x \"$INSTALLED/Contents/MacOS/Trov\" ]; then",
      "      " + mv + " -T \"$INSTALLED\" \"$NEW\" && " + mv + " -T \"$OLD\" \"$INSTALLED\" && " +
          rm + " -f \"$MARK\" && fail \"the new app would not run; the old one is back\"",
      "      fail \"the new app would not run, and the old one is still at $OLD\"",
      "    fi",
      "    " + rm + " -f \"$MARK\" ;;",
      "  *) fail \"could not put the new app in place (${why%%\"$NL\"*}); the installed app is "
      "as it was\" ;;",
      "esac",
      "",
      "# The system is told about the bundle that is there now, where it has a",
      "# registration tool, so the extensions and menu entries are the new ones.",
      "[ -x " + tool + " ] && " + tool + " -f \"$INSTALLED\" >/dev/null 2>&1",
      "clear_away \"$OLD\"; clear_away \"$NEW\"; clear_away \"$STAGED\"",
      "say \"Update: Trov is now $VERSION\"",
      "for left in \"$OLD\" \"$NEW\"; do there \"$left\" && say \"Update: could not clear away "
      "$left\"; done",
      rm + " -f \"$0\"",
      "relaunch",
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes between entries, so the text ends without one. It also gives NL its value:
    // its two entries join into a quoted line break, with which the script cuts a tool's message
    // to its first line.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace trov::UpdateSwap
