// How long a topic's model title may take. Apart from the title requests themselves
// so that the App's project-tree timings can default to it without the provider
// interfaces.
#pragma once

#include <chrono>

namespace kestrune::desktop {

// How long the model title may take.
inline constexpr std::chrono::seconds kTitleSummaryTimeout{20};

}  // namespace kestrune::desktop
