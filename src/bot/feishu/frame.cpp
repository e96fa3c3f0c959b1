/*
 * Converts a Frame to and from the protocol buffers wire format by hand. Encoding appends tagged
 * fields to a string in ascending field number. Decoding moves a Reader over the input while
 * ReadFields takes each tag and lets a callback consume the value or have it skipped. Headers are
 * nested messages, so each is decoded by a second Reader over its own bytes. The Reader hands out
 * views into the input, which the decoders copy into strings before returning.
 */
#include "bot/feishu/frame.h"

#include "i18n/shown.h"

namespace kestrune::bot::feishu {

namespace {

// The group wire types 3 and 4 are left out, so Skip refuses them.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The low three bits hold the wire type and the rest the field number, so field 5 as bytes gives 5
// << 3 | 2 = 0x2A.
void PutTag(std::string& out, uint32_t field, WireType type) {
  PutVarint(out, (uint64_t{field} << 3) | type);
}

// Negative int32 values go out sign-extended to ten bytes, as protocol buffers write them.
void PutInt32(std::string& out, uint32_t field, int32_t v, bool always) {
  if (v == 0 && !always) return;
  PutTag(out, field, kVarint);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void PutBytes(std::string& out, uint32_t field, std::string_view v, bool always = false) {
  if (v.empty() && !always) return;
  PutTag(out, field, kBytes);
  PutVarint(out, v.size());
  out.append(v);
}

// Every read checks the remaining length before it advances, so pos_ never passes in_.size() and
// the subtractions in_.size() - pos_ cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Done() const { return pos_ >= in_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    // Shifts run from 0 to 63, which allows ten bytes, enough for 64 bits. A tenth byte that still
    // has its high bit set ends in the error below.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFrameCutVarint));
      const auto b = static_cast<unsigned char>(in_[pos_++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFrameVarintTooLong));
  }

  Result<std::string_view> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    // Compared with what is left, not as pos_ + *n, because a huge length from the input could
    // overflow that sum.
    if (*n > in_.size() - pos_) return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFrameCutField));
    std::string_view v = in_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  Error Skip(uint32_t type) {
    switch (type) {
      case kVarint:
        return Varint() ? Error() : i18n::KeptEnglishError(i18n::text::kBotFeishuFrameCutVarint);
      case kFixed64:
      case kFixed32: {
        const size_t n = type == kFixed64 ? 8 : 4;
        if (in_.size() - pos_ < n) return i18n::KeptEnglishError(i18n::text::kBotFeishuFrameCutField);
        pos_ += n;
        return {};
      }
      case kBytes:
        return Bytes() ? Error() : i18n::KeptEnglishError(i18n::text::kBotFeishuFrameCutField);
      // The length of a value of unknown type cannot be told, so reading cannot go on past it.
      default:
        return i18n::KeptEnglishError(i18n::text::kBotFeishuFrameUnknownWireTypeFmt, static_cast<int>(type));
    }
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Reads fields until the end, handing each (field, wire type) to on_field, which
// consumes it or answers false to have it skipped.
template <class F>
Error ReadFields(Reader& r, F&& on_field) {
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return tag.error();
    const auto field = static_cast<uint32_t>(*tag >> 3);
    const auto type = static_cast<uint32_t>(*tag & 7);
    if (field == 0) return i18n::KeptEnglishError(i18n::text::kBotFeishuFrameFieldZero);
    auto handled = on_field(field, type);
    if (!handled) return handled.error();
    // A callback that answers false must not have moved the reader, as Skip starts at the value's
    // first byte.
    if (!*handled) {
      if (Error err = r.Skip(type)) return err;
    }
  }
  return {};
}

// Other fields are skipped, a missing key or value stays empty, and the last one wins if either is
// repeated.
Result<FrameHeader> DecodeHeader(std::string_view bytes) {
  Reader r(bytes);
  FrameHeader h;
  Error err = ReadFields(r, [&](uint32_t field, uint32_t type) -> Result<bool> {
    if ((field != 1 && field != 2) || type != kBytes) return false;
    auto v = r.Bytes();
    if (!v) return Fail(v.error());
    (field == 1 ? h.key : h.value) = std::string(*v);
    return true;
  });
  if (err) return Fail(err);
  return h;
}

}  // namespace

// Gives the first match; an absent key and an empty value both read as "".
std::string Frame::Header(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return {};
}

// Replaces the first entry with this key in place, or appends a new one, so the header order is
// kept.
void Frame::SetHeader(std::string_view key, std::string_view value) {
  for (auto& h : headers) {
    if (h.key == key) {
      h.value = std::string(value);
      return;
    }
  }
  headers.push_back({std::string(key), std::string(value)});
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  // The first four fields are required by the server's schema, so they are written
  // even when zero.
  PutTag(out, 1, kVarint);
  PutVarint(out, f.seq_id);
  PutTag(out, 2, kVarint);
  PutVarint(out, f.log_id);
  PutInt32(out, 3, f.service, true);
  PutInt32(out, 4, f.method, true);
  for (const auto& h : f.headers) {
    // The header is built apart because its byte length has to be written before its content.
    std::string inner;
    PutBytes(inner, 1, h.key, true);
    PutBytes(inner, 2, h.value, true);
    PutBytes(out, 5, inner, true);
  }
  // These four are left out when empty, which decodes back to the same empty strings.
  PutBytes(out, 6, f.payload_encoding);
  PutBytes(out, 7, f.payload_type);
  PutBytes(out, 8, f.payload);
  PutBytes(out, 9, f.log_id_new);
  return out;
}

Result<Frame> DecodeFrame(std::string_view bytes) {
  Reader r(bytes);
  Frame f;
  bool saw_method = false;
  Error err = ReadFields(r, [&](uint32_t field, uint32_t type) -> Result<bool> {
    // A wrong wire type in fields 1 to 4 fails the whole frame, while in fields 5 to 9 it just
    // gets the field skipped.
    if (field <= 4) {
      if (type != kVarint)
        return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFrameFieldWireTypeFmt,
                                           static_cast<int>(field), static_cast<int>(type)));
      auto v = r.Varint();
      if (!v) return Fail(v.error());
      if (field == 1) f.seq_id = *v;
      if (field == 2) f.log_id = *v;
      // Narrowing undoes the sign extension: -1 arrives as 64 set bits and becomes -1 again.
      if (field == 3) f.service = static_cast<int32_t>(*v);
      if (field == 4) {
        f.method = static_cast<int32_t>(*v);
        saw_method = true;
      }
      return true;
    }
    if (field > 9 || type != kBytes) return false;
    auto v = r.Bytes();
    if (!v) return Fail(v.error());
    switch (field) {
      case 5: {
        auto h = DecodeHeader(*v);
        if (!h) return Fail(h.error());
        // Field 5 repeats once per header, so entries are appended in wire order and duplicate
        // keys are kept.
        f.headers.push_back(std::move(*h));
        break;
      }
      case 6:
        f.payload_encoding = std::string(*v);
        break;
      case 7:
        f.payload_type = std::string(*v);
        break;
      case 8:
        f.payload = std::string(*v);
        break;
      case 9:
        f.log_id_new = std::string(*v);
        break;
    }
    return true;
  });
  if (err) return Fail(err);
  // Presence is tracked apart from the value, since a method of 0 is accepted when it was actually
  // sent.
  if (!saw_method) return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuFrameNoMethod));
  return f;
}

}  // namespace kestrune::bot::feishu
