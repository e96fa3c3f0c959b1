#include "lsp/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace kestrune::lsp {
namespace {

// Go's strconv.ParseInt(s, 10, 64) with its error texts: an optional sign, then
// decimal digits only.
Result<int64_t> parseDecimal(std::string_view s) {
  auto syntax = [&] { return Fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s)); };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    if (value > (UINT64_MAX - 9) / 10) overflow = true;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace

Error FrameReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  auto n = source_(buf_ + end_, sizeof(buf_) - end_);
  if (!n) return n.error();
  if (*n == 0) return kErrEndOfStream;
  end_ += *n;
  return {};
}

Result<std::string> FrameReader::ReadLine(size_t limit) {
  std::string line;
  auto tooLong = [] { return Fail(kErrLineTooLong); };
  for (;;) {
    const char* begin = buf_ + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (nl) {
      if (line.size() + static_cast<size_t>(nl + 1 - begin) > limit) return tooLong();
      line.append(begin, nl + 1);
      start_ += static_cast<size_t>(nl + 1 - begin);
      return line;
    }
    if (line.size() + (end_ - start_) > limit) return tooLong();
    line.append(begin, end_ - start_);
    start_ = end_ = 0;
    if (Error err = Fill()) {
      if (err.Is(kErrEndOfStream) && !line.empty()) return line;
      return Fail(err);
    }
  }
}

Result<std::string> FrameReader::ReadExactly(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (start_ == end_) {
      if (Error err = Fill()) {
        if (err.Is(kErrEndOfStream)) return Fail(Error::New("unexpected EOF"));
        return Fail(err);
      }
    }
    const size_t take = std::min(n - out.size(), end_ - start_);
    out.append(buf_ + start_, take);
    start_ += take;
  }
  return out;
}

Result<std::string> ReadFrame(FrameReader& in) {
  constexpr std::string_view kHeader = "Content-Length:";
  int64_t length = -1;
  size_t header_left = kMaxHeaderBytes;
  for (;;) {
    auto read = in.ReadLine(header_left);
    if (!read && read.error().Is(kErrLineTooLong))
      return Fail(Errorf("frame header exceeds the %d-byte header cap", kMaxHeaderBytes));
    std::string line = TRY(std::move(read));
    header_left -= line.size();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    if (!strings::HasPrefix(line, kHeader)) continue;  // other headers carry nothing we use
    const std::string_view rest = std::string_view(line).substr(kHeader.size());
    auto parsed = parseDecimal(strings::TrimSpace(rest));
    if (!parsed) return Fail(Errorf("bad Content-Length %q: %w", rest, parsed.error()));
    length = *parsed;
  }
  if (length < 0) return Fail(Error::New("missing Content-Length header"));
  if (length > kMaxFrameBytes) {
    return Fail(Errorf("Content-Length %d exceeds the %d-byte frame cap", length, kMaxFrameBytes));
  }
  return in.ReadExactly(static_cast<size_t>(length));
}

std::string EncodeFrame(std::string_view body) {
  std::string out = Sprintf("Content-Length: %d\r\n\r\n", body.size());
  out.append(body);
  return out;
}

}  // namespace kestrune::lsp
