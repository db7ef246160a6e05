#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trov {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// File names and stored bytes on Linux need not be text; this tells.
bool isValidUtf8(std::string_view bytes);

// Unicode text rules over UTF-8 strings, done by ICU so that they never
// depend on the machine's locale.

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Equal once both are case-folded ("Studio" and "STUDIO", "Straße" and "STRASSE").
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Without white space and line breaks at either end: the Unicode space
// separators, tab, LF, VT, FF, CR, U+0085 and the line and paragraph separators.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

// Without blanks at either end: the Unicode space separators and tab only;
// line breaks stay.
std::string trimmedBlanks(std::string_view text);

// The user-perceived characters (extended grapheme clusters), in order.
std::vector<std::string_view> characters(std::string_view text);

// Each Unicode scalar of well-formed UTF-8, in order (ill-formed bytes give U+FFFD).
std::vector<char32_t> scalars(std::string_view text);

// Outside text (a name, an address, a value read from the network) as a log
// line quotes it: in double quotes, on one line, whatever it holds. A double
// quote or backslash takes a backslash; line feed, carriage return and tab
// are written \n, \r and \t; every other control character (C0, DEL, C1)
// and the line and paragraph separators as \u{hex}; a byte that is not
// well-formed UTF-8 as \x{hex}.
std::string quotedForLog(std::string_view text);
// The same escapes without the quotes around, for a sentence that outside
// text may be part of (a library's error message naming a file).
std::string escapedForLog(std::string_view text);

// The pieces of a "/"-separated path, empty pieces left out (so leading,
// trailing and doubled slashes make none).
std::vector<std::string_view> pathComponents(std::string_view path);

}  // namespace trov
