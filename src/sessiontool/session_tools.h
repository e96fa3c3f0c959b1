// The session browsing tools: list_sessions shows the saved conversations of one
// session directory newest first, read_session shows one of them as a bounded view
// (each message clipped, no reasoning, no system prompts, tool results only on
// request). Both only read files. They are not built-ins: the session assembly adds
// one value of each, bound to the directory of the session it builds.
//
//   registry.Add(sessiontool::NewListSessionsTool(session_dir));
//   registry.Add(sessiontool::NewReadSessionTool(session_dir));
#pragma once

#include <string>
#include <string_view>

#include "tool/tool.h"

namespace kestrune::sessiontool {

inline constexpr std::string_view kListSessionsName = "list_sessions";
inline constexpr std::string_view kReadSessionName = "read_session";

tool::ToolPtr NewListSessionsTool(std::string session_dir);
tool::ToolPtr NewReadSessionTool(std::string session_dir);

}  // namespace kestrune::sessiontool
