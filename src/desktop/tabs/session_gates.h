// Whether a session is still held by the App's runtimes: the questions a removal
// and a restore from the trash ask before they touch the session's files. A runtime
// is an open tab or a detached runtime; each is asked once.
//
//   SessionBindings& bindings = app.tab_runtimes().bindings();
//   if (bindings.SessionDestroying(dir, path)) return Errorf("session %q is being removed", path);
//   if (bindings.SessionOpen(dir, path)) ...
#pragma once

#include <string_view>

namespace kestrune::desktop {

struct WorkspaceTab;

// The tab's current session validates inside dir and is exactly path (absolute, as
// ValidateSessionPath gives it); false for an absent tab or a blank session. The
// caller holds the App lock (the tab's controller and path are read).
bool TabMatchesSession(const WorkspaceTab* tab, std::string_view dir, std::string_view path);

}  // namespace kestrune::desktop
