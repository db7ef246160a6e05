// Every text of the programs a person can read (windows, menus,
// notifications, log lines, support details) names this system's things.
// The README's "On Linux" table says which words of the other system are
// replaced by what; this reads that table and every string literal of the
// sources, and lists each literal that still carries one of those words.
// Keys, file names, headers and wire values keep their words: they are in
// the table of exceptions below, each with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Files.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;

const fs::path sourceRoot = TROV_SOURCE_ROOT;

// Literals that keep a word of the other system, and why nobody reads them as text.
const std::map<std::string, std::string> keptAsTheyAre = {
    {"TrovTransfer/1.0 (macOS)", "the User-Agent header the trov knows the app by"},
    {"Trov/1.0 (macOS; LAN)", "the User-Agent header of office-network transfers"},
    {"Finder", "the X-Trov-Via header's value for the file manager's requests"},
    {"switched off in System Settings", "the diagnostics report's value for a mount to switch on"},
};

// The words the README's "On Linux" table replaces: the first cell of each
// row, in backquotes.
std::vector<std::string> replacedWords() {
  const std::string readme = readFile(sourceRoot / "README.md").value_or("");
  const auto table = readme.find("## On Linux");
  std::vector<std::string> words;
  if (table == std::string::npos) return words;
  static const std::regex row(R"(^\| `([^`]+)` \|)");
  std::istringstream lines(readme.substr(table));
  std::string line;
  std::getline(lines, line);  // the heading
  for (std::smatch match; std::getline(lines, line) && !line.starts_with("## ");)
    if (std::regex_search(line, match, row)) words.push_back(match[1]);
  return words;
}

struct SourceLiteral {
  std::string text;
  int line = 0;
};

// The string literals of a C++ source, undecoded; adjacent ones (split
// over lines) joined into one. Comments and character literals are passed over.
std::vector<SourceLiteral> literalsOf(const std::string& code) {
  std::vector<SourceLiteral> found;
  bool joinNext = false;
  int line = 1;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < code.size() ? code[k] : '\0'; };
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\n') ++line;
    if (c == '/' && at(i + 1) == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const auto end = code.find("*/", i + 2);
      const auto stop = end == std::string::npos ? code.size() : end + 2;
      line += static_cast<int>(std::count(code.begin() + i, code.begin() + stop, '\n'));
      i = stop;
      continue;
    }
    if (c == '\'') {
      // A digit separator (10'000) is not a character literal.
      if (i > 0 && std::isalnum(static_cast<unsigned char>(code[i - 1]))) {
        ++i;
        continue;
      }
      for (++i; i < code.size() && code[i] != '\''; ++i)
        if (code[i] == '\\') ++i;
      ++i;
      joinNext = false;
      continue;
    }
    if (c == '"') {
      std::string text;
      const int started = line;
      if (i > 0 && code[i - 1] == 'R') {
        const auto open = code.find('(', i);
        const std::string close = ")" + code.substr(i + 1, open - i - 1) + "\"";
        const auto end = code.find(close, open);
        text = code.substr(open + 1, end - open - 1);
        line += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        i = end + close.size();
      } else {
        for (++i; i < code.size() && code[i] != '"'; ++i) {
          if (code[i] == '\\') text += code[i++];
          text += code[i];
        }
        ++i;
      }
      if (joinNext && !found.empty())
        found.back().text += text;
      else
        found.push_back({text, started});
      joinNext = true;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) joinNext = false;
    ++i;
  }
  return found;
}

TEST(UserWords, NoTextAPersonReadsNamesTheOtherSystemsThings) {
  const auto words = replacedWords();
  ASSERT_FALSE(words.empty()) << "README.md has no \"On Linux\" table of words";
  std::vector<std::regex> patterns;
  for (const auto& word : words) patterns.emplace_back("\\b" + word + "\\b");

  std::set<std::string> keptSeen;
  std::string left;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot / "Sources")) {
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".hpp") continue;
    for (const auto& literal : literalsOf(readFile(entry.path()).value_or(""))) {
      for (std::size_t w = 0; w < words.size(); ++w) {
        if (!std::regex_search(literal.text, patterns[w])) continue;
        if (keptAsTheyAre.count(literal.text)) {
          keptSeen.insert(literal.text);
          continue;
        }
        left += fs::relative(entry.path(), sourceRoot).string() + ":" +
                std::to_string(literal.line) + ": \"" + literal.text + "\" (" + words[w] + ")\n";
        break;
      }
    }
  }
  EXPECT_EQ(left, "") << "texts that still name the other system's things";
  // An exception nothing needs any more goes from the table.
  for (const auto& [text, why] : keptAsTheyAre) EXPECT_TRUE(keptSeen.count(text)) << text;
}

TEST(UserWords, TheLiteralReaderSkipsCommentsAndJoinsSplitTexts) {
  const auto found = literalsOf(
      "// \"Mac\" in a comment\n"
      "int n = 10'000; char c = '\"';\n"
      "auto s = \"this \"\n   \"Mac\" /* \"Dock\" */;\n"
      "auto r = R\"x(a \"Finder\" here)x\"; auto e = \"say \\\"hi\\\"\";\n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].text, "this Mac");
  EXPECT_EQ(found[0].line, 3);
  EXPECT_EQ(found[1].text, "a \"Finder\" here");
  EXPECT_EQ(found[2].text, "say \\\"hi\\\"");
  EXPECT_EQ(found[2].line, 5);
}

}  // namespace
}  // namespace trov
