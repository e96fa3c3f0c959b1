#include "history/transcript_decode.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

  bool message(provider::Message& m) {
    return object([&](Key key) { return messageMember(key, m); });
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

  // The members the reader knows, written exactly as the store writes them: another
  // spelling may match one of them case-insensitively.
  enum Key : int {
    kRole,
    kContent,
    kCreatedAt,
    kCheckpointTurn,
    kCheckpointAssociationId,
    kReasoningContent,
    kReasoningSignature,
    kToolCalls,
    kToolCallId,
    kName,
    kEdited,
    kOriginal,
    kId,
    kArguments,
    kDiff,
    kAdded,
    kRemoved,
    kUnknown,
  };

  // By length first, so that a key is compared with one or two names at most.
  static Key known(std::string_view key) {
    auto is = [&](std::string_view name, Key k) { return key == name ? k : kUnknown; };
    switch (key.size()) {
      case 2:
        return is("id", kId);
      case 4:
        return key[0] == 'r' ? is("role", kRole) : key[0] == 'n' ? is("name", kName) : is("diff", kDiff);
      case 5:
        return is("added", kAdded);
      case 6:
        return is("edited", kEdited);
      case 7:
        return key[0] == 'c' ? is("content", kContent) : is("removed", kRemoved);
      case 8:
        return is("original", kOriginal);
      case 9:
        return key[0] == 'c' ? is("createdAt", kCreatedAt) : is("arguments", kArguments);
      case 10:
        return is("tool_calls", kToolCalls);
      case 12:
        return is("tool_call_id", kToolCallId);
      case 14:
        return is("checkpointTurn", kCheckpointTurn);
      case 17:
        return is("reasoning_content", kReasoningContent);
      case 19:
        return is("reasoning_signature", kReasoningSignature);
      case 23:
        return is("checkpointAssociationId", kCheckpointAssociationId);
      default:
        return kUnknown;
    }
  }

  // A key as it stands between its quotes. One holding an escape or a byte beyond
  // ASCII is left to the loader: none of the known keys needs either.
  bool plainKey(std::string_view& out) {
    if (!take('"')) return false;
    size_t run = plainRunEnd(i_);
    if (run >= s_.size() || s_[run] != '"') return false;
    out = s_.substr(i_, run - i_);
    i_ = run + 1;
    return true;
  }

  // Members are read by member(key); an unknown key, or one seen twice, is left to
  // the loader, which decides which one wins.
  template <class Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    uint32_t seen = 0;
    do {
      std::string_view name;
      if (!plainKey(name) || !take(':')) return false;
      Key key = known(name);
      if (key == kUnknown || (seen & (1u << key)) != 0) return false;
      seen |= 1u << key;
      if (!member(key)) return false;
    } while (take(','));
    return take('}');
  }

  bool messageMember(Key key, provider::Message& m) {
    switch (key) {
      case kRole:
        return string(m.role);
      case kContent:
        return string(m.content);
      case kCreatedAt:
        return integer(m.created_at);
      case kCheckpointTurn: {
        int64_t n = 0;
        if (!integer(n)) return false;
        m.checkpoint_turn = n;
        return true;
      }
      case kCheckpointAssociationId:
        return string(m.checkpoint_association_id);
      case kReasoningContent:
        return string(m.reasoning_content);
      case kReasoningSignature:
        return string(m.reasoning_signature);
      case kToolCalls:
        return toolCalls(m.tool_calls);
      case kToolCallId:
        return string(m.tool_call_id);
      case kName:
        return string(m.name);
      case kEdited:
        return boolean(m.edited);
      case kOriginal:
        return string(m.original);
      default:
        return false;
    }
  }

  bool toolCalls(std::vector<provider::ToolCall>& out) {
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    do {
      provider::ToolCall& c = out.emplace_back();
      if (!object([&](Key key) { return callMember(key, c); })) return false;
    } while (take(','));
    return take(']');
  }

  bool callMember(Key key, provider::ToolCall& c) {
    switch (key) {
      case kId:
        return string(c.id);
      case kName:
        return string(c.name);
      case kArguments:
        return string(c.arguments);
      case kDiff:
        return string(c.diff);
      case kAdded:
        return integer(c.added);
      case kRemoved:
        return integer(c.removed);
      default:
        return false;
    }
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

  // The end of the run of plain string bytes from pos: sixteen bytes at a time
  // while none of them is a quote, a backslash, a control or a non-ASCII byte, as
  // transcripts are mostly long runs of plain text.
  size_t plainRunEnd(size_t pos) const {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (pos + 16 <= s_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + pos));
      // Bytes from 0x80 are negative as signed bytes, so "below space" also finds them.
      const __m128i special = _mm_or_si128(
          _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
        return pos + static_cast<size_t>(std::countr_zero(mask));
      }
      pos += 16;
    }
#else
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
#endif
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

bool decodeCommonTranscript(std::string_view data, agent::Messages* out) {
  Reader reader(data);
  size_t used = 0;
  while (!reader.atEnd()) {
    if (used == out->size()) out->emplace_back();
    provider::Message& m = (*out)[used++];
    clearKeepingCapacity(m);
    if (!reader.message(m)) return false;
  }
  out->resize(used);
  return true;
}

bool decodeCommonTranscriptEach(std::string_view data, provider::Message* scratch, const MessageFunc& each) {
  Reader reader(data);
  while (!reader.atEnd()) {
    clearKeepingCapacity(*scratch);
    if (!reader.message(*scratch)) return false;
    each(*scratch);
  }
  return true;
}

Error decodeTranscriptInto(std::string_view data, agent::Messages* out) {
  if (decodeCommonTranscript(data, out)) return {};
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
