#include "Support/NoFileOverride.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace trov::test {

void runWithoutFileOverride(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      // Capabilities belong to the thread at the kernel's level, so the raw
      // calls change this thread only and the test process keeps its own.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace trov::test
