/*
 * Checks, trims, splits and escapes UTF-8 text, mostly by walking its bytes one scalar at a time
 * with ICU's macros. Case folding and repair go through ICU's UTF-16 strings instead, and
 * characters() through its break iterator. Functions that return string views point into the
 * caller's text, which must outlive them. ICU's lengths here are largely 32-bit, so apart from
 * isValidUtf8, pathComponents and the log escapes, these functions expect texts below 2 GiB.
 */
#include "Platform/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace trov {

// The lead byte gives the number of continuation bytes and the top bits of the scalar; each
// continuation byte adds six more. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, C0/C1 or F5..FF
    }
    // The bytes left include the lead byte, so a sequence cut off by the end of the text fails
    // before it is read past.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 is an overlong 0, ED A0 80 the surrogate
    // D800, and F4 90 80 80 gives 0x110000.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isNewline(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Trims scalars for which `strip` holds from both ends; works on the UTF-8
// bytes directly so the middle is kept byte for byte.
template <class Strip>
std::string trimmed(std::string_view text, Strip strip) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // ICU reports an ill-formed sequence as a negative value; trimming stops there, so such bytes
    // are kept.
    if (c < 0 || !strip(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Bounded by `begin`, so a text that is stripped entirely gives an empty string and no scalar is
  // taken twice.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !strip(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  return toUtf8(fromUtf8(bytes));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Ill-formed bytes become U+FFFD on both sides first, so the single bytes FE and FF compare
  // equal.
  return fromUtf8(a).caseCompare(fromUtf8(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string trimmedWhitespaceAndNewlines(std::string_view text) {
  // u_isblank covers tab and the space separators but no line breaks, which isNewline adds.
  return trimmed(text, [](UChar32 c) { return u_isblank(c) || isNewline(c); });
}

std::string trimmedBlanks(std::string_view text) {
  return trimmed(text, [](UChar32 c) { return static_cast<bool>(u_isblank(c)); });
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    // Without an iterator the text is cut into single bytes: nothing is lost, but a multi-byte
    // character comes apart.
    for (size_t i = 0; i < text.size(); ++i) out.push_back(text.substr(i, 1));
    return out;
  }
  // Over UTF-8 text the iterator's boundaries are byte offsets.
  it->setText(ut, status);
  // Each piece runs from one boundary to the next: "e" with a combining acute accent, then "a",
  // gives pieces of 3 bytes and 1 byte.
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  utext_close(ut);
  return out;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past at least one byte even when the sequence is ill-formed, so the loop ends.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    // A missing slash counts as one at the end of the text, which puts `start` past the size and
    // ends the loop. "/a//b" finds slashes at 0, 2 and 3 and the end at 5, and gives "a" and "b".
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string escapedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](const char* form, unsigned value) {
    char written[16];
    std::snprintf(written, sizeof written, form, value);
    out += written;
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // An ill-formed sequence may span several bytes; each is written on its own, so the log
      // shows exactly what came in.
      for (std::int64_t k = start; k < i; ++k) escape("\\x{%x}", bytes[k]);
    } else if (c == '"' || c == '\\') {
      // Escaping the backslash keeps the result unambiguous: a backslash followed by "n" in the
      // text is written with two backslashes, a line feed with one.
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // Line feed, carriage return and tab are matched before the control range below, which would
      // otherwise write them as hex.
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      escape("\\u{%x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string quotedForLog(std::string_view text) {
  return '"' + escapedForLog(text) + '"';
}

}  // namespace trov
