// The life of a file written through a real mount, against the local trov
// service: each case checks what the service holds and what a new host
// shows after a restart.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "MountedDomain.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov {
namespace {

using test::quoted;
using test::run;

class WritePath : public test::MountedDomain {
 protected:
  using MountedDomain::MountedDomain;

  // After a restart, the service and the mount hold `names` in Jobs, with
  // these bytes.
  void expectBoth(const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    EXPECT_EQ(held("Jobs"), names);
    EXPECT_EQ(listed(root / "Jobs"), names);
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(rig.service.fileBytes("Jobs/" + name), bytes) << name;
      EXPECT_EQ(bytesOf(root / "Jobs" / name), bytes) << name;
    }
    EXPECT_TRUE(unsentFiles().empty()) << testing::PrintToString(unsentFiles());
  }
  // The shell, as a person types it, in the mount's Jobs folder.
  test::Ran shell(const std::string& script) {
    return run("cd " + quoted(root / "Jobs") + " && " + script);
  }

  struct Scripted {
    const char* what;
    std::string script;
    std::map<std::string, std::string> result;
  };
  static std::vector<Scripted> renamedRightAfterWriting() {
    return {
        {"part file",
         "printf report > report.pdf.part && mv report.pdf.part report.pdf",
         {{"report.pdf", "report"}}},
        {"rsync's temporary names",
         "for n in 1 2 3 4 5 6; do printf \"f$n\" > .f$n.XXXX && mv .f$n.XXXX f$n; done",
         {{"f1", "f1"}, {"f2", "f2"}, {"f3", "f3"}, {"f4", "f4"}, {"f5", "f5"}, {"f6", "f6"}}},
        {"renamed twice", "printf twice > a && mv a b && mv b c", {{"c", "twice"}}},
    };
  }
  void savesOverAFileOfTheTrov() {
    ASSERT_EQ(shell("rm -f * .[!.]* ; printf old > notes.txt").status, 0);
    settle();
    const auto id = mount->identifierAt(root / "Jobs/notes.txt");
    ASSERT_TRUE(id);
    ASSERT_EQ(shell("printf new > notes.txt.lock && mv notes.txt.lock notes.txt").status, 0);
    settle();
    EXPECT_EQ(mount->identifierAt(root / "Jobs/notes.txt"), id);
    restart();
    expectBoth({{"notes.txt", "new"}});
  }
  // Each script run in an emptied Jobs folder: after a restart, the
  // service and the mount hold its result.
  void landsAsScripted(const std::vector<Scripted>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto ran = shell("rm -f * .[!.]* ; " + c.script);
      ASSERT_EQ(ran.status, 0) << ran.output;
      settle();
      restart();
      expectBoth(c.result);
    }
  }
};

// A rename right after writing (a browser's .part file, rsync's temporary
// name, a safe save, git's lock files) lands under the final name only.
TEST_F(WritePath, ARenameRightAfterWritingLandsUnderTheNewNameOnly) {
  landsAsScripted(renamedRightAfterWriting());
}

// A new file saved over a file of the trov keeps the trov's one item.
TEST_F(WritePath, ANewFileRenamedOverAnExistingOneReplacesItsBytes) {
  savesOverAFileOfTheTrov();
}

// Files removed right after writing, or while still open, never land.
TEST_F(WritePath, AFileRemovedBeforeItWasSentNeverLands) {
  ASSERT_EQ(shell("for n in $(seq 1 20); do echo $n > tmp$n; rm tmp$n; done").status, 0);
  // Removed while a writer still has it open.
  const auto open = root / "Jobs/open.txt";
  const int fd = ::open(open.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "open", 4), 4);
  ASSERT_EQ(::unlink(open.c_str()), 0);
  ASSERT_EQ(::close(fd), 0);
  settle();
  restart();
  expectBoth({});
}

// New bytes written over a file and the file renamed: one file, new bytes,
// new name.
TEST_F(WritePath, AnOverwriteThenARenameSendsTheNewBytesUnderTheNewName) {
  ASSERT_EQ(shell("printf old > base.bin").status, 0);
  settle();
  ASSERT_EQ(shell("printf new > base.bin && mv base.bin renamed.bin").status, 0);
  settle();
  restart();
  expectBoth({{"renamed.bin", "new"}});
}

// A rename over an existing file bins the target first, then renames the
// source: a bin the trov refuses changes nothing; once the target is in the
// bin, the source has its name, and a rename the trov refuses then goes
// again on its own until it goes through.
TEST_F(WritePath, ARenameOverAFileBinsTheTargetFirst) {
  ASSERT_EQ(shell("printf report > report.txt && printf draft > draft.txt").status, 0);
  settle();
  rig.service.addFault(
      R"({"method":"DELETE","path":"/api/files","action":"status","status":403,"times":100})");
  EXPECT_NE(shell("mv draft.txt report.txt").status, 0);
  rig.service.clearFaults();
  restart();
  expectBoth({{"report.txt", "report"}, {"draft.txt", "draft"}});

  rig.service.addFault(
      R"({"method":"POST","path":"/api/files/rename","action":"status","status":403,"times":100})");
  ASSERT_EQ(shell("mv draft.txt report.txt").status, 0);
  EXPECT_EQ(listed(root / "Jobs"), std::set<std::string>{"report.txt"});
  EXPECT_EQ(bytesOf(root / "Jobs/report.txt"), "draft");
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"draft.txt"});
  rig.service.clearFaults();
  mount->errorResolved();
  settle();
  restart();
  expectBoth({{"report.txt", "draft"}});
}

// A rename over a file this host made whose first upload has landed
// unanswered (`cp`, then `sed -i` renaming its edited copy over it, on a
// busy machine) replaces it: the trov never numbers the name.
TEST_F(WritePath, ARenameOverANewFileWhoseUploadRunsReplacesIt) {
  ASSERT_EQ(shell("printf edited > .sedAb12").status, 0);
  settle();  // the edited copy is in the trov under its temporary name
  rig.service.addFault(
      R"({"method":"GET","path":"/api/upload/*","action":"delay","delay_ms":1500,"times":1})");
  ASSERT_EQ(shell("printf copied > t01.txt").status, 0);
  ASSERT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/t01.txt") == "copied"; }));
  ASSERT_EQ(shell("mv .sedAb12 t01.txt").status, 0);
  settle();
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"t01.txt"});
  restart();
  expectBoth({{"t01.txt", "edited"}});
}

// The same with the programs themselves: `cp` of a few files, then
// `sed -i` on each while their first uploads still run (the trov answers
// slowly): each copy keeps its name, with the edited bytes.
TEST_F(WritePath, CopiesEditedBySedInPlaceKeepTheirNames) {
  newFileHold.length = std::chrono::milliseconds(0);  // every upload begins at its close
  restart();
  rig.service.addFault(
      R"({"method":"GET","path":"/api/upload/*","action":"delay","delay_ms":400,"times":1000})");
  std::map<std::string, std::string> edited;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "t0" + std::to_string(i) + ".txt";
    rig.dir.write("texts/" + name, "line " + std::to_string(i) + "\n");
    edited[name] = "LINE " + std::to_string(i) + "\n";
  }
  ASSERT_EQ(
      shell("cp " + quoted(rig.dir.path() / "texts") + "/*.txt . && sed -i s/line/LINE/ *.txt")
          .status,
      0);
  settle();
  std::set<std::string> names;
  for (const auto& [name, bytes] : edited) names.insert(name);
  EXPECT_EQ(held("Jobs"), names);
  restart();
  expectBoth(edited);
}

// A second close while the first close's upload runs sends the new bytes.
TEST_F(WritePath, ASecondCloseDuringAnUploadSendsTheNewBytes) {
  // The upload of the first bytes waits at its end until the second close.
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/*/finish","action":"delay","delay_ms":500,"times":1})");
  const std::string first(3'000'000, 'a');
  put(root / "Jobs/big.bin", first);
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& r) { return r.path.find("/finish") != std::string::npos; });
  }));
  std::string second = first;
  second.replace(100, 8, "SECOND!!");
  const int fd = ::open((root / "Jobs/big.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "SECOND!!", 8, 100), 8);
  ASSERT_EQ(::close(fd), 0);
  settle();
  EXPECT_EQ(rig.service.fileBytes("Jobs/big.bin"), second);
  restart();
  expectBoth({{"big.bin", second}});
}

// A folder renamed while a file in it is being sent (an archive unpacked
// beside its place and moved in) ends under its new name only: the trov's
// upload names the file's place by path, so the rename waits for it.
TEST_F(WritePath, AFolderRenamedWhileAFileInItIsSentLandsOnlyUnderItsNewName) {
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/*/finish","action":"delay","delay_ms":500,"times":1})");
  ASSERT_EQ(shell("mkdir .unpacking && printf inside > .unpacking/file.txt").status, 0);
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& r) { return r.path.find("/finish") != std::string::npos; });
  }));
  ASSERT_EQ(shell("mv .unpacking Shoot").status, 0);
  settle();
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"Shoot"});
  restart();
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"Shoot"});
  EXPECT_EQ(listed(root / "Jobs"), std::set<std::string>{"Shoot"});
  EXPECT_EQ(rig.service.fileBytes("Jobs/Shoot/file.txt"), "inside");
  EXPECT_EQ(bytesOf(root / "Jobs/Shoot/file.txt"), "inside");
}

// A folder renamed while a changed file below it is being sent is renamed
// in the table at once: the rename and a listing of the folder it sits in
// answer while the upload still runs, and the trov renames the folder once
// the upload has ended. Renamed back before then, it stays where it was.
TEST_F(WritePath, AFolderRenamedOverARunningUploadAnswersAtOnce) {
  const auto requested = [&](const std::string& part) {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& r) { return r.path.find(part) != std::string::npos; });
  };
  const auto millisecondsOf = [](auto&& work) {
    const auto began = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began)
        .count();
  };
  const std::string bytes(3 * 64 * 1024, 'n');  // three chunks, each slowed by a second
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "renamed back" : "renamed");
    ASSERT_EQ(shell("rm -rf * && mkdir Project && printf old > Project/cut.mov").status, 0);
    settle();
    rig.service.addFault(
        R"({"method":"PUT","path":"/api/upload/*","action":"delay","delay_ms":1000,"times":3})");
    const auto before = rig.service.requests().size();
    put(root / "Jobs/Project/cut.mov", bytes);
    ASSERT_TRUE(test::eventually([&] {
      const auto all = rig.service.requests();
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                         [](const auto& r) { return r.method == "PUT"; });
    }));
    const auto finishesBefore = [&] {
      const auto all = rig.service.requests();
      return std::count_if(all.begin(), all.end(),
                           [](const auto& r) { return r.path.ends_with("/finish"); });
    }();
    const auto renamed = millisecondsOf(
        [&] { std::filesystem::rename(root / "Jobs/Project", root / "Jobs/Project-final"); });
    std::set<std::string> shown;
    const auto listing = millisecondsOf([&] { shown = listed(root / "Jobs"); });
    if (back) std::filesystem::rename(root / "Jobs/Project-final", root / "Jobs/Project");
    // The upload of the new bytes had not finished meanwhile.
    const auto all = rig.service.requests();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const auto& r) { return r.path.ends_with("/finish"); }),
              finishesBefore)
        << "the rename took " << renamed << " ms, the listing " << listing << " ms";
    RecordProperty(back ? "rename_back_ms" : "rename_ms", static_cast<int>(renamed));
    RecordProperty(back ? "listing_back_ms" : "listing_ms", static_cast<int>(listing));
    EXPECT_EQ(shown, std::set<std::string>{"Project-final"});
    settle();
    rig.service.clearFaults();
    const std::string folder = back ? "Project" : "Project-final";
    EXPECT_EQ(held("Jobs"), std::set<std::string>{folder});
    EXPECT_EQ(rig.service.fileBytes("Jobs/" + folder + "/cut.mov"), bytes);
    restart();
    EXPECT_EQ(listed(root / "Jobs"), std::set<std::string>{folder});
    EXPECT_EQ(bytesOf(root / "Jobs" / folder / "cut.mov"), bytes);
    EXPECT_TRUE(unsentFiles().empty());
  }
  EXPECT_TRUE(requested("/api/files/rename"));
}

// Files written and removed in folders that are removed at once: the trov
// ends with none of them, and nothing is sent twice: the table is the one
// owner of what it writes, and an upload into a folder the trov no longer
// holds is no sign that the trov is out of reach.
TEST_F(WritePath, FilesRemovedWithTheirFoldersAreSentOnceAtMost) {
  mount.reset();
  newFileHold.length = std::chrono::milliseconds(0);  // every file's upload begins at its close
  start();
  ASSERT_FALSE(why) << *why;
  const auto ran = shell(
      "for d in $(seq 1 50); do mkdir d$d && for f in $(seq 1 10); do echo $d.$f > d$d/f$f; done "
      "&& rm -r d$d || exit 1; done");
  ASSERT_EQ(ran.status, 0) << ran.output;
  settle();
  EXPECT_TRUE(held("Jobs").empty()) << testing::PrintToString(held("Jobs"));
  EXPECT_TRUE(unsentFiles().empty()) << testing::PrintToString(unsentFiles());
  // "sent X again", "could not send X again: …", "the trov answers again".
  std::vector<std::string> resent;
  for (const auto& line : linesWith(" again"))
    if (line.ends_with(" again") || line.find(" again:") != std::string::npos ||
        line.find("answers again") != std::string::npos)
      resent.push_back(line);
  EXPECT_EQ(resent, std::vector<std::string>{});
  EXPECT_EQ(rig.uploadsLeftOpen(), std::vector<std::string>{});
}

// A send that failed goes again on its own once the service answers.
TEST_F(WritePath, AFailedSendGoesAgainOnItsOwn) {
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":503,"times":1000})");
  ASSERT_EQ(shell("printf later > later.txt").status, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("could not send later.txt"); }));
  EXPECT_EQ(rig.service.fileBytes("Jobs/later.txt"), std::nullopt);
  rig.service.clearFaults();
  EXPECT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/later.txt") == "later"; }));
  settle();
  restart();
  expectBoth({{"later.txt", "later"}});
}

// A large file written out of order (as a program writing with several
// threads does) still has its digest vouched for at its last close, so its
// send does not read it through first: seen on the staged file while the
// trov refuses to begin the upload.
TEST_F(WritePath, ALargeFileWrittenOutOfOrderKeepsItsDigest) {
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":503,"times":1000})");
  std::string bytes(10 * 1024 * 1024 + 4321, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 253);
  const int fd = ::open((root / "Jobs/threads.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t first = 0; first < bytes.size(); first += 2 * piece)
    for (const std::size_t at :
         {first + piece, first}) {  // each pair of pieces the wrong way round
      if (at >= bytes.size()) continue;
      const std::size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
    }
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(test::eventually([&] { return logged("could not send threads.bin"); }));
  std::optional<std::string> vouched;
  for (const auto& name : unsentFiles()) {
    if (name.ends_with(".json")) continue;
    char value[256];
    const ssize_t got =
        ::getxattr((domain.unsentFolder / name).c_str(), "user.trov.sha256", value, sizeof value);
    if (got < 0 && errno == ENOTSUP) GTEST_SKIP() << "the unsent folder keeps no user attributes";
    if (got >= 64) vouched = std::string(value, 64);
  }
  EXPECT_EQ(vouched, FileHasher::sha256(bytes));
  rig.service.clearFaults();
  EXPECT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/threads.bin") == bytes; }));
}

// A note the host cannot place (its item the trov's top folder, or a
// folder of its own) is set aside at the start, its bytes kept where the
// person finds them and the reason logged; the host serves and ends as
// usual, and what the note's item was is left as the trov has it. A note
// superseded by a later one of its item is dropped, and said so.
TEST_F(WritePath, ANoteThatCannotStandIsSetAsideAndTheHostServes) {
  ASSERT_EQ(shell("printf kept > kept.txt").status, 0);
  settle();
  const auto kept = mount->identifierAt(root / "Jobs/kept.txt");
  const auto jobs = mount->identifierAt(root / "Jobs");
  ASSERT_TRUE(kept && jobs);
  mount.reset();
  const auto stage = [&](const std::string& file, const std::string& bytes,
                         DomainRegistry::UnsentNote note, const std::string& key,
                         std::uint64_t seq) {
    note.key = key;
    note.seq = seq;
    put(domain.unsentFolder / file, bytes);
    DomainRegistry::writeNote(domain.unsentFolder / file, note);
  };
  const std::string top = FileProviderItemIdentifier::rootContainer().rawValue();
  stage("itself", "its own folder", {"kept.txt", *kept, *kept, "", ""}, "k1", 10);
  stage("top", "the top folder", {"top.txt", *jobs, top, "", ""}, "k2", 11);
  stage("older", "older bytes", {"later.txt", *jobs, "", "", ""}, "k3", 20);
  stage("newer", "newer bytes", {"later.txt", *jobs, "", "", ""}, "k3", 21);
  start();
  ASSERT_FALSE(why) << *why;
  auto shown = std::async(std::launch::async, [&] { return listed(root / "Jobs"); });
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(shown.get(), (std::set<std::string>{"kept.txt", "later.txt"}));
  settle();
  EXPECT_EQ(rig.service.fileBytes("Jobs/kept.txt"), "kept");
  EXPECT_EQ(rig.service.fileBytes("Jobs/later.txt"), "newer bytes");
  const auto asides = linesWith("set aside ");
  ASSERT_EQ(asides.size(), 2u) << testing::PrintToString(rig.log->messages());
  std::set<std::string> keptBytes;
  for (const auto& line : asides) {
    const auto in = line.substr(line.find("; its bytes are in ") + 19);
    for (const auto& file : std::filesystem::directory_iterator(in))
      keptBytes.insert(bytesOf(file.path()));
  }
  EXPECT_EQ(keptBytes, (std::set<std::string>{"its own folder", "the top folder"}));
  EXPECT_TRUE(logged("set aside kept.txt: its note names the item as its own folder"));
  EXPECT_TRUE(logged("set aside top.txt: its note names the trov's top folder as the item"));
  EXPECT_TRUE(logged("dropped older: a later note of later.txt stands"));
  EXPECT_FALSE(logged("its writer never closed it"));
  auto ended = std::async(std::launch::async, [&] { mount.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A noted rename over an item of the trov (a safe save the host was killed
// in) bins, at the next start, only the item the trov holds at the note's
// name in the note's folder. Anything else a note names stays as it is and
// the log says why: the folder the note is in (with what it holds), an item
// someone moved elsewhere since, an item outside the domain. Of two notes of
// one file the later stands, and the other is dropped, and said so.
TEST_F(WritePath, ANotedReplacementBinsOnlyTheItemAtTheNotesPlace) {
  // The domain shows Jobs; Outside, beside it at the trov's top, is not in it.
  HTTPTrovAPI api(
      rig.service.baseURL(), [&] { return std::optional(rig.service.token()); },
      std::make_shared<LANRouter>(), "test");
  api.createFolder("Outside", {});
  const auto outside = std::to_string(api.item(std::string("Outside"), {}).id);
  auto connection = SharedStore::read(rig.group);
  ASSERT_TRUE(connection);
  connection->rootID = api.item(std::string("Jobs"), {}).id;
  mount.reset();
  ASSERT_TRUE(SharedStore::write(*connection, rig.group));
  start();
  ASSERT_FALSE(why) << *why;
  const auto in = [&](const std::string& script) {
    return run("cd " + quoted(root) + " && " + script).status;
  };
  ASSERT_EQ(in("printf old > E.txt && mkdir S Moved && printf in > S/in.txt && printf m > M.txt"),
            0);
  settle();
  const auto e = mount->identifierAt(root / "E.txt");
  const auto s = mount->identifierAt(root / "S");
  const auto m = mount->identifierAt(root / "M.txt");
  ASSERT_TRUE(e && s && m);
  ASSERT_EQ(in("mv M.txt Moved/"), 0);  // as someone else might, before the next start
  settle();
  mount.reset();

  const std::string top = FileProviderItemIdentifier::rootContainer().rawValue();
  std::uint64_t seq = 100;
  const auto saved = [&](const std::string& file, const std::string& bytes,
                         const std::string& parent, const std::string& name,
                         const std::string& replaces, const std::string& key) {
    DomainRegistry::UnsentNote note{name, parent, "", "", ""};
    note.key = key;
    note.seq = ++seq;
    note.replaces = replaces;
    put(domain.unsentFolder / file, bytes);
    DomainRegistry::writeNote(domain.unsentFolder / file, note);
  };
  saved("e-older", "older E", top, "E.txt", *e, "ke");
  saved("e", "new E", top, "E.txt", *e, "ke");
  saved("x", "x", *s, "x.txt", *s, "kx");
  saved("m", "new M", top, "M.txt", *m, "km");
  saved("o", "o", top, "o.txt", outside, "ko");
  start();
  ASSERT_FALSE(why) << *why;
  settle();

  EXPECT_EQ(held("Jobs"), (std::set<std::string>{"E.txt", "M.txt", "Moved", "S", "o.txt"}));
  EXPECT_EQ(rig.service.fileBytes("Jobs/E.txt"), "new E");
  EXPECT_EQ(held("Jobs/S"), (std::set<std::string>{"in.txt", "x.txt"}));
  EXPECT_EQ(rig.service.fileBytes("Jobs/S/x.txt"), "x");
  EXPECT_EQ(rig.service.fileBytes("Jobs/Moved/M.txt"), "m");
  EXPECT_EQ(rig.service.fileBytes("Jobs/M.txt"), "new M");
  EXPECT_TRUE(std::filesystem::is_directory(rig.service.filesFolder() / "Outside"));
  EXPECT_EQ(listed(root), (std::set<std::string>{"E.txt", "M.txt", "Moved", "S", "o.txt"}));
  EXPECT_TRUE(logged("dropped e-older: a later note of E.txt stands"));
  EXPECT_TRUE(logged("left item " + *s + " where it is: the note of x.txt says it replaces it, " +
                     "but that is the folder the note puts it in"));
  EXPECT_TRUE(logged("left item " + *m + " where it is: noted to go to the bin from M.txt, but " +
                     "the trov holds nothing there"));
  EXPECT_TRUE(logged("left item " + outside + " where it is: noted to go to the bin from o.txt, " +
                     "but the trov holds nothing there"));
  EXPECT_FALSE(logged("left item " + *e));
  EXPECT_TRUE(unsentFiles().empty()) << testing::PrintToString(unsentFiles());
}

// What a host killed while a file was written leaves is dropped at the next
// start, and said so; a file that was closed goes.
TEST_F(WritePath, AFileWhoseWriterNeverClosedIsDroppedAtStart) {
  const auto jobs = mount->identifierAt(root / "Jobs");
  ASSERT_TRUE(jobs);
  mount.reset();
  const auto half = domain.unsentFolder / "8c6f3a52-half";
  put(half, "half a file");
  const auto whole = domain.unsentFolder / "8c6f3a52-whole";
  put(whole, "whole");
  DomainRegistry::writeNote(whole, {"whole.txt", *jobs, "", "", ""});
  start();
  ASSERT_FALSE(why) << *why;
  EXPECT_TRUE(test::eventually([&] { return rig.service.fileBytes("Jobs/whole.txt") == "whole"; }));
  EXPECT_TRUE(test::eventually(
      [&] { return logged("dropped 8c6f3a52-half: its writer never closed it"); }));
  restart();
  expectBoth({{"whole.txt", "whole"}});
}

// However a program writes a file, the bytes sent are the bytes written
// (the digest taken while writing speaks only for a file written front
// to back), and a file appended to after its close lands whole.
TEST_F(WritePath, AFileLandsAsWrittenInWhateverOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<off_t, std::string>> writes;  // an empty string: cut to the place
    std::string result;
  } cases[] = {
      {"front-to-back", {{0, "abc"}, {3, "def"}}, "abcdef"},
      {"over-itself", {{0, "abcdef"}, {2, "XY"}}, "abXYef"},
      {"cut", {{0, "abcdef"}, {3, ""}}, "abc"},
      {"cut-and-on", {{0, "abcdef"}, {3, ""}, {3, "gh"}}, "abcgh"},
      {"hole", {{0, "ab"}, {4, "cd"}}, std::string("ab\0\0cd", 6)},
  };
  std::map<std::string, std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open((root / "Jobs" / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : c.writes) {
      if (bytes.empty()) {
        EXPECT_EQ(::ftruncate(fd, at), 0);
      } else {
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
      }
    }
    EXPECT_EQ(::close(fd), 0);
    all[c.name] = c.result;
  }
  ASSERT_EQ(shell("printf ' more' >> front-to-back").status, 0);
  all["front-to-back"] += " more";
  settle();
  for (const auto& [name, bytes] : all) EXPECT_EQ(rig.service.fileBytes("Jobs/" + name), bytes);
  restart();
  expectBoth(all);
}

// A program that opened a file before another wrote into it reads the
// version it opened; whoever opens the file after the writer closed it
// reads the written bytes, whether the writer could read too or only
// write, and whatever the first reader read meanwhile.
TEST_F(WritePath, AFileOpenedAfterItsWriterClosedShowsWhatWasWritten) {
  for (const int mode : {O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(mode == O_WRONLY ? "write-only" : "read-write");
    const auto file = root / "Jobs/shared.txt";
    ASSERT_EQ(shell("printf abcdef > shared.txt").status, 0);
    settle();
    const int before = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    char seen[7] = {};
    EXPECT_EQ(::pread(before, seen, 6, 0), 6);
    const int writer = ::open(file.c_str(), mode);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::pwrite(writer, "XY", 2, 2), 2);
    EXPECT_EQ(::pread(before, seen, 6, 0), 6);
    EXPECT_STREQ(seen, "abcdef");
    EXPECT_EQ(::close(writer), 0);
    EXPECT_EQ(::pread(before, seen, 6, 0), 6);
    settle();
    EXPECT_EQ(::pread(before, seen, 6, 0), 6);
    EXPECT_EQ(::close(before), 0);
    EXPECT_EQ(bytesOf(file), "abXYef");
    EXPECT_EQ(rig.service.fileBytes("Jobs/shared.txt"), "abXYef");
  }
}

// A host told to end while a program writes a file answers the program
// until it has closed the file, and sends the file before it ends.
// A second writer opening a file already open with O_TRUNC cuts the bytes
// both write to (the staged file, made empty for a first writer, is cut
// only when shared).
TEST_F(WritePath, ATruncatingOpenCutsTheFileAnotherWriterHolds) {
  const auto file = root / "Jobs/shared.txt";
  const int first = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(first, 0);
  EXPECT_EQ(::write(first, "the first writer", 16), 16);
  const int second = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(second, 0);
  EXPECT_EQ(::write(second, "cut", 3), 3);
  EXPECT_EQ(::close(second), 0);
  EXPECT_EQ(::close(first), 0);
  settle();
  EXPECT_EQ(rig.service.fileBytes("Jobs/shared.txt"), "cut");
  restart();
  expectBoth({{"shared.txt", "cut"}});
}

TEST_F(WritePath, EndingTheHostWaitsForAFileBeingWrittenAndSendsIt) {
  const int fd = ::open((root / "Jobs/open.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "first ", 6), 6);
  auto ended = std::async(std::launch::async, [&] { mount.reset(); });
  // No ASSERT until the file is closed: a host that stopped answering
  // would otherwise keep its mount, and this test, waiting.
  EXPECT_TRUE(test::eventually([&] { return logged("waiting for what programs hold open"); }));
  EXPECT_EQ(::write(fd, "second", 6), 6);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_FALSE(logged("ending its connection"));
  // Sent within the host's last seconds, or (on a machine too busy for
  // that) noted and sent by the next start: either way whole.
  const auto landed = rig.service.fileBytes("Jobs/open.txt");
  EXPECT_TRUE(!landed || *landed == "first second") << *landed;
  start();
  ASSERT_FALSE(why) << *why;
  settle();
  expectBoth({{"open.txt", "first second"}});
}

// A program that holds a file past the grace does not keep the host: its
// connection is ended, what it writes next fails, and its file, never
// closed, is never sent.
TEST_F(WritePath, AFileHeldOpenPastTheGraceDoesNotKeepTheHost) {
  mount.reset();
  stopGrace = std::chrono::milliseconds(0);
  start();
  ASSERT_FALSE(why) << *why;
  const int fd = ::open((root / "Jobs/held.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "held", 4), 4);
  auto ended = std::async(std::launch::async, [&] { mount.reset(); });
  const bool hostEnded = ended.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(hostEnded);
  EXPECT_TRUE(logged("ending its connection"));
  EXPECT_LT(::write(fd, "more", 4), 0);
  ::close(fd);
  if (!hostEnded) return;
  start();
  ASSERT_FALSE(why) << *why;
  EXPECT_TRUE(
      test::eventually([&] { return logged("its writer never closed it, so it is not sent"); }));
  settle();
  expectBoth({});
}

// Reads that wait on slow downloads leave the kernel's other requests be.
TEST_F(WritePath, ListingsDoNotWaitBehindDownloads) {
  constexpr int kReaders = 6;  // more than the downloads the host runs at once
  for (int i = 0; i < kReaders; ++i) put(root / "Jobs" / ("slow" + std::to_string(i)), "slow");
  ASSERT_EQ(shell("mkdir Other && printf x > Other/x").status, 0);
  settle();
  restart();  // nothing held: every read downloads
  rig.service.addFault(
      R"({"method":"GET","path":"/api/file/*","action":"delay","delay_ms":3000,"times":6})");
  std::atomic<int> done{0};
  std::vector<std::future<void>> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(std::async(std::launch::async, [&, i] {
      bytesOf(root / "Jobs" / ("slow" + std::to_string(i)));
      ++done;
    }));
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) {
             return r.path.rfind("/api/file/", 0) == 0;
           }) >= FuseDomainMount::Options{}.downloads;
  }));
  EXPECT_EQ(listed(root / "Jobs/Other"), std::set<std::string>{"x"});
  EXPECT_EQ(done.load(), 0) << "the listing waited for downloads";
  for (auto& reader : readers) reader.get();
}

// New files show when they were written, the root when it was mounted, and
// statfs says no size until the service says the trov is full.
TEST_F(WritePath, TimesAndSpaceSayWhatIsKnown) {
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  const auto seconds = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  };
  EXPECT_GE(seconds(root), before);
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":503,"times":1000})");
  ASSERT_EQ(shell("printf new > new.txt").status, 0);
  EXPECT_GE(seconds(root / "Jobs/new.txt"), before);

  struct statvfs st {};
  ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
  EXPECT_EQ(st.f_blocks, 0u);
  EXPECT_EQ(st.f_namemax, 255u);
  rig.service.clearFaults();
  rig.service.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"status","status":413,"times":1000})");
  ASSERT_EQ(shell("printf more > more.txt").status, 0);
  ASSERT_TRUE(test::eventually([&] { return logged("could not send more.txt"); }));
  ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
  EXPECT_GT(st.f_blocks, 0u);
  EXPECT_EQ(st.f_bavail, 0u);
}

// A trov with room for 100 KiB.
class WritePathWhenFull : public WritePath {
 protected:
  WritePathWhenFull() : WritePath(test::LocalTrovService::Options{.quota = kRoom}) {}
  static constexpr std::int64_t kRoom = 100 * 1024;
};

// Once the trov has refused a file for its quota, a new file or one that
// grows fails as on a full disk; the refused file stays shown with its
// bytes, also after a restart, until it is sent; and bytes written again
// under its name are the ones that land once the trov has room.
TEST_F(WritePathWhenFull, AFullTrovRefusesNewBytesAndKeepsShowingWhatWaits) {
  const std::string filler(60 * 1024, 'f');
  const std::string first(60 * 1024, 'a');
  put(root / "Jobs/filler.bin", filler);
  settle();
  ASSERT_EQ(rig.service.fileBytes("Jobs/filler.bin"), filler);
  put(root / "Jobs/report.bin", first);
  ASSERT_TRUE(test::eventually([&] { return logged("could not send report.bin"); }));

  // No new file, and no file grows; a file is still rewritten within its size.
  errno = 0;
  EXPECT_LT(::open((root / "Jobs/new.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_NE(shell("printf more >> filler.bin").status, 0);
  EXPECT_NE(shell("cp filler.bin copy.bin").status, 0);
  const int fd = ::open((root / "Jobs/filler.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "F", 1, 0), 1);
  errno = 0;
  EXPECT_LT(::pwrite(fd, "more", 4, static_cast<off_t>(filler.size())), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::truncate((root / "Jobs/filler.bin").c_str(), kRoom), -1);
  EXPECT_EQ(::close(fd), 0);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail, 0u);
  EXPECT_EQ(listed(root / "Jobs"), (std::set<std::string>{"filler.bin", "report.bin"}));
  EXPECT_EQ(bytesOf(root / "Jobs/report.bin"), first);

  // After a restart, what waits is still shown, with its bytes.
  restart();
  EXPECT_EQ(listed(root / "Jobs"), (std::set<std::string>{"filler.bin", "report.bin"}));
  EXPECT_EQ(bytesOf(root / "Jobs/report.bin"), first);
  EXPECT_EQ(rig.service.fileBytes("Jobs/report.bin"), std::nullopt);

  // Written again: the new bytes replace the waiting ones, and land once
  // the trov has room (binning frees it, and what waits goes at once).
  const std::string second(60 * 1024, 'b');
  put(root / "Jobs/report.bin", second);
  EXPECT_EQ(bytesOf(root / "Jobs/report.bin"), second);
  ASSERT_EQ(shell("rm filler.bin").status, 0);
  settle();
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"report.bin"});
  EXPECT_EQ(rig.service.fileBytes("Jobs/report.bin"), second);
  restart();
  expectBoth({{"report.bin", second}});
  // With room again, files are made as before.
  ASSERT_EQ(shell("printf small > small.txt").status, 0);
  settle();
  EXPECT_EQ(rig.service.fileBytes("Jobs/small.txt"), "small");
}

// Every new file's upload begins at its close and only its landing waits
// the moment out. The moment is longer than the host's own, so that the
// shell's rename comes within it on a loaded machine too (a sanitizer
// build's, say): one after it is a rename in the trov.
class WritePathSentAtOnce : public WritePath {
 protected:
  WritePathSentAtOnce() {
    newFileHold.sendWhileHeldFrom = 0;
    newFileHold.length = std::chrono::seconds(2);
  }
};

TEST_F(WritePathSentAtOnce, TemporaryNamesNeverLand) {
  auto cases = renamedRightAfterWriting();
  const std::string large(300000, '3');
  rig.dir.write("tree/one.txt", "one");
  rig.dir.write("tree/three.txt", large);
  cases.push_back({"rsync",
                   "rsync -r " + quoted(rig.dir.path() / "tree") + "/ ./",
                   {{"one.txt", "one"}, {"three.txt", large}}});
  cases.push_back(
      {"removed at once", "for n in $(seq 1 10); do echo $n > tmp$n; rm tmp$n; done", {}});
  cases.push_back(
      {"written again at once", "printf first > f && printf second > f", {{"f", "second"}}});
  landsAsScripted(cases);
  savesOverAFileOfTheTrov();
  EXPECT_EQ(rig.uploadsLeftOpen(), std::vector<std::string>{});
}

// A folder moved while a file in it is being sent is renamed in the trov
// once that file has landed. A folder made at its old name meanwhile is a
// new one, and removing it with what was put in it leaves the moved folder
// and its files alone.
TEST_F(WritePathSentAtOnce, AFolderMadeWhereOneWasMovedIsANewOne) {
  newFileHold.length = std::chrono::seconds(10);
  restart();
  ASSERT_EQ(shell("mkdir ca && printf kept > ca/kept.txt").status, 0);
  settle();
  ASSERT_EQ(shell("printf new > ca/new.txt").status, 0);
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(), [](const auto& r) { return r.method == "PUT"; });
  }));
  const auto ran = shell("mv ca cb && mkdir ca && printf other > ca/other.txt && rm -r ca");
  ASSERT_EQ(ran.status, 0) << ran.output;
  settle();
  EXPECT_EQ(held("Jobs"), std::set<std::string>{"cb"});
  EXPECT_EQ(held("Jobs/cb"), (std::set<std::string>{"kept.txt", "new.txt"}));
  restart();
  EXPECT_EQ(listed(root / "Jobs"), std::set<std::string>{"cb"});
  EXPECT_EQ(bytesOf(root / "Jobs/cb/kept.txt"), "kept");
  EXPECT_EQ(bytesOf(root / "Jobs/cb/new.txt"), "new");
}

// A file removed while its upload runs within the moment: the upload is
// dropped, nothing lands.
TEST_F(WritePathSentAtOnce, AFileRemovedWhileItsUploadIsHeldLandsNothing) {
  newFileHold.length = std::chrono::hours(1);
  restart();
  put(root / "Jobs/film.mov.part", std::string(3'000'000, 'f'));
  ASSERT_TRUE(test::eventually([&] {
    const auto all = rig.service.requests();
    return std::any_of(all.begin(), all.end(), [](const auto& r) { return r.method == "PUT"; });
  }));
  ASSERT_EQ(shell("rm film.mov.part").status, 0);
  settle();
  const auto all = rig.service.requests();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& r) {
    return r.method == "DELETE" && r.path.starts_with("/api/upload/");
  }));
  EXPECT_TRUE(held("Jobs").empty());
  EXPECT_EQ(rig.uploadsLeftOpen(), std::vector<std::string>{});
  restart();
  expectBoth({});
}

}  // namespace
}  // namespace trov
