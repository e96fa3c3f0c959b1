// What every build of a tab is handed to judge a selective reject of its session:
// the authority over one hunk of the workspace-change snapshot the page showed. The
// workspace review page (WorkspaceReviewPage) answers for it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrune::provenance {
struct RejectSnapshotAuthority;
}  // namespace kestrune::provenance

namespace kestrune::desktop {

class RejectHunkAuthorities {
 public:
  // A hunk of the tab's current snapshot with two handles freshly proven to reach its
  // pinned root; on error no handle stays open.
  virtual Result<provenance::RejectSnapshotAuthority> ResolveRejectHunkAuthority(std::string_view tab_id,
                                                                                 std::string_view snapshot_id,
                                                                                 std::string_view hunk_id) = 0;

 protected:
  ~RejectHunkAuthorities() = default;
};

}  // namespace kestrune::desktop
