// Archive files of compaction and tool-result maintenance: the messages taken out of
// a transcript, one JSON line each, in a file named after the local time of its
// creation ("20260101-093000.123.jsonl"). The files are private (0600 in a 0700
// directory), created exclusively and never through a link, so an archive never
// replaces another file; a second archive within the same millisecond gets a
// numbered name ("20260101-093000.123-1.jsonl").
#pragma once

#include <string>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace kestrune::agent {

// Writes messages to a new archive file in dir (made when missing) and returns its
// path. Fails with the step's error; a file that could not be written completely is
// removed again, so a failure leaves no partial archive.
Result<std::string> archiveMessages(const std::string& dir, const Messages& messages);
// The same with the creation time given.
Result<std::string> archiveMessagesAt(const std::string& dir, const Messages& messages, const Time& now);

// "20060102-150405.000" of t in the local time zone.
std::string archiveStamp(const Time& t);

}  // namespace kestrune::agent
