#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trov {

// The extension of the last "/"-component of `name`: what follows its last
// ".", or nothing when it has none.
std::string pathExtension(std::string_view name);

// Whether a name from the file manager can be one entry of a folder in the
// trov: not empty, not "." or "..", no "/" or NUL, and valid UTF-8.
bool isUsableName(std::string_view name);

// Throws the Cocoa invalid-file-name error (514) with a sentence for the
// person when `name` is not usable, before anything is written.
void checkUsableName(std::string_view name);

// Whether two names are the same name: equal once both are in canonical
// composed form, so a precomposed and a decomposed accent match.
bool isSameName(std::string_view a, std::string_view b);

// Where a download of an item named `itemName` goes in `folder`: `stem`
// (a fresh UUID text) with the name's extension when it has a usable one.
// Only the extension of the last component is used, so the file never lies
// outside `folder`.
std::filesystem::path downloadDestination(const std::filesystem::path& folder,
                                          std::string_view itemName, std::string_view stem);

}  // namespace trov
