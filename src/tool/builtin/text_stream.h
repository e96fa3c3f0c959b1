// Text read a piece at a time and cut into lines, so a tool can page through a file
// of any size while holding only the window it shows: a source of bytes (an open
// file, a string, a streaming GB18030 decoder over either) and a line scanner with
// a bound on the length of one line.
//
//   FileSource file(std::move(f), head);
//   LineScanner lines(file);
//   while (auto line = TRY(lines.Next())) use(*line);   // views die on the next call
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/file.h"

namespace kestrune::tool::builtin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Appends the next piece to out; false once the source has ended (nothing added).
  virtual Result<bool> Next(std::string& out) = 0;
};

// What was already read (prefix), then the rest of the file, in 64 KiB pieces.
class FileSource : public ByteSource {
 public:
  FileSource(fileutil::File* file, std::string prefix) : file_(file), prefix_(std::move(prefix)) {}
  Result<bool> Next(std::string& out) override;

 private:
  fileutil::File* file_;
  std::string prefix_;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  Result<bool> Next(std::string& out) override;

 private:
  std::string text_;
  bool done_ = false;
};

// The bytes of inner decoded from GB18030 as they arrive.
class GB18030Source : public ByteSource {
 public:
  explicit GB18030Source(std::unique_ptr<ByteSource> inner)
      : inner_(std::move(inner)), decoder_(fileutil::encoding::Decoder(fileutil::encoding::Kind::kGB18030)) {}
  Result<bool> Next(std::string& out) override;

 private:
  std::unique_ptr<ByteSource> inner_;
  std::unique_ptr<fileutil::encoding::StreamDecoder> decoder_;
  bool done_ = false;
};

// The lines of a source, split at "\n" with a "\r" just before it dropped; text
// after the last "\n" is a last line. A line of max_line bytes or more is an error.
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  explicit LineScanner(ByteSource& source, size_t max_line = kMaxLine)
      : source_(source), max_line_(max_line) {}

  // The next line (valid until the next call), nullopt at the end.
  Result<std::optional<std::string_view>> Next();

 private:
  ByteSource& source_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
};

// The part of a sample of a file that encoding detection may judge: a sample cut
// off before the file ended may end inside a character, so only its whole lines
// count (all of it when it holds no line break).
std::string_view wholeLines(std::string_view sample, bool ended);

// Reads from file until out holds want bytes or the file ends; true when it ended.
Result<bool> ReadUpTo(fileutil::File& file, std::string& out, size_t want);

}  // namespace kestrune::tool::builtin
