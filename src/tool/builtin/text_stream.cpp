/*
 * Sources append pieces to a buffer owned by the caller, and LineScanner cuts lines out of that
 * buffer as views. It asks for another piece only when no "\n" is left in what it holds, so memory
 * follows the longest line and the piece size, not the file.
 */
#include "tool/builtin/text_stream.h"

#include <cstring>

namespace kestrune::tool::builtin {
namespace {

constexpr size_t kPiece = 64 << 10;

}  // namespace

std::string_view wholeLines(std::string_view sample, bool ended) {
  size_t last_newline = sample.rfind('\n');
  if (ended || last_newline == std::string_view::npos) return sample;
  return sample.substr(0, last_newline + 1);
}

Result<bool> ReadUpTo(fileutil::File& file, std::string& out, size_t want) {
  while (out.size() < want) {
    size_t have = out.size();
    out.resize(want);
    auto n = file.Read(out.data() + have, want - have);
    if (!n) {
      // Drops the unfilled tail, so out keeps only bytes that were really read.
      out.resize(have);
      return Fail(n.error());
    }
    out.resize(have + *n);
    if (*n == 0) return true;
  }
  return false;
}

Result<bool> FileSource::Next(std::string& out) {
  if (!prefix_.empty()) {
    out += prefix_;
    prefix_.clear();
    return true;
  }
  size_t before = out.size();
  bool ended = TRY(ReadUpTo(*file_, out, before + kPiece));
  // A short last piece still returns true; the next call adds nothing and returns false.
  return !ended || out.size() > before;
}

Result<bool> StringSource::Next(std::string& out) {
  if (done_) return false;
  done_ = true;
  out += text_;
  std::string().swap(text_);
  return true;
}

Result<bool> GB18030Source::Next(std::string& out) {
  if (done_) return false;
  std::string raw;
  if (TRY(inner_->Next(raw))) {
    out += decoder_->Feed(raw);
    return true;
  }
  done_ = true;
  // Lets the decoder give out what it still holds once the input has ended.
  out += decoder_->Finish();
  return true;
}

Result<std::optional<std::string_view>> LineScanner::Next() {
  for (;;) {
    const char* from = buf_.data() + start_ + scanned_;
    const void* nl = std::memchr(from, '\n', buf_.size() - start_ - scanned_);
    if (nl != nullptr) {
      size_t end = static_cast<const char*>(nl) - buf_.data();
      if (end - start_ >= max_line_) return Fail(Error::New("line too long (1 MiB or more)"));
      std::string_view line(buf_.data() + start_, end - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = end + 1;
      scanned_ = 0;
      return line;
    }
    // Remembered so that the next search covers only newly added bytes.
    scanned_ = buf_.size() - start_;
    if (scanned_ >= max_line_) return Fail(Error::New("line too long (1 MiB or more)"));
    if (eof_) {
      if (scanned_ == 0) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + start_, scanned_);
      start_ = buf_.size();
      scanned_ = 0;
      return line;
    }
    // Moves the buffer's bytes, which is why earlier views die here.
    buf_.erase(0, start_);
    start_ = 0;
    if (!TRY(source_.Next(buf_))) eof_ = true;
  }
}

}  // namespace kestrune::tool::builtin
