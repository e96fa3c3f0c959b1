/*
 * Runs a callback on a short-lived thread stripped of two capabilities; the join before the return
 * keeps the captured references valid and lets failed be read without a race.
 */
#include "fileutil/without_dac.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrune::fileutil::testing {

std::string WithoutDACOverride(const std::function<void()>& fn) {
  std::string failed;
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
      failed = std::string("capget: ") + std::strerror(errno);
      return;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // Capabilities 1 and 2 both fall in word 0, as masks 2 and 4. Clearing permitted too keeps
      // fn from raising them again.
      data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
      data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
      failed = std::string("capset: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  worker.join();
  return failed;
}

}  // namespace kestrune::fileutil::testing
