// Decodes a whole session transcript for the search, giving exactly the messages the
// session loader would, but quickly for the form the store writes: plain objects of
// the usual members with valid UTF-8 strings are read straight into messages without
// a generic JSON tree. A file holding anything else (unknown or differently cased
// members, nulls, images, invalid UTF-8, a cut line) is decoded by the loader's own
// decoder, so its rules and errors stay the only ones.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agent/transcript/storage_equal.h"
#include "base/error.h"

namespace kestrune::history::detail {

// The messages of data, not repaired; the loader's error when it does not decode.
Result<agent::Messages> decodeTranscript(std::string_view data);

// The same into *out, whose messages' buffers are reused: a search decodes many
// files one after another.
Error decodeTranscriptInto(std::string_view data, agent::Messages* out);

// The quick reader alone, reusing *out likewise: false when data holds anything it
// does not read (then *out is unspecified).
bool decodeCommonTranscript(std::string_view data, agent::Messages* out);

using MessageFunc = std::function<void(const provider::Message& m)>;

// The quick reader one message at a time, for a caller that looks at each message
// while it is still in the processor's cache instead of keeping them all: each is
// decoded into *scratch (whose buffers are reused) and handed to each before the
// next one is read. False when data holds anything the quick reader does not
// read, which may be found after some messages were handed over.
bool decodeCommonTranscriptEach(std::string_view data, provider::Message* scratch, const MessageFunc& each);

}  // namespace kestrune::history::detail
