#pragma once

#include <string>
#include <string_view>

namespace trov {

// Undoes the private spelling some file servers give the characters Windows
// names cannot hold (" * : < > ? \ | space and full stop stored as U+F020 to
// U+F029). Works on a name or a whole path.
namespace FinderName {

// True when the text holds any of the ten private characters.
bool isSpelledPrivately(std::string_view name);

// The text with each of the ten private characters, standing alone as a
// character, put back as the character it stands for.
std::string onDisk(std::string_view name);

}  // namespace FinderName

}  // namespace trov
