/*
 * Maps case, tests characters and normalises UTF-8 text on top of ICU. Text goes from UTF-8 into
 * ICU's UTF-16 string and back. The functions that return text check isValidUtf8 before they
 * convert, because fromUTF8 puts U+FFFD in place of malformed bytes and the original ones would be
 * lost. Nothing is kept between calls.
 */
#include "Platform/UnicodeText.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "Platform/Text.hpp"

namespace trov {

namespace {

// Invalid UTF-8 keeps its bytes, with only the ASCII range mapped.
template <class AsciiMap, class UnicodeMap>
std::string caseMapped(std::string_view text, AsciiMap ascii, UnicodeMap unicode) {
  if (!isValidUtf8(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [&](unsigned char c) {
      return c < 0x80 ? static_cast<char>(ascii(c)) : static_cast<char>(c);
    });
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The whole string is mapped in one call because a letter's neighbours can matter: a capital
  // sigma at the end of a word lower-cases to the final form "ς", elsewhere to "σ".
  unicode(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicodeLowercased(std::string_view text) {
  return caseMapped(
      text, [](unsigned char c) { return std::tolower(c); },
      [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string unicodeUppercased(std::string_view text) {
  return caseMapped(
      text, [](unsigned char c) { return std::toupper(c); },
      [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

bool isLetterOrNumber(std::string_view character) {
  const auto all = scalars(character);
  if (all.empty()) return false;
  const auto c = static_cast<UChar32>(all.front());
  // The numeric type reaches beyond the decimal digits: "½" is not alphabetic but counts here.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string canonicalForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !isValidUtf8(text)) return std::string(text);
  const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace trov
