// The transcript file format: one message a line as compact JSON (with <, > and &
// escaped), read back as a stream of JSON values, and the content digest, which is
// always that of this encoding: bytes found on disk are hashed as they are only
// where they are known to be it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/transcript/session.h"
#include "base/error.h"

namespace kestrune::agent {

Result<std::string> encodeSessionMessages(const Messages& messages);
// 32 raw bytes of the SHA-256 of the encoding.
Result<std::string> digestSessionMessages(const Messages& messages);
// 64 lower-case hex digits of a raw digest.
std::string digestString(std::string_view digest);

struct TranscriptIdentity {
  int64_t size = 0;
  std::string digest;  // hex
};
Result<TranscriptIdentity> SessionTranscriptIdentity(const Messages& messages);

// Encodes and replaces path through the strict atomic write, mode 0600.
WriteOutcome writeSessionMessagesStrict(const std::string& path, const Messages& messages);
// The same with bytes already encoded.
WriteOutcome writeSessionBytesStrict(const std::string& path, std::string_view data);

// Calls fn for each JSON value of data decoded as a message, in order, until fn
// returns false. A value that does not decode (a cut last line is "unexpected
// EOF") ends the walk with its error; what came before it has been handed out.
// Lines holding one plain message each are read with simdjson; the rest with the
// general decoder and its Go rules, with the same results.
Error forEachSessionMessage(std::string_view data, const std::function<bool(provider::Message&&)>& fn);
// The same for all of data, a torn tail (withoutTornTail) left out when data does
// not decode with it.
Result<Messages> decodeSessionMessages(std::string_view data);

// A transcript whose last append has not finished (a crash cut it short, or it is
// under way): the bytes before its torn tail, else nothing. An append writes its
// bytes after a NUL byte and only then puts their first byte in the NUL's place, so
// such a tail is a line that starts with a NUL (which no JSON value does) and all
// after it. Any other damage, a cut last line too, stays an error.
std::optional<std::string_view> withoutTornTail(std::string_view data);

// The messages of the transcript at path, not normalised, a torn tail left out.
// The open error unchanged (fileutil::IsNotExist tells a missing file); a decode
// error as "decode <path>: ...".
Result<Messages> readSessionMessages(const std::string& path);

// A load's reading of data (read from path): the messages, and whether data is
// their encoding byte for byte, so that its hash is their digest. A long transcript
// is decoded in pieces of whole lines at once, a thread a piece; should a piece not
// decode on its own (a value over several lines cut where the piece ends), the
// whole is decoded again in one, so messages and errors are those of
// decodeSessionMessages, the error as readSessionMessages gives it. A torn tail
// is left out (withoutTornTail), which size tells.
struct DecodedTranscript {
  Messages messages;
  bool canonical = false;
  size_t size = 0;  // the bytes of data the messages were read from
};
Result<DecodedTranscript> decodeSessionTranscript(const std::string& path, std::string_view data);

}  // namespace kestrune::agent
