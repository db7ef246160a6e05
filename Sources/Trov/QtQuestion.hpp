#pragma once

#include <cstddef>

#include "TrovApp/App/QuitPorts.hpp"

namespace trov {

// Asks in a modal message box in front of every other window and answers
// the index of the button pressed; closing the box counts as the last one.
std::size_t askInFront(const Question& question);

}  // namespace trov
