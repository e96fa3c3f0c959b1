#include "agent/store/session_store_io.h"

#include <algorithm>

#include "agent/store/session_line_decode.h"
#include "agent/store/session_store_files.h"
#include "base/hash.h"
#include "fileutil/strict_write.h"

namespace kestrune::agent {
namespace {

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

// The length of the JSON value starting at data[0] found by its brackets and
// strings alone; the value's own syntax is checked by the parser afterwards.
Result<size_t> valueExtent(std::string_view data) {
  char first = data[0];
  if (first != '{' && first != '[' && first != '"') {
    size_t n = 0;
    while (n < data.size() && !isJSONSpace(data[n]) && data[n] != '{' && data[n] != '[' && data[n] != '"')
      ++n;
    return n;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return Fail(kErrUnexpectedEOF);
}

// About the size of the encoding (its texts and a little for keys), so that a long
// transcript is written into one buffer instead of being copied as it grows.
size_t encodedSizeHint(const Messages& messages) {
  size_t n = 0;
  for (const auto& m : messages) {
    n += 64 + m.role.size() + m.content.size() + m.reasoning_content.size() + m.original.size();
    for (const auto& image : m.images) n += 4 + image.size();
    for (const auto& call : m.tool_calls)
      n += 48 + call.id.size() + call.name.size() + call.arguments.size() + call.diff.size();
  }
  return n + n / 16;
}

}  // namespace

Result<std::string> encodeSessionMessages(const Messages& messages) {
  std::string out;
  out.reserve(encodedSizeHint(messages));
  for (const auto& m : messages) {
    provider::AppendMessageJson(out, m);
    out += '\n';
  }
  return out;
}

Result<std::string> digestSessionMessages(const Messages& messages) {
  std::string data = TRY(encodeSessionMessages(messages));
  return Sha256(data);
}

std::string digestString(std::string_view digest) {
  return HexEncode(digest);
}

Result<TranscriptIdentity> SessionTranscriptIdentity(const Messages& messages) {
  std::string data = TRY(encodeSessionMessages(messages));
  return TranscriptIdentity{static_cast<int64_t>(data.size()), Sha256Hex(data)};
}

WriteOutcome writeSessionBytesStrict(const std::string& path, std::string_view data) {
  auto result = fileutil::AtomicWriteFileStrictState(path, data, 0600);
  return WriteOutcome{result.committed, result.err};
}

WriteOutcome writeSessionMessagesStrict(const std::string& path, const Messages& messages) {
  auto data = encodeSessionMessages(messages);
  if (!data) return WriteOutcome{false, data.error()};
  return writeSessionBytesStrict(path, *data);
}

Error forEachSessionMessage(std::string_view data, const std::function<bool(provider::Message&&)>& fn) {
  detail::LineDecoder fast;
  std::string last_line;
  size_t pos = 0;
  for (;;) {
    while (pos < data.size() && isJSONSpace(data[pos])) ++pos;
    if (pos == data.size()) return {};
    // A line is usually one message, which the fast decoder reads in place; near
    // the end of data the line is copied, so the parser may read past it.
    size_t end = std::min(data.find('\n', pos), data.size());
    std::string_view line = data.substr(pos, end - pos);
    if (end + detail::kLineDecodePadding > data.size()) {
      last_line.reserve(line.size() + detail::kLineDecodePadding);
      line = last_line.assign(line);
    }
    if (auto message = fast.Decode(line)) {
      pos = end;
      if (!fn(std::move(*message))) return {};
      continue;
    }
    size_t n = TRY(valueExtent(data.substr(pos)));
    auto message = provider::ParseMessage(data.substr(pos, n));
    if (!message) return message.error();
    pos += n;
    if (!fn(std::move(*message))) return {};
  }
}

Result<Messages> decodeSessionMessages(std::string_view data, const MessageSeenFunc& seen) {
  Messages out;
  TRY(forEachSessionMessage(data, [&](provider::Message&& m) {
    if (seen) seen(m);
    out.push_back(std::move(m));
    return true;
  }));
  return out;
}

Result<Messages> decodeSessionFile(const std::string& path, std::string_view data,
                                   const MessageSeenFunc& seen) {
  auto messages = decodeSessionMessages(data, seen);
  if (!messages) return Fail(Errorf("decode %s: %w", path, messages.error()));
  return messages;
}

Result<Messages> readSessionMessages(const std::string& path) {
  std::string data = TRY(detail::readWholeFile(path));
  return decodeSessionFile(path, data);
}

}  // namespace kestrune::agent
