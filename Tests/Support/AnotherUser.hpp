#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace trov::test {

// While it lives, the calling thread reaches files as a user who is not
// root (nobody), so that a file of mode 000 is as unreadable to it as to
// anyone else: root reads everything. Only this thread changes, since the
// file-system user is kept per thread; without root nothing changes, and
// such a file is unreadable already.
class AsAnotherUser {
 public:
  AsAnotherUser() {
    if (::geteuid() == 0) previous_ = ::setfsuid(65534);
  }
  ~AsAnotherUser() {
    if (previous_ >= 0) ::setfsuid(static_cast<uid_t>(previous_));
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

 private:
  int previous_ = -1;  // the file-system user before, when it changed
};

}  // namespace trov::test
