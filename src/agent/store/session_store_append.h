// A snapshot save that only appends: after a save of this session, when the file
// is still the one that save left (same file, size, modification and change times,
// last bytes and sidecar revision) and the
// messages it holds are still the session's first ones, the save writes only the
// messages that follow them, so that its cost follows the new messages and not the
// transcript. The bytes, the sidecar's revision and digest and the record are what
// a whole save would leave; anything else falls back to the whole save.
//
// A crash leaves the old transcript or the new one: the appended bytes are written
// after a NUL byte, which their first byte replaces last, and a load leaves out the
// tail such a crash leaves (withoutTornTail).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/transcript/session.h"
#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::agent::detail {

// The save by append, run under the in-process save lock of path in snapshot or
// rewrite mode: its result, or nothing when the save must write the file whole.
std::optional<Error> trySaveByAppend(Session& session, const std::string& path);

// The record of path's file as it is now, holding the first messages of the session;
// ending is bytes the file ends with (all of it, or at least its last
// kPersistedTailBytes).
PersistedTranscriptFile transcriptFileState(const struct stat& st, size_t messages, std::string_view ending);
PersistedTranscriptFile statTranscriptFile(const std::string& path, size_t messages, std::string_view ending);

// Writes data at offset size of f as described above and syncs f. On failure
// before the first byte is in place the file is cut back to size (committed false).
WriteOutcome appendTranscriptBytes(const fileutil::File& f, off_t size, std::string_view data);

}  // namespace kestrune::agent::detail
