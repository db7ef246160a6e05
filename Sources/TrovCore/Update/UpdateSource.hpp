#pragma once

// Where this build of Trov looks for updates and whom it trusts for them.
// Fixed when the program is linked, never read at run time: the unit that
// defines these is chosen by the CMake option TROV_UPDATE_SOURCE (by
// default Update/Source/BuiltInSource.cpp, the maker's keys and feed). A
// program linked with another unit (a test copy) defines all three itself.

#include <string>

#include "Platform/CodeSignature.hpp"

namespace trov::UpdateSource {

// The feed's address.
const std::string& feedURL();

// The public keys of the team and the notary a build must be signed with.
const CodeSignature::Keyring& keyring();

// The trust anchors (PEM) of the feed's and the download's https; empty:
// the system's certificate store.
const std::string& trustAnchors();

}  // namespace trov::UpdateSource
