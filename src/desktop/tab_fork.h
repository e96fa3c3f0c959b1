// The title a forked conversation's topic gets, so that a fork is told apart from
// its source in the project tree without forks of forks piling up suffixes.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::desktop {

// The trimmed title with " · 分叉" appended; a title that has the suffix already
// keeps it as it is, and an untitled one ("", "新的会话", "Global") becomes "分叉会话".
std::string ForkTopicTitle(std::string_view title);

}  // namespace kestrune::desktop
