/*
 * Finds test fixtures under the folder compiled in as TROV_TEST_FIXTURES and reads them whole.
 */
#include "Support/Fixtures.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trov::test {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(TROV_TEST_FIXTURES) / name;
}

std::string fixtureText(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  // Throws, so a missing fixture can't pass for an empty one.
  if (!in) throw std::runtime_error("no fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace trov::test
