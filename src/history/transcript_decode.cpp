#include "history/transcript_decode.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/store/session_store_io.h"
#include "base/strings.h"

namespace kestrune::history::detail {
namespace {

// A reader over one transcript. Every method returns false on anything outside the
// plain form, and the caller then gives the whole file to the loader's decoder, so
// nothing here needs to report an error or agree with it on odd input.
class Reader {
 public:
  explicit Reader(std::string_view data) : s_(data) {}

  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }

  // One message; *span becomes its bytes in the data.
  bool message(provider::Message& m, std::string_view* span) {
    skipSpace();
    size_t start = i_;
    if (!object([&](std::string_view key) { return messageMember(key, m); })) return false;
    *span = s_.substr(start, i_ - start);
    return true;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool take(char c) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // Members are read by member(key); a key seen twice is left to the loader, which
  // decides which one wins.
  template <class Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    uint32_t seen = 0;
    std::string key;
    do {
      if (!string(key) || !take(':')) return false;
      int bit = memberBit(key);
      if (bit < 0 || (seen & (1u << bit)) != 0) return false;
      seen |= 1u << bit;
      if (!member(key)) return false;
    } while (take(','));
    return take('}');
  }

  // Only the members the reader knows, written exactly as the store writes them:
  // another spelling may match one of them case-insensitively.
  static int memberBit(std::string_view key) {
    static constexpr std::string_view kKnown[] = {"role",
                                                  "content",
                                                  "createdAt",
                                                  "checkpointTurn",
                                                  "checkpointAssociationId",
                                                  "reasoning_content",
                                                  "reasoning_signature",
                                                  "tool_calls",
                                                  "tool_call_id",
                                                  "name",
                                                  "edited",
                                                  "original",
                                                  "id",
                                                  "arguments",
                                                  "diff",
                                                  "added",
                                                  "removed"};
    for (size_t b = 0; b < std::size(kKnown); ++b) {
      if (kKnown[b] == key) return static_cast<int>(b);
    }
    return -1;
  }

  bool messageMember(std::string_view key, provider::Message& m) {
    if (key == "role") return string(m.role);
    if (key == "content") return string(m.content);
    if (key == "createdAt") return integer(m.created_at);
    if (key == "checkpointTurn") {
      int64_t n = 0;
      if (!integer(n)) return false;
      m.checkpoint_turn = n;
      return true;
    }
    if (key == "checkpointAssociationId") return string(m.checkpoint_association_id);
    if (key == "reasoning_content") return string(m.reasoning_content);
    if (key == "reasoning_signature") return string(m.reasoning_signature);
    if (key == "tool_calls") return toolCalls(m.tool_calls);
    if (key == "tool_call_id") return string(m.tool_call_id);
    if (key == "name") return string(m.name);
    if (key == "edited") return boolean(m.edited);
    if (key == "original") return string(m.original);
    return false;
  }

  bool toolCalls(std::vector<provider::ToolCall>& out) {
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    do {
      provider::ToolCall& c = out.emplace_back();
      if (!object([&](std::string_view key) { return callMember(key, c); })) return false;
    } while (take(','));
    return take(']');
  }

  bool callMember(std::string_view key, provider::ToolCall& c) {
    if (key == "id") return string(c.id);
    if (key == "name") return string(c.name);
    if (key == "arguments") return string(c.arguments);
    if (key == "diff") return string(c.diff);
    if (key == "added") return integer(c.added);
    if (key == "removed") return integer(c.removed);
    return false;
  }

  // Plain integers that fit without question; fractions, exponents and huge values
  // are left to the loader's range rules.
  bool integer(int64_t& out) {
    skipSpace();
    bool negative = i_ < s_.size() && s_[i_] == '-';
    size_t start = negative ? i_ + 1 : i_;
    size_t end = start;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
    size_t digits = end - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    if (end < s_.size() && (s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E')) return false;
    int64_t v = 0;
    for (size_t k = start; k < end; ++k) v = v * 10 + (s_[k] - '0');
    out = negative ? -v : v;
    i_ = end;
    return true;
  }

  bool boolean(bool& out) {
    skipSpace();
    std::string_view rest = s_.substr(i_);
    if (strings::HasPrefix(rest, "true")) {
      out = true;
      i_ += 4;
      return true;
    }
    if (strings::HasPrefix(rest, "false")) {
      out = false;
      i_ += 5;
      return true;
    }
    return false;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(size_t at, uint32_t& out) const {
    if (at + 4 > s_.size()) return false;
    out = 0;
    for (size_t k = at; k < at + 4; ++k) {
      int d = hexDigit(s_[k]);
      if (d < 0) return false;
      out = out * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // A \u escape at i_ (after the backslash and "u"); a surrogate must come as a
  // whole pair, since a lone one is replaced by the loader.
  bool unicodeEscape(std::string& out) {
    uint32_t r = 0;
    if (!hex4(i_, r)) return false;
    i_ += 4;
    if (r >= 0xDC00 && r <= 0xDFFF) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      uint32_t low = 0;
      if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u' || !hex4(i_ + 2, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i_ += 6;
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
    }
    strings::AppendRune(out, static_cast<char32_t>(r));
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return unicodeEscape(out);
      default:
        return false;
    }
  }

  static bool plainByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

  // The end of the run of plain string bytes from pos, eight bytes at a time while
  // none of them is a quote, a backslash, a control or a non-ASCII byte.
  size_t plainRunEnd(size_t pos) const {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (pos + 8 <= s_.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s_.data() + pos, 8);
      uint64_t special = zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) |
                         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
      if (special != 0) break;
      pos += 8;
    }
    while (pos < s_.size() && plainByte(static_cast<unsigned char>(s_[pos]))) ++pos;
    return pos;
  }

  // Copies runs of plain bytes whole; a byte that starts invalid UTF-8 is left to the
  // loader, which replaces it.
  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      size_t run = plainRunEnd(i_);
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      strings::DecodedRune d = strings::DecodeRune(s_, i_);
      if (d.rune == strings::kRuneError && d.size <= 1) return false;
      out.append(s_.data() + i_, d.size);
      i_ += d.size;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A message as it is default-constructed, its strings keeping their buffers for the
// next file.
void clearKeepingCapacity(provider::Message& m) {
  m.role.clear();
  m.content.clear();
  m.created_at = 0;
  m.checkpoint_turn.reset();
  m.checkpoint_association_id.clear();
  m.images.clear();
  m.image_generation.reset();
  m.reasoning_content.clear();
  m.reasoning_signature.clear();
  m.tool_calls.clear();
  m.tool_call_id.clear();
  m.name.clear();
  m.memory_citations.clear();
  m.edited = false;
  m.original.clear();
}

}  // namespace

bool decodeCommonTranscript(std::string_view data, agent::Messages* out,
                            std::vector<std::string_view>* spans) {
  Reader reader(data);
  size_t used = 0;
  if (spans) spans->clear();
  std::string_view span;
  while (!reader.atEnd()) {
    if (used == out->size()) out->emplace_back();
    provider::Message& m = (*out)[used++];
    clearKeepingCapacity(m);
    if (!reader.message(m, &span)) return false;
    if (spans) spans->push_back(span);
  }
  out->resize(used);
  return true;
}

Error decodeTranscriptInto(std::string_view data, agent::Messages* out,
                           std::vector<std::string_view>* spans) {
  if (decodeCommonTranscript(data, out, spans)) return {};
  if (spans) spans->clear();
  auto messages = agent::decodeSessionMessages(data);
  if (!messages) return messages.error();
  *out = std::move(*messages);
  return {};
}

Result<agent::Messages> decodeTranscript(std::string_view data) {
  agent::Messages messages;
  TRY(decodeTranscriptInto(data, &messages));
  return messages;
}

}  // namespace kestrune::history::detail
