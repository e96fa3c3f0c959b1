// Titles the program stores in fixed bytes (a topic not named yet, the global
// workspace, the marks of a forked or recovered topic), since other records find
// them by those bytes: each is shown by what it is, in the interface's language.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::desktop {

// A topic's title as shown in the active language: the placeholder or fork title by
// what it is, a title the user or the model wrote with only the program's mark at its
// end translated.
std::string ShownTopicTitle(std::string_view title);

}  // namespace kestrune::desktop
