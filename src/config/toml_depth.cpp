// A scanner that knows just enough TOML to find keys: strings (which may hold dots,
// brackets and "="), comments, headers, and the values of inline tables and arrays,
// walked with an explicit stack so that the scan itself never recurses.
#include "config/toml_depth.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "i18n/shown.h"

namespace kestrune::config::detail {
namespace {

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : s_(text) {}

  Error Run() {
    int header = 0;
    while (SkipSpace(true), i_ < s_.size()) {
      if (s_[i_] == '[') {
        i_ += s_.substr(i_, 2) == "[[" ? 2 : 1;
        header = Key();
        TRY(Check(header));
      } else {
        const int key = Key();
        TRY(Check(header + key));
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          TRY(Value(header + key));
        }
      }
      SkipLine();
    }
    return {};
  }

 private:
  Error Check(int depth) const {
    if (depth <= kMaxTOMLKeyDepth) return {};
    const auto line =
        std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
    return i18n::SayError(i18n::text::kConfigTomlTooDeepFmt, static_cast<int64_t>(line) + 1,
                          static_cast<int64_t>(kMaxTOMLKeyDepth));
  }

  // Blanks; with lines, also line breaks and comments.
  void SkipSpace(bool lines) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (lines && (c == '\n' || c == '\r')) {
        ++i_;
      } else if (lines && c == '#') {
        SkipLine();
      } else {
        return;
      }
    }
  }

  void SkipLine() {
    const size_t eol = s_.find('\n', i_);
    i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
  }

  // A basic or literal string, one line or several, starting at a quote.
  void String() {
    const char q = s_[i_];
    const std::string three(3, q);
    const bool multi = s_.substr(i_, 3) == three;
    i_ += multi ? 3 : 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && q == '"') {
        i_ += 2;
      } else if (c == q && !multi) {
        ++i_;
        return;
      } else if (c == q && s_.substr(i_, 3) == three) {
        // The closing run may end with up to two quotes of the content.
        while (i_ < s_.size() && s_[i_] == q) ++i_;
        return;
      } else if (c == '\n' && !multi) {
        return;
      } else {
        ++i_;
      }
    }
  }

  // The segments of a dotted key; stops at whatever follows it.
  int Key() {
    int segments = 0;
    while (true) {
      SkipSpace(false);
      if (i_ >= s_.size()) return segments;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        String();
      } else if (IsBareKeyChar(s_[i_])) {
        while (i_ < s_.size() && IsBareKeyChar(s_[i_])) ++i_;
      } else {
        return segments;
      }
      ++segments;
      SkipSpace(false);
      if (i_ >= s_.size() || s_[i_] != '.') return segments;
      ++i_;
    }
  }

  // A value whose own level is depth: scalars are skipped, and each inline table or
  // array opens a frame whose members sit below it.
  Error Value(int depth) {
    struct Frame {
      char close;
      int depth;  // level of the frame's members
    };
    std::vector<Frame> frames;
    enum { kValue, kMember, kAfter } state = kValue;
    int pending = depth;
    while (true) {
      SkipSpace(!frames.empty());
      if (i_ >= s_.size()) return {};
      const char c = s_[i_];
      if (state == kMember) {
        // The next key of an inline table, or the next element of an array.
        if (c == frames.back().close) {
          ++i_;
          frames.pop_back();
          state = kAfter;
        } else if (frames.back().close == '}') {
          const int key = Key();
          TRY(Check(frames.back().depth + key));
          if (i_ >= s_.size() || s_[i_] != '=') return {};
          ++i_;
          pending = frames.back().depth + key;
          state = kValue;
        } else {
          pending = frames.back().depth;
          state = kValue;
        }
      } else if (state == kValue) {
        if (c == '{' || c == '[') {
          ++i_;
          const int members = c == '[' ? pending + 1 : pending;
          TRY(Check(members));
          frames.push_back({c == '{' ? '}' : ']', members});
          state = kMember;
          continue;
        }
        if (c == '"' || c == '\'') {
          String();
        } else {
          while (i_ < s_.size() && std::string_view(",]}#\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
        }
        state = kAfter;
      } else {
        if (frames.empty()) return {};
        if (c == ',') {
          ++i_;
          state = kMember;
        } else if (c == frames.back().close) {
          ++i_;
          frames.pop_back();
        } else {
          return {};  // not TOML: the parser says what is wrong
        }
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A level below the top needs one of these characters: a dot between two segments
// of a key, or a bracket or brace that opens a header, an array or an inline table
// (whose keys add their own segments). The header's first segment and the line's
// first key take two levels without any. So no key of the text lies deeper than this.
int64_t DepthBound(std::string_view text) {
  int64_t marks = 0;
  for (const char c : text) marks += c == '.' || c == '[' || c == '{';
  return marks + 2;
}

}  // namespace

Error checkTOMLKeyDepth(std::string_view text) {
  // Settings files hold few of these characters: one pass over the bytes spares them the scan.
  if (DepthBound(text) <= kMaxTOMLKeyDepth) return {};
  return DepthScan(text).Run();
}

}  // namespace kestrune::config::detail
