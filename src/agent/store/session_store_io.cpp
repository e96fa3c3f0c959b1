#include "agent/store/session_store_io.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/store/session_line_decode.h"
#include "agent/store/session_store_files.h"
#include "base/hash.h"
#include "fileutil/strict_write.h"
#include "provider/message.h"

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

std::optional<std::string_view> withoutTornTail(std::string_view data) {
  for (size_t nul = data.find('\0'); nul != std::string_view::npos; nul = data.find('\0', nul + 1)) {
    if (nul == 0 || data[nul - 1] == '\n') return data.substr(0, nul);
  }
  return std::nullopt;
}

namespace {

Result<Messages> decodeSessionStream(std::string_view data) {
  Messages out;
  TRY(forEachSessionMessage(data, [&](provider::Message&& m) {
    out.push_back(std::move(m));
    return true;
  }));
  return out;
}

// The messages of data, or of data without its torn tail when only that decodes
// (with the bytes they came from); the error of data as it is otherwise.
Result<DecodedTranscript> decodeMendingTornTail(std::string_view data) {
  auto messages = decodeSessionStream(data);
  if (messages) return DecodedTranscript{std::move(*messages), false, data.size()};
  if (auto kept = withoutTornTail(data)) {
    if (auto mended = decodeSessionStream(*kept)) return DecodedTranscript{std::move(*mended), false, kept->size()};
  }
  return Fail(messages.error());
}

}  // namespace

Result<Messages> decodeSessionMessages(std::string_view data) {
  auto decoded = decodeMendingTornTail(data);
  if (!decoded) return Fail(decoded.error());
  return std::move(decoded->messages);
}

Result<Messages> readSessionMessages(const std::string& path) {
  std::string data = TRY(detail::readWholeFile(path));
  auto messages = decodeSessionMessages(data);
  if (!messages) return Fail(Errorf("decode %s: %w", path, messages.error()));
  return messages;
}

namespace {

// Pieces below this are decoded on one thread: starting one costs more.
constexpr size_t kDecodePieceBytes = size_t{1} << 20;
constexpr size_t kMaxDecodeThreads = 8;

// Follows the encoding of messages as they are decoded and tells whether it is
// the bytes they were decoded from, line by line while each message is still in
// the cache.
class SameBytes {
 public:
  explicit SameBytes(std::string_view raw) : raw_(raw) {}
  void Add(const provider::Message& m) {
    if (!same_) return;
    line_.clear();
    provider::AppendMessageJson(line_, m);
    line_ += '\n';
    same_ = raw_.substr(offset_).starts_with(line_);
    offset_ += line_.size();
  }
  bool Holds() const { return same_ && offset_ == raw_.size(); }

 private:
  std::string_view raw_;
  std::string line_;
  size_t offset_ = 0;
  bool same_ = true;
};

struct DecodedPiece {
  Messages messages;
  bool decoded = false;
  bool canonical = false;
};

void decodePiece(std::string_view piece, DecodedPiece& out) {
  SameBytes same(piece);
  Error err = forEachSessionMessage(piece, [&](provider::Message&& m) {
    same.Add(m);
    out.messages.push_back(std::move(m));
    return true;
  });
  out.decoded = !err;
  out.canonical = out.decoded && same.Holds();
}

// data cut after line feeds into about n pieces of equal length.
std::vector<std::string_view> linePieces(std::string_view data, size_t n) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t k = 1; k < n && start < data.size(); ++k) {
    size_t cut = data.find('\n', std::max(start, data.size() / n * k));
    if (cut == std::string_view::npos) break;
    pieces.push_back(data.substr(start, cut + 1 - start));
    start = cut + 1;
  }
  pieces.push_back(data.substr(start));
  return pieces;
}

}  // namespace

Result<DecodedTranscript> decodeSessionTranscript(const std::string& path, std::string_view data) {
  size_t threads = std::min<size_t>(
      {data.size() / kDecodePieceBytes, std::thread::hardware_concurrency(), kMaxDecodeThreads});
  std::vector<std::string_view> pieces = linePieces(data, std::max<size_t>(threads, 1));
  std::vector<DecodedPiece> decoded(pieces.size());
  {
    std::vector<std::jthread> workers;
    for (size_t k = 1; k < pieces.size(); ++k) {
      try {
        workers.emplace_back([&, k] { decodePiece(pieces[k], decoded[k]); });
      } catch (const std::system_error&) {
        decodePiece(pieces[k], decoded[k]);  // no thread to be had
      }
    }
    decodePiece(pieces[0], decoded[0]);
  }
  DecodedTranscript out;
  out.canonical = true;
  out.size = data.size();
  size_t total = 0;
  for (const DecodedPiece& piece : decoded) {
    // Each piece begins where a whole decoding has a value begin only when the one
    // before it decoded to its end; one that did not is decoded again as a whole.
    if (!piece.decoded) {
      auto whole = decodeMendingTornTail(data);
      if (!whole) return Fail(Errorf("decode %s: %w", path, whole.error()));
      SameBytes same(data.substr(0, whole->size));
      for (const auto& m : whole->messages) same.Add(m);
      whole->canonical = same.Holds();
      return whole;
    }
    total += piece.messages.size();
    out.canonical = out.canonical && piece.canonical;
  }
  if (decoded.size() == 1) {
    out.messages = std::move(decoded[0].messages);
    return out;
  }
  out.messages.reserve(total);
  for (DecodedPiece& piece : decoded)
    std::move(piece.messages.begin(), piece.messages.end(), std::back_inserter(out.messages));
  return out;
}

}  // namespace kestrune::agent
