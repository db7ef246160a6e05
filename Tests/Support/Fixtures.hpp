#pragma once

#include <filesystem>
#include <string>

namespace trov::test {

// A file the tests keep under Tests/Fixtures, by its path there.
std::filesystem::path fixture(const std::string& name);
// Its bytes.
std::string fixtureText(const std::string& name);

}  // namespace trov::test
