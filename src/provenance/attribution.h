// Change attribution: for every file the workspace-change inventory looks at, who
// last changed it (the agent, a user-authorised write, someone outside the session,
// or only git), whether that claim can be trusted, and whether the change may be
// offered hunk by hunk for selective reject. A pure function: no state, no I/O.
//
//   std::map<std::string, CurrentObservation> current = {
//       {"src/a.go", {"present", checkpoint::fingerprintBytes(bytes_on_disk)}}};
//   std::map<std::string, GitState> git = {{"src/a.go", {"M", ""}}};
//   for (const FileState& file : ClassifyObserved(current, git, store.Journal())) {
//     if (file.hunk_eligible) ... BuildHunks(scope, before, file, bytes_on_disk) ...
//   }
#pragma once

#include <map>
#include <string>
#include <vector>

#include "checkpoint/records.h"
#include "provenance/records.h"

namespace kestrune::provenance {

// One FileState per distinct file that the journal's snapshots and receipts, the
// observations or the git statuses name, in ascending byte order of path. Keys are
// workspace-relative or absolute under the journal's root; a path that names nothing
// inside the root is skipped. Never fails, and the result shares nothing with the
// journal.
std::vector<FileState> ClassifyObserved(const std::map<std::string, CurrentObservation>& current,
                                        const std::map<std::string, GitState>& git,
                                        const checkpoint::JournalView& journal);

}  // namespace kestrune::provenance
