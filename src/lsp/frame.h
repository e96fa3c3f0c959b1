// The byte framing of a language server's standard streams: every message is a
// "Content-Length: N" header block, a blank line and exactly N bytes of JSON.
//
//   FrameReader in([fd](char* buf, size_t n) { return readSome(fd, buf, n); });
//   std::string body = TRY(ReadFrame(in));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::lsp {

// The largest body accepted; a larger announced length is refused before anything
// is allocated for it, so a broken or hostile server cannot exhaust memory.
inline constexpr int64_t kMaxFrameBytes = int64_t{64} << 20;
// The most a frame's header block may take, its lines together: a server that
// never ends a header line, or never ends the block, is refused at this point.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// A buffered reader of 4,096 bytes over a source that fills up to n bytes and
// returns how many it gave: 0 means end of stream.
class FrameReader {
 public:
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit FrameReader(Source source) : source_(std::move(source)) {}

  // One line up to and including its line feed (the last line of a stream may
  // lack it); end of stream before any byte is kErrEndOfStream. A line longer than
  // limit bytes is an error, read no further than the buffer it ended in.
  Result<std::string> ReadLine(size_t limit = SIZE_MAX);
  // Exactly n bytes; a stream that ends first is an error.
  Result<std::string> ReadExactly(size_t n);

 private:
  Error Fill();

  Source source_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The end of a server's output (Go's io.EOF).
inline const Error kErrEndOfStream = Error::New("EOF");
// A line longer than ReadLine's limit.
inline const Error kErrLineTooLong = Error::New("line too long");

// One frame body.
Result<std::string> ReadFrame(FrameReader& in);

// body with its header, ready to be written in one piece.
std::string EncodeFrame(std::string_view body);

}  // namespace kestrune::lsp
