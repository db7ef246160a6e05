#pragma once

#include <cstddef>
#include <string_view>

namespace trov {

// What the trov takes, in bytes: a name, and a path from the trov's top
// (names joined by "/", the domain's own folder's path first).
inline constexpr std::size_t kEntryMax = 255;  // also the namemax statfs reports
inline constexpr std::size_t kTrovPathMax = 4096;

// Whether a directory entry the kernel hands over for a new item (create,
// mknod, mkdir, the target of a rename) can name something in the trov:
// 0, or the errno to answer before anything is staged or asked of the
// service. The entry is the trov's name as written (see trovName), held to
// the domain logic's rule for usable names (valid UTF-8: EINVAL), to the
// service's own refusal of new names that end in a space or a full stop
// (EINVAL), and to the 255 bytes the mount says an entry may have
// (ENAMETOOLONG). Accepting such a name would let `echo > name` answer 0
// for a file that can never land.
int newEntryErrno(std::string_view entry);

}  // namespace trov
