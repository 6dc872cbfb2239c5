#pragma once
// Root reads any folder: what lets a test make a folder unreadable to the code under test.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane::sync_test {

// Drops, for the calling thread only, the capabilities that let root read any folder, so that a
// folder without permissions is really unreadable to the scan (tests run as root in CI).
class ScopedNoDacOverride {
 public:
  ScopedNoDacOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, data_) != 0) return;
    saved_[0] = data_[0];
    saved_[1] = data_[1];
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data_[0].effective &= ~drop;
    active_ = ::syscall(SYS_capset, &header, data_) == 0;
  }
  ~ScopedNoDacOverride() {
    if (!active_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }

 private:
  __user_cap_data_struct data_[2]{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace tolvane::sync_test
