/*
 * Checks a registry that keeps domains on disk, through adding, changing, finding and removing
 * them, and the notes that lie beside unsent files. Each test gets a fresh temporary directory
 * with a state folder and a folder for what people see. Tests often add a domain, plant files in
 * its folders by hand, then read back through the registry or remove the domain to see what is
 * handed over, kept or deleted. One test counts the problems logged for wrongly typed JSON, and
 * another has two processes add to the same state at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Problems.hpp"
#include "Support/Fixtures.hpp"
#include "Support/TempDir.hpp"
#include "TrovProvider/DomainRegistry.hpp"

namespace trov {
namespace {

class DomainRegistryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir because its paths are built from it; it is also destroyed first, while the
  // directory still exists.
  DomainRegistry registry{dir.path() / "state", dir.path() / "Trov"};
};

TEST_F(DomainRegistryTest, AddsInOrderAndNamesTheFolderAfterTheDisplayName) {
  // The identifiers are added against their alphabetical order, so a listing sorted by name would
  // fail the checks below.
  const auto first = registry.add("trov-b", "Example/Films");
  registry.add("trov-a", "Other");
  const auto all = registry.domains();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].identifier, "trov-b");
  EXPECT_EQ(all[1].identifier, "trov-a");
  EXPECT_EQ(first.visibleFolder, dir.path() / "Trov" / "Example%2FFilms");
  EXPECT_TRUE(first.userEnabled);
  EXPECT_TRUE(std::filesystem::is_directory(first.unsentFolder));

  const auto changed = registry.change("trov-b", [](RegisteredDomain& d) {
    d.isDisconnected = true;
    d.disconnectedReason = "the trov could not be reached";
    d.order = 99;  // the order is the registry's
  });
  // What change returns must equal what a later find reads, so the returned value already has the
  // caller's order of 99 put back to the registered one.
  EXPECT_EQ(registry.find("trov-b"), changed);
  EXPECT_EQ(changed.order, first.order);
}

TEST_F(DomainRegistryTest, RefusesWhatExistsAndWhatCannotNameAFile) {
  registry.add("trov", "Example");
  // Runs a call and gives the code of the ProviderError it throws, or 0 if it throws nothing. Any
  // other exception passes through and fails the test.
  const auto code = [&](const std::function<void()>& call) -> std::int64_t {
    try {
      call();
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.domain(), ProviderError::cocoaDomain);
      return error.code();
    }
    return 0;
  };
  EXPECT_EQ(code([&] { registry.add("trov-2", "Example"); }), 516);  // the same folder
  dir.write("Trov/Busy/file.txt", "mine");
  EXPECT_EQ(code([&] { registry.add("trov-3", "Busy"); }), 516);  // never over a full folder
  // A folder that exists but is empty may be taken over, so this add succeeds where "Busy" was
  // refused.
  std::filesystem::create_directories(dir.path() / "Trov" / "Empty");
  EXPECT_EQ(code([&] { registry.add("trov-4", "Empty"); }), 0);
  // The identifier is at fault here, not the display name: one with a path separator or a leading
  // dot is refused before it can name a file.
  EXPECT_EQ(code([&] { registry.add("../x", "X"); }), ProviderError::fileWriteInvalidFileName);
  EXPECT_EQ(code([&] { registry.add(".hidden", "X"); }), ProviderError::fileWriteInvalidFileName);
  EXPECT_EQ(code([&] { registry.change("missing", [](auto&) {}); }), 4);
  EXPECT_EQ(code([&] { registry.remove("missing"); }), 4);
}

// The application adds its domain at every start, mounted and holding files.
TEST_F(DomainRegistryTest, AddingARegisteredDomainAgainKeepsItsFolderAndWhatItHolds) {
  const auto first = registry.add("trov", "Example");
  registry.change("trov", [](RegisteredDomain& d) { d.userEnabled = false; });
  dir.write("Trov/Example/file.txt", "shown");
  // Only the display name changes. The folder keeps its first name, "Example", and the file inside
  // it does not cause the refusal that a new domain would meet over a full folder.
  const auto again = registry.add("trov", "Example Films");
  EXPECT_EQ(again.displayName, "Example Films");
  EXPECT_EQ(again.visibleFolder, first.visibleFolder);
  EXPECT_EQ(again.order, first.order);
  EXPECT_FALSE(again.userEnabled);
  EXPECT_EQ(registry.find("trov"), again);
  EXPECT_EQ(registry.domains().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(first.visibleFolder / "file.txt"));
}

TEST_F(DomainRegistryTest, RemovingHandsOverTheUnsentFilesUnderTheirNames) {
  const auto d = registry.add("trov", "Example");
  const auto staged = d.unsentFolder / "0d6c";
  { std::ofstream(staged) << "unsent bytes"; }
  // The staged file has an arbitrary name, and the note beside it holds the real one. On removal
  // "a/b.txt" becomes the single file "a%2Fb.txt", since a slash cannot be part of a file name.
  DomainRegistry::writeNote(staged, {"a/b.txt", "12", "", "", ""});
  const auto kept = registry.remove("trov");
  ASSERT_TRUE(kept);
  std::ifstream in(*kept / "a%2Fb.txt");
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "unsent bytes");
  EXPECT_TRUE(registry.domains().empty());

  // What the host kept of the domain beside its folders goes with it.
  const auto again = registry.add("trov", "Example");
  { std::ofstream(again.unsentFolder.parent_path() / "late-landings.json") << "{}"; }
  std::filesystem::create_directories(DomainRegistry::spareFolder(again));
  { std::ofstream(DomainRegistry::spareFolder(again) / "1") << "{}"; }
  std::filesystem::create_directories(DomainRegistry::readyFolder(again));
  { std::ofstream(DomainRegistry::readyFolder(again) / "4e1a"); }
  // Late landings, spares and ready files do not count as unsent, so remove hands over no folder
  // and deletes the domain's whole directory.
  EXPECT_EQ(registry.remove("trov"), std::nullopt);  // nothing unsent
  EXPECT_FALSE(std::filesystem::exists(again.unsentFolder.parent_path()));
}

// A note names the staged file it is beside: one found beside another file
// (a spare's old bytes after a crash) is not taken; an older host's note,
// which names none, is.
TEST_F(DomainRegistryTest, ANoteBesideAnotherFileIsNotItsNote) {
  const auto d = registry.add("trov", "Example");
  const DomainRegistry::UnsentNote note{"a.txt", "12", "", "", ""};
  DomainRegistry::writeNote(d.unsentFolder / "0d6c", note);
  EXPECT_EQ(DomainRegistry::readNote(d.unsentFolder / "0d6c"), note);
  // The copied note still names 0d6c, so beside 7f1e it is refused. The text written for 9a2b
  // below names no file and is accepted.
  std::filesystem::copy_file(d.unsentFolder / "0d6c.json", d.unsentFolder / "7f1e.json");
  EXPECT_EQ(DomainRegistry::readNote(d.unsentFolder / "7f1e"), std::nullopt);
  { std::ofstream(d.unsentFolder / "9a2b.json") << DomainRegistry::noteText(note); }
  EXPECT_EQ(DomainRegistry::readNote(d.unsentFolder / "9a2b"), note);
}

TEST_F(DomainRegistryTest, ANoteKeepsWhereItsFirstUploadsBegan) {
  const auto d = registry.add("trov", "Example");
  DomainRegistry::UnsentNote note{"lib", "12", "40", "", ""};
  note.key = "k";
  note.seq = 3;
  note.removed = true;
  note.folder = true;
  note.ifEmpty = true;
  note.sent = {std::string(64, 'a')};
  note.begun = {{std::string(64, 'a'), "Jobs/pkg/lib/m1.js", {"12", "11", "1"}}};
  DomainRegistry::writeChangeNote(d.unsentFolder, note);
  // The note must come back equal in all its fields, including the flags, the hashes sent and the
  // uploads begun, and as the only one in the folder.
  EXPECT_EQ(DomainRegistry::changeNotes(d.unsentFolder), std::vector{note});
}

TEST_F(DomainRegistryTest, AWronglyTypedFileIsNoDomainAndIsNamedOnce) {
  const auto log = std::make_shared<MemoryLog>();
  // Problems go to the test's own log from here on. The earlier target is put back before the
  // ASSERT on the lines, which could otherwise leave the test with the diversion in place.
  const auto before = divertProblems(log);
  const auto good = registry.add("trov", "Example");
  for (const char* name : {"wrong-type.json", "enabled-as-text.json"})
    std::filesystem::copy_file(test::fixture(std::string("domains/") + name),
                               dir.path() / "state" / name);
  // The second round reads the same bad files again, and find asks for one of them directly, yet
  // each may add only one line to the log.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(registry.domains(), std::vector<RegisteredDomain>{good});
    EXPECT_EQ(registry.find("enabled-as-text"), std::nullopt);
  }
  // The staged file whose note does not read is left where it is.
  const auto staged = good.unsentFolder / "0d6c";
  { std::ofstream(staged) << "unsent bytes"; }
  std::filesystem::copy_file(test::fixture("domains/note-name-a-number.json"),
                             std::filesystem::path(staged) += ".json");
  EXPECT_EQ(DomainRegistry::readNote(staged), std::nullopt);
  EXPECT_TRUE(DomainRegistry::unsent(good.unsentFolder).empty());
  // With its only note unreadable, the staged file cannot be handed over under a name. So remove
  // returns nothing, but it must not delete the bytes either.
  EXPECT_EQ(registry.remove("trov"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(staged));
  divertProblems(before);

  const auto lines = log->messages();
  // Three bad files give three lines, however many calls read them: two domains and one note.
  ASSERT_EQ(lines.size(), 3u);
  const auto named = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(named("wrong-type.json is not a domain"), 1);
  EXPECT_EQ(named("enabled-as-text.json is not a domain: \"userEnabled\""), 1);
  EXPECT_EQ(named("0d6c.json is not a note of an unsent file: \"name\""), 1);
}

TEST_F(DomainRegistryTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int each = 25;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    // The child reports through its exit status and leaves by _exit, so it never runs the
    // fixture's destructors, which would delete the directory the other process is still using.
    if (children[p] == 0) {
      int status = 0;
      try {
        // Each child opens a registry of its own, so the two share nothing but the files on disk.
        DomainRegistry mine(dir.path() / "state", dir.path() / "Trov");
        for (int i = 0; i < each; ++i) {
          const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
          mine.add(id, id);
          // Changing each domain right after adding it also catches a lost update: an overwritten
          // change would leave userEnabled true.
          mine.change(id, [](RegisteredDomain& d) { d.userEnabled = false; });
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
  }
  // Both children must have ended before the parent reads, or the count of 50 could come up short.
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = registry.domains();
  EXPECT_EQ(all.size(), 2u * each);
  std::set<std::int64_t> orders;
  for (const auto& d : all) {
    orders.insert(d.order);
    EXPECT_FALSE(d.userEnabled) << d.identifier;
  }
  EXPECT_EQ(orders.size(), all.size());  // each add saw the ones before it
}

}  // namespace
}  // namespace trov
