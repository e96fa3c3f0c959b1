// Decodes a whole session transcript for the search, giving exactly the messages the
// session loader would, but quickly for the form the store writes: plain objects of
// the usual members with valid UTF-8 strings are read straight into messages without
// a generic JSON tree. A file holding anything else (unknown or differently cased
// members, nulls, images, invalid UTF-8, a cut line) is decoded by the loader's own
// decoder, so its rules and errors stay the only ones.
#pragma once

#include <string_view>
#include <vector>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"

namespace kestrune::history::detail {

// The messages of data, not repaired; the loader's error when it does not decode.
Result<agent::Messages> decodeTranscript(std::string_view data);

// The same into *out, whose messages' buffers are reused: a search decodes many
// files one after another. When spans is given, it becomes the bytes of data each
// message was read from, one a message, or stays empty where the quick reader did not
// read the file.
Error decodeTranscriptInto(std::string_view data, agent::Messages* out,
                           std::vector<std::string_view>* spans = nullptr);

// The quick reader alone, reusing *out likewise: false when data holds anything it
// does not read (then *out and *spans are unspecified).
bool decodeCommonTranscript(std::string_view data, agent::Messages* out,
                            std::vector<std::string_view>* spans = nullptr);

}  // namespace kestrune::history::detail
