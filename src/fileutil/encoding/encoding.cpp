/*
 * Recognises the encoding of a byte string and converts between it and UTF-8. Detection tries the
 * cheap and certain signs first and falls back to a full GB18030 round trip. UTF-16 is converted
 * by hand here, while GB18030 goes through iconv, either strictly for whole strings or with
 * replacement characters for streams. Decoding drops a byte order mark and encoding with the same
 * kind puts it back, so a caller has to keep the kind between the two.
 */
#include "fileutil/encoding/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace kestrune::fileutil::encoding {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Owns one iconv descriptor. Copying is disabled because two owners would close it twice, and ok()
// must be checked before Run.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of in as possible, appending to out. Returns 0 when all was
  // converted, else the errno that stopped it (EILSEQ, EINVAL); in is advanced.
  int Run(std::string_view& in, std::string& out) {
    char buf[16384];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t src_left = in.size();
      char* dst = buf;
      size_t dst_left = sizeof buf;
      size_t rc = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      // Output is kept before the error is looked at, so everything ahead of a bad sequence
      // reaches out. E2BIG only means that buf is full, and the loop goes on with the rest.
      out.append(buf, sizeof buf - dst_left);
      in = std::string_view(src, src_left);
      if (rc == static_cast<size_t>(-1) && errno != E2BIG) return errno;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

// All or nothing: an invalid sequence, or one cut off at the end, discards the partial result.
std::optional<std::string> ConvertStrict(const char* to, const char* from, std::string_view data) {
  Iconv cd(to, from);
  if (!cd.ok()) return std::nullopt;
  std::string out;
  // Two GB18030 bytes often become three in UTF-8. This is only a reservation; the string can
  // still grow.
  out.reserve(data.size() * 3 / 2);
  if (cd.Run(data, out) != 0) return std::nullopt;
  return out;
}

// Decodes chunks that may split a character. Bytes of an unfinished sequence wait in pending_ for
// the next Feed, and Finish settles whatever is left at the end.
class GB18030Decoder final : public StreamDecoder {
 public:
  GB18030Decoder() : cd_("UTF-8", "GB18030") {}
  std::string Feed(std::string_view chunk) override {
    pending_.append(chunk);
    std::string out;
    std::string_view in(pending_);
    for (;;) {
      // If iconv could not be opened, every byte is treated as invalid, so the loop still consumes
      // the input and ends.
      int err = cd_.ok() ? cd_.Run(in, out) : EILSEQ;
      if (err == EILSEQ && !in.empty()) {
        out.append(kReplacement);
        // Only one byte is skipped, so decoding can resume at a valid character right behind it.
        in.remove_prefix(1);
        continue;
      }
      break;  // done, or an incomplete sequence that waits for more bytes
    }
    // A chunk ending in a lone 0x81 stops with EINVAL, and that byte is kept here. The view points
    // into pending_, so the remainder is copied out before the assignment.
    pending_ = std::string(in);
    return out;
  }
  // A sequence cut off by the end is invalid only in its lead byte: what follows
  // it (an ASCII digit after 0x81, say) is decoded on its own.
  std::string Finish() override {
    std::string out;
    std::string_view in(pending_);
    while (!in.empty()) {
      if (cd_.ok() && cd_.Run(in, out) == 0) break;
      out.append(kReplacement);
      in.remove_prefix(1);
    }
    pending_.clear();
    return out;
  }

 private:
  Iconv cd_;
  std::string pending_;
};

}  // namespace

namespace detail {

std::string decodeUTF16(std::string_view data, bool big_endian) {
  std::string out;
  out.reserve(data.size() * 3 / 2);
  auto unit = [&](size_t i) -> uint32_t {
    // The casts prevent sign extension: where char is signed, a byte such as 0xFF would otherwise
    // spoil the combined unit.
    auto b0 = static_cast<unsigned char>(data[i]);
    auto b1 = static_cast<unsigned char>(data[i + 1]);
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  // Whole units only; an odd last byte is dropped.
  const size_t n = data.size() / 2;
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(2 * k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
      uint32_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // For D83D DE00 this is 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600. The extra increment
        // skips the low half. When no low half follows, the next unit is left to be decoded on its
        // own.
        strings::AppendRune(out, static_cast<char32_t>((u - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000));
        ++k;
        continue;
      }
    }
    // A lone surrogate is not a scalar value; AppendRune writes it as U+FFFD.
    strings::AppendRune(out, static_cast<char32_t>(u));
  }
  return out;
}

std::string encodeUTF16(std::string_view text, bool big_endian, bool write_mark) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  auto put = [&](uint32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  if (write_mark) put(0xFEFF);
  for (size_t i = 0; i < text.size();) {
    strings::DecodedRune r = strings::DecodeRune(text, i);
    i += r.size;
    uint32_t cp = static_cast<uint32_t>(r.rune);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // The reverse of the pairing in decodeUTF16: 0x1F600 less 0x10000 is 0xF600, whose upper
      // bits give 0x3D and lower ten 0x200, hence D83D DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::optional<std::string> decodeGB18030Strict(std::string_view data) {
  return ConvertStrict("UTF-8", "GB18030", data);
}

std::optional<std::string> encodeGB18030(std::string_view text) {
  if (!strings::ValidUTF8(text)) return std::nullopt;
  return ConvertStrict("GB18030", "UTF-8", text);
}

}  // namespace detail

// Guesses UTF-16 from where the zero bytes lie, since characters below U+0100 have a zero high
// byte. The flag tells a real finding from the fallback kind.
std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data) {
  if (data.size() < 16) return {Kind::kUTF8, false};
  // Without a single NUL byte neither half of the pairs can hold the zeros UTF-16 has.
  if (std::memchr(data.data(), 0, data.size()) == nullptr) return {Kind::kUTF8, false};
  size_t even = 0, odd = 0;
  const size_t limit = data.size() & ~size_t{1};
  for (size_t i = 0; i < limit; i += 2) {
    if (data[i] == 0) ++even;
    if (data[i + 1] == 0) ++odd;
  }
  const size_t pairs = data.size() / 2;
  // At least 30% of the pairs need a zero on one side and at most 5% may have one on the other.
  // Eight Latin letters in little endian give 8 pairs, odd 8 and even 0, so 80 >= 24 and 8 >= 0
  // hold. With fewer than 20 pairs a single zero on the wrong side is enough to refuse.
  if (odd * 10 >= pairs * 3 && pairs >= even * 20) return {Kind::kUTF16LE, true};
  if (even * 10 >= pairs * 3 && pairs >= odd * 20) return {Kind::kUTF16BE, true};
  return {Kind::kUTF8, false};
}

Kind DetectQuick(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) return Kind::kUTF8BOM;
  if (head.starts_with("\xFF\xFE")) return Kind::kUTF16LEBOM;
  if (head.starts_with("\xFE\xFF")) return Kind::kUTF16BEBOM;
  return Kind::kUTF8;
}

Kind Detect(std::string_view data) {
  if (Kind quick = DetectQuick(data); quick != Kind::kUTF8) return quick;
  // This has to come before the UTF-8 check: ASCII text stored as UTF-16 is also valid UTF-8, with
  // NUL characters in between.
  if (auto [kind, ok] = DetectUTF16NoBOM(data); ok) return kind;
  if (strings::ValidUTF8(data)) return Kind::kUTF8;
  // Only bytes that decode strictly and encode back to themselves are GB18030;
  // anything else would be silently rewritten by a round trip.
  auto decoded = detail::decodeGB18030Strict(data);
  if (decoded) {
    auto back = detail::encodeGB18030(*decoded);
    if (back && *back == data) return Kind::kGB18030;
  }
  return Kind::kUndecodable;
}

// Never fails: bytes that do not decode as GB18030, and those of the undecodable kind, come back
// unchanged. The mark is cut by length without being compared, so kind must come from detection on
// the same data.
std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::kUTF8BOM:
      // substr throws when the start lies past the end, so the cut is limited to the data's size.
      return std::string(data.substr(std::min<size_t>(3, data.size())));
    case Kind::kUTF16LEBOM:
      return detail::decodeUTF16(data.substr(std::min<size_t>(2, data.size())), false);
    case Kind::kUTF16BEBOM:
      return detail::decodeUTF16(data.substr(std::min<size_t>(2, data.size())), true);
    case Kind::kGB18030: {
      auto decoded = detail::decodeGB18030Strict(data);
      return decoded ? std::move(*decoded) : std::string(data);
    }
    case Kind::kUTF16LE:
      return detail::decodeUTF16(data, false);
    case Kind::kUTF16BE:
      return detail::decodeUTF16(data, true);
    default:
      return std::string(data);
  }
}

Result<std::string> Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::kUTF8BOM:
      return "\xEF\xBB\xBF" + std::string(text);
    case Kind::kUTF16LEBOM:
      return detail::encodeUTF16(text, false, true);
    case Kind::kUTF16BEBOM:
      return detail::encodeUTF16(text, true, true);
    case Kind::kGB18030: {
      auto encoded = detail::encodeGB18030(text);
      if (!encoded) return Fail(Error::New("text cannot be encoded as GB18030"));
      return std::move(*encoded);
    }
    case Kind::kUTF16LE:
      return detail::encodeUTF16(text, false, false);
    case Kind::kUTF16BE:
      return detail::encodeUTF16(text, true, false);
    // Decode passes such bytes through, but writing them back as text is refused.
    case Kind::kUndecodable:
      return Fail(kErrUndecodable);
    default:
      return std::string(text);
  }
}

// Other kinds get a null pointer, which the caller must check before feeding anything.
std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  if (kind != Kind::kGB18030) return nullptr;
  return std::make_unique<GB18030Decoder>();
}

}  // namespace kestrune::fileutil::encoding
