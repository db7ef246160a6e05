#pragma once

#include <string>
#include <string_view>

namespace trov {

// Locale-independent Unicode lower-casing of UTF-8 text (the root locale's
// rules, never the machine's). Invalid UTF-8 is lower-cased byte by byte in
// the ASCII range and otherwise kept.
std::string unicodeLowercased(std::string_view text);
// The same for upper-casing ("ß" becomes "SS").
std::string unicodeUppercased(std::string_view text);

// Whether a user-perceived character (one of characters()) is a letter or a
// number: its first scalar is alphabetic or has a numeric value.
bool isLetterOrNumber(std::string_view character);

// The canonical composed form (NFC) of UTF-8 text. Two canonically
// equivalent strings give the same bytes, and comparing the bytes orders
// them by code point. Invalid UTF-8 comes back unchanged.
std::string canonicalForm(std::string_view text);

}  // namespace trov
