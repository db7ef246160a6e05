#include "ShellContents.hpp"

namespace trov {

ShellContents shellContents() {
  return ShellContents{};
}

}  // namespace trov
