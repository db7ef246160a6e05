/*
 * Checks the two ways to build a request URL, resolving a reference against a base and appending a
 * path below one, together with the encoders that turn outside text into path segments and query
 * values. Bases and references that do not parse give nullopt.
 */
#include <gtest/gtest.h>

#include "Platform/UrlReference.hpp"

using namespace trov;

TEST(UrlReference, ResolvesAgainstTheHostRoot) {
  struct Case {
    const char* base;
    const char* reference;
    std::optional<std::string> expected;
  };
  // A reference starting with a slash replaces the base's path and query but keeps its host and
  // port: ":8443/base/" with "/api/whoami" gives ":8443/api/whoami". A full URL replaces
  // everything. A raw blank is encoded, while an existing %26 is not encoded again.
  const Case cases[] = {
      {"https://trov.example.com/", "/api/whoami", "https://trov.example.com/api/whoami"},
      {"https://trov.example.com:8443/base/", "/api/whoami",
       "https://trov.example.com:8443/api/whoami"},
      {"https://trov.example.com/base?x=1", "/api/jobs?q=a%26b",
       "https://trov.example.com/api/jobs?q=a%26b"},
      {"https://trov.example.com/base/", "https://other.example.com/api/whoami",
       "https://other.example.com/api/whoami"},
      {"http://127.0.0.1:8080", "/api/item/7", "http://127.0.0.1:8080/api/item/7"},
      {"not an address", "/api/whoami", std::nullopt},
      {"https://trov.example.com/", "/api/white space",
       "https://trov.example.com/api/white%20space"},
      {"https://trov.example.com/", "https://[::1/api", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveUrlReference(c.base, c.reference), c.expected)
        << c.base << " + " << c.reference;
  }
}

TEST(UrlReference, AppendsPathComponentsUnderTheBasePath) {
  EXPECT_EQ(appendingPathComponent("https://h.example.com", "api/upload/u1/0"),
            "https://h.example.com/api/upload/u1/0");
  // The base path stays, unlike when resolving, and its final slash makes no difference.
  EXPECT_EQ(appendingPathComponent("https://h.example.com/trov/", "api/whoami"),
            "https://h.example.com/trov/api/whoami");
  EXPECT_EQ(appendingPathComponent("https://h.example.com/trov", "api/whoami"),
            "https://h.example.com/trov/api/whoami");
  EXPECT_EQ(appendingPathComponent("nonsense", "x"), std::nullopt);
}

TEST(UrlReference, EncodesSegmentsAndQueryValuesAsData) {
  EXPECT_EQ(percentEncoded("a b/c~d-e_f.g"), "a%20b%2Fc~d-e_f.g");
  // The second argument lists further characters to leave alone.
  EXPECT_EQ(percentEncoded("Jobs/a b", "/"), "Jobs/a%20b");
  EXPECT_EQ(percentEncoded("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(pathSegmentEncoded("../../api/whoami"), "..%2F..%2Fapi%2Fwhoami");
  // Dots are encoded only when they are the whole segment; "u.1" below keeps its dot.
  EXPECT_EQ(pathSegmentEncoded(".."), "%2E%2E");
  EXPECT_EQ(pathSegmentEncoded("."), "%2E");
  EXPECT_EQ(pathSegmentEncoded("u.1"), "u.1");
  EXPECT_EQ(pathSegmentEncoded("a?b#c%d"), "a%3Fb%23c%25d");
  // Pairs keep their order. The plus is encoded because form decoding reads a bare one as a blank.
  EXPECT_EQ(queryString({{"q", "a+b&c=d#e"}, {"path", "Jobs/2024: cut"}}),
            "q=a%2Bb%26c%3Dd%23e&path=Jobs/2024:%20cut");
  EXPECT_EQ(queryString({}), "");
}
