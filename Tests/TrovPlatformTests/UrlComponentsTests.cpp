/*
 * Checks that UrlComponents splits a URL into parts and writes them back, refusing parts that
 * would not form a valid one, and that registrableDomain finds the name directly below a public
 * suffix.
 */
#include <gtest/gtest.h>

#include "Platform/PublicSuffix.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {
namespace {

TEST(UrlComponentsTests, TakesApartAndPutsTogether) {
  // The scheme is lowercased, but the path and query keep their escapes and dot segments.
  auto parts = UrlComponents::parse("HTTPS://u:p@Host.Example.com:8443/a%2Fb/../c/?q=%2F&r#frag");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->user, "u");
  EXPECT_EQ(parts->password, "p");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parts->path, "/a%2Fb/../c/");
  EXPECT_EQ(parts->query, "q=%2F&r");
  EXPECT_EQ(parts->fragment, "frag");

  parts->host = "fe80::1";
  parts->zoneId = "eth0";
  parts->port = 443;
  // An IPv6 host gets brackets, and the % before its zone is written as %25.
  EXPECT_EQ(parts->string(), "https://u:p@[fe80::1%25eth0]:443/a%2Fb/../c/?q=%2F&r#frag");

  parts->port = 70'000;
  EXPECT_FALSE(parts->string());
  parts->port = 443;
  parts->host = "evil.example/x";
  EXPECT_FALSE(parts->string());

  EXPECT_FALSE(UrlComponents::parse("/relative/path"));
  // Only complete hex escapes are decoded; "%zz" and "%4" stay as they are.
  EXPECT_EQ(percentDecoded("a%20b%2fc%zz%4"), "a b/c%zz%4");
}

TEST(PublicSuffixTests, RegistrableDomain) {
  EXPECT_EQ(registrableDomain("files.Example.COM"), "example.com");
  EXPECT_EQ(registrableDomain("a.b.example.co.uk."), "example.co.uk");
  EXPECT_EQ(registrableDomain("co.uk"), std::nullopt);
  EXPECT_EQ(registrableDomain("10.1.2.3"), std::nullopt);
  EXPECT_EQ(registrableDomain("::1"), std::nullopt);
  EXPECT_EQ(registrableDomain(""), std::nullopt);
}

}  // namespace
}  // namespace trov
