/*
 * Checks how exceptions of different types become a ProviderError with a domain, a code and an
 * optional sentence, and how such an error describes itself when it carries no sentence.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "Platform/Cancelled.hpp"
#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Files.hpp"

namespace trov {
namespace {

// An error that brings its own domain, code and sentence, which bridging must hand on unchanged
// instead of naming the C++ type.
struct Refused : std::exception, BridgedError {
  std::string errorDomain() const override { return "Example.Refused"; }
  std::int64_t errorCode() const override { return 2; }
  std::optional<std::string> errorDescription() const override { return "Not today."; }
};

TEST(ProviderError, BridgesEveryErrorKeepingItsOwnDomainCodeAndSentence) {
  // Held as exception_ptr so that one table can mix types. A FileError's errno becomes a POSIX
  // code, while std::invalid_argument, which has no domain, gets its type name and code 1.
  const struct {
    std::exception_ptr error;
    std::string domain;
    std::int64_t code;
    std::optional<std::string> sentence;
  } cases[] = {
      {std::make_exception_ptr(Cancelled()), "NSCocoaErrorDomain", 3072, std::nullopt},
      {std::make_exception_ptr(Refused()), "Example.Refused", 2, "Not today."},
      {std::make_exception_ptr(FileError("Could not read a.", EACCES)), "NSPOSIXErrorDomain",
       EACCES, "Could not read a."},
      {std::make_exception_ptr(ProviderError::fileProvider(ProviderError::Code::noSuchItem)),
       "NSFileProviderErrorDomain", -1005, std::nullopt},
      {std::make_exception_ptr(std::invalid_argument("chunk size must be positive")),
       "std::invalid_argument", 1, "chunk size must be positive"},
  };
  for (const auto& c : cases) {
    const ProviderError e = ProviderError::bridge(c.error);
    EXPECT_EQ(e.domain(), c.domain);
    EXPECT_EQ(e.code(), c.code) << c.domain;
    EXPECT_EQ(e.localizedDescription(), c.sentence) << c.domain;
  }
  // Stands apart from the table because its sentence is not compared; only the errno has to
  // survive, as it does for FileError.
  const auto posix = ProviderError::bridge(
      std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())));
  EXPECT_TRUE(posix.is(ProviderError::posixDomain, ENOSPC));
}

TEST(ProviderError, WithoutUserInfoItStillSaysWhatItIs) {
  const auto e = ProviderError::fileProvider(ProviderError::Code::notAuthenticated);
  EXPECT_EQ(e.localizedDescription(), std::nullopt);
  EXPECT_TRUE(e.is(ProviderError::Code::notAuthenticated));
  EXPECT_NE(std::string(e.what()).find("-1000"), std::string::npos);
  EXPECT_TRUE(ProviderError::cancelled().isCancelled());
}

}  // namespace
}  // namespace trov
