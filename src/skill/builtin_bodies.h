// The fixed playbook texts of the built-in skills.
#pragma once

#include <string_view>

namespace kestrune::skill::detail {

extern const std::string_view kInitBody;
extern const std::string_view kExploreBody;
extern const std::string_view kResearchBody;
extern const std::string_view kInstallCapabilityBody;
extern const std::string_view kReviewBody;
extern const std::string_view kSecurityReviewBody;
extern const std::string_view kTestBody;

}  // namespace kestrune::skill::detail
