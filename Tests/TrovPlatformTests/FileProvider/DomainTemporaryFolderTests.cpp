/*
 * Checks that a domain's temporary folder lies under the cache folder with mode 0700, and that
 * temporaryDirectory falls back to the process's own temporary folder for identifiers that
 * domainTemporaryFolder refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/FileProvider/DomainTemporaryFolder.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

TEST(DomainTemporaryFolder, IsPrivateAndNamedAfterTheDomain) {
  test::TempDir home;
  const Folders folders = Folders::under(home.path());
  const FileProviderDomain domain{"example.trov.finder.0a1b2c3d", "Studio"};
  const auto folder = domainTemporaryFolder(domain, folders);
  EXPECT_EQ(folder, folders.cacheHome / "FileProvider" / "example.trov.finder.0a1b2c3d");
  EXPECT_EQ(test::modeOf(folder), 0700u);
  EXPECT_EQ(test::modeOf(folder.parent_path()), 0700u);

  ::chmod(folder.c_str(), 0755);  // found open: made private again
  EXPECT_EQ(temporaryDirectory(domain, folders), folder);
  EXPECT_EQ(test::modeOf(folder), 0700u);
}

TEST(DomainTemporaryFolder, FallsBackToTheProcesssTemporaryFolder) {
  test::TempDir home;
  const Folders folders = Folders::under(home.path());
  // None of these names one folder inside FileProvider: an empty name, the parent, a path that
  // climbs out (a/../../b ends beside FileProvider) and a name holding a NUL byte. The explicit
  // length 3 matters, since a plain C string would end after the a.
  for (const std::string& id :
       {std::string(""), std::string(".."), std::string("a/../../b"), std::string("a\0b", 3)}) {
    EXPECT_THROW(domainTemporaryFolder({id, "x"}, folders), FileError);
    EXPECT_EQ(temporaryDirectory({id, "x"}, folders), std::filesystem::temp_directory_path());
  }
  // A link where the folder should be is not followed.
  std::filesystem::create_directories(folders.cacheHome / "FileProvider");
  ::chmod((folders.cacheHome / "FileProvider").c_str(), 0700);
  std::filesystem::create_directory_symlink(home.path(), folders.cacheHome / "FileProvider" / "d");
  EXPECT_THROW(domainTemporaryFolder({"d", "x"}, folders), FileError);
}

}  // namespace
}  // namespace trov
