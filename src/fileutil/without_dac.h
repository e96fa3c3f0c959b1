// For tests, which run as root: a thread for which permission bits hold.
#pragma once

#include <functional>
#include <string>

namespace kestrune::fileutil::testing {

// Runs fn on a thread of its own that has lost CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH,
// so permission bits hold for it as they hold for any other user. Capabilities belong
// to a thread: the rest of the test process keeps its own. The system's error when the
// thread could not drop them, and then fn did not run; "" once fn ran.
std::string WithoutDACOverride(const std::function<void()>& fn);

}  // namespace kestrune::fileutil::testing
