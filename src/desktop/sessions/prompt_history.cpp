#include "desktop/sessions/prompt_history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/hash.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/compose.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

// A cursor longer than any this code hands out is not decoded at all.
constexpr size_t kPromptHistoryCursorMaxBytes = 1024;
// Deeper values than a transcript record ever holds end the file's scan.
constexpr int kPromptHistoryValueDepth = 256;

constexpr std::string_view kPromptHistoryTimeKeys[] = {"time",      "timestamp",  "createdAt",
                                                       "created_at", "updatedAt", "updated_at"};

std::optional<int64_t> PromptHistoryNormalizeMillis(int64_t n) {
  if (n >= 1'000'000'000'000'000'000) return n / 1'000'000;
  if (n >= 1'000'000'000'000'000) return n / 1'000;
  if (n >= 100'000'000'000) return n;
  if (n >= 1'000'000'000) return n * 1'000;
  return std::nullopt;
}

std::optional<int64_t> PromptHistoryNormalizeMillisFloat(double f) {
  double ms;
  if (f >= 1e18) {
    ms = f / 1e6;
  } else if (f >= 1e15) {
    ms = f / 1e3;
  } else if (f >= 1e11) {
    ms = f;
  } else if (f >= 1e9) {
    ms = f * 1e3;
  } else {
    return std::nullopt;
  }
  // A value beyond what a 64-bit millisecond count holds is no time at all.
  if (!std::isfinite(ms) || ms >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(ms);
}

std::optional<int64_t> PromptHistoryMillisFromText(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (n <= 0) return std::nullopt;
    return PromptHistoryNormalizeMillis(n);
  }
  std::string_view number = digits.front() == '-' ? digits.substr(1) : digits;
  if (!number.empty() && json::IsNumberLiteral(number)) {
    double f = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), f);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !(f > 0)) return std::nullopt;
    return PromptHistoryNormalizeMillisFloat(f);
  }
  auto parsed = ParseRFC3339(t);
  if (!parsed) return std::nullopt;
  return parsed->UnixMilli();
}

int64_t PromptHistoryFallbackMillis(const std::string& path, const struct stat& st) {
  auto loaded = agent::LoadBranchMeta(path);
  if (loaded && loaded->found && !loaded->meta.updated_at.IsZero()) return loaded->meta.updated_at.UnixMilli();
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixMilli();
}

// The members of a transcript record the history reads, each as its last value in
// the record (as a parsed record keeps it): the texts, and the times as parsed values.
// Read straight from the record's text with the tokenizer, which builds nothing else.
class PromptHistoryRecord {
 public:
  enum Text { kKind, kType, kRole, kText, kContent, kTexts };

  // Reads raw, one value the tokenizer has read through. False where parsing it would
  // fail: a number beyond the range of a double, which the parser refuses and the
  // tokenizer does not.
  bool Read(std::string_view raw) {
    object_ = false;
    for (bool& has : has_text_) has = false;
    for (auto& t : times_) t.reset();
    json::Tokenizer tok(raw);
    int depth = 0;
    // The member of the record whose value comes next.
    enum { kNone, kTextMember, kTimeMember } member = kNone;
    size_t slot = 0;
    for (;;) {
      auto next = tok.Next();
      if (!next) return false;
      const json::Token& t = *next;
      if (t.kind == json::TokenKind::kEnd) return true;
      if (t.kind == json::TokenKind::kNumber && !NumberParses(t.text)) return false;
      if (depth == 1 && t.key) {
        member = kNone;
        for (size_t i = 0; i < kTexts; ++i)
          if (t.text == kTextKeys[i]) member = kTextMember, slot = i;
        for (size_t i = 0; member == kNone && i < std::size(kPromptHistoryTimeKeys); ++i)
          if (t.text == kPromptHistoryTimeKeys[i]) member = kTimeMember, slot = i;
        continue;
      }
      if (depth == 1 && member != kNone) {
        // A text that is no string reads as blank, a time that is no scalar as none.
        if (member == kTextMember) {
          texts_[slot].assign(t.kind == json::TokenKind::kString ? t.text : std::string_view());
          has_text_[slot] = true;
        } else {
          times_[slot] = ScalarOf(t);
        }
        member = kNone;
      }
      if (t.kind == json::TokenKind::kBeginObject || t.kind == json::TokenKind::kBeginArray) {
        if (depth == 0) object_ = t.kind == json::TokenKind::kBeginObject;
        ++depth;
      } else if (t.kind == json::TokenKind::kEndObject || t.kind == json::TokenKind::kEndArray) {
        --depth;
      }
    }
  }

  bool IsObject() const { return object_; }

  // The prompt the record holds, or "".
  std::string Prompt() const {
    std::string kind = Trimmed(kKind);
    if (kind.empty()) kind = Trimmed(kType);
    if (kind == "user.message") return Trimmed(kText);
    if (Trimmed(kRole) == "user") return Trimmed(kContent);
    return "";
  }

  // The first of the time members that reads as one.
  std::optional<int64_t> Millis() const {
    for (const auto& time : times_)
      if (time)
        if (auto ms = ParseJSONTimestampMillis(*time)) return ms;
    return std::nullopt;
  }

 private:
  static constexpr std::string_view kTextKeys[kTexts] = {"kind", "type", "role", "text", "content"};

  // What the parser makes of a number literal: an integer where one holds it, else a
  // double, which must be finite.
  static bool NumberParses(std::string_view literal) {
    if (literal.find_first_of(".eE") == std::string_view::npos) {
      if (literal.front() == '-') {
        int64_t n;
        if (std::from_chars(literal.data(), literal.data() + literal.size(), n).ec == std::errc()) return true;
      } else {
        uint64_t n;
        if (std::from_chars(literal.data(), literal.data() + literal.size(), n).ec == std::errc()) return true;
      }
    }
    return std::isfinite(std::strtod(std::string(literal).c_str(), nullptr));
  }

  static Json ScalarOf(const json::Token& t) {
    switch (t.kind) {
      case json::TokenKind::kString:
        return Json(std::string(t.text));
      case json::TokenKind::kTrue:
        return Json(true);
      case json::TokenKind::kFalse:
        return Json(false);
      case json::TokenKind::kNumber: {
        const std::string_view v = t.text;
        if (v.find_first_of(".eE") == std::string_view::npos) {
          if (v.front() == '-') {
            int64_t n;
            if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) return Json(n);
          } else {
            uint64_t n;
            if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) return Json(n);
          }
        }
        return Json(std::strtod(std::string(v).c_str(), nullptr));
      }
      default:
        return Json();  // null, or an object or a list: no time
    }
  }

  std::string Trimmed(Text t) const { return has_text_[t] ? strings::Trimmed(texts_[t]) : std::string(); }

  bool object_ = false;
  bool has_text_[kTexts] = {};
  std::string texts_[kTexts];  // kept between records, so their room is used again
  std::optional<Json> times_[std::size(kPromptHistoryTimeKeys)];
};

bool PromptHistoryEntryNewer(const PromptHistoryEntry& a, const PromptHistoryEntry& b) {
  if (a.at != b.at) return a.at > b.at;
  if (a.session_path == b.session_path) return a.turn > b.turn;
  return a.session_path > b.session_path;
}

}  // namespace

constexpr auto kPromptHistoryEntryFields =
    json::Fields(json::Field{"text", &PromptHistoryEntry::text}, json::Field{"at", &PromptHistoryEntry::at},
                 json::Field{"sessionPath", &PromptHistoryEntry::session_path},
                 json::Field{"turn", &PromptHistoryEntry::turn});

void to_json(Json& j, const PromptHistoryEntry& v) {
  json::Encode(j, v, kPromptHistoryEntryFields);
}

// No entries (a legacy call that already holds the tape, a failure) are null, an
// empty page an empty list.
constexpr auto kPromptHistoryResultFields =
    json::Fields(json::Field{"entries", &PromptHistoryResult::entries},
                 json::Field{"nonce", &PromptHistoryResult::nonce},
                 json::Field{"olderCursor", &PromptHistoryResult::older_cursor, json::Omit::kEmpty},
                 json::Field{"hasOlder", &PromptHistoryResult::has_older});
KESTRUNE_WIRE_RECORD(PromptHistoryEntry, kPromptHistoryEntryFields, "PromptHistoryEntry");
KESTRUNE_WIRE_RECORD(PromptHistoryResult, kPromptHistoryResultFields, "PromptHistoryResult");

void to_json(Json& j, const PromptHistoryResult& v) { json::Encode(j, v, kPromptHistoryResultFields); }

int64_t PromptHistoryLimit(int64_t limit) {
  if (limit <= 0) return kPromptHistoryDefaultLimit;
  return std::min(limit, kPromptHistoryMaxLimit);
}

PromptHistoryRequest ParsePromptHistoryRequest(std::string_view arg) {
  PromptHistoryRequest req;
  std::string_view t = strings::TrimSpace(arg);
  if (t.empty()) return req;
  if (t.front() == '{') {
    auto parsed = ParseJson(t);
    if (parsed && parsed->is_object()) {
      if (auto it = parsed->find("nonce"); it != parsed->end() && it->is_string()) req.nonce = *it;
      if (auto it = parsed->find("cursor"); it != parsed->end() && it->is_string()) req.cursor = *it;
      if (auto it = parsed->find("limit"); it != parsed->end() && it->is_number_integer())
        req.limit = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(kPromptHistoryMaxLimit)
                        ? kPromptHistoryMaxLimit
                        : it->get<int64_t>();
      req.limit = PromptHistoryLimit(req.limit);
      return req;
    }
  }
  req.legacy = true;
  req.nonce = std::string(t);
  return req;
}

std::string EncodePromptHistoryCursor(std::string_view nonce, int64_t session, int64_t offset) {
  Json c = Json::object();
  c["n"] = nonce;
  c["s"] = session;
  c["o"] = offset;
  return Base64RawURLEncode(MustMarshal(c));
}

std::optional<PromptHistoryCursor> DecodePromptHistoryCursor(std::string_view cursor) {
  std::string_view t = strings::TrimSpace(cursor);
  if (t.empty() || t.size() > kPromptHistoryCursorMaxBytes) return std::nullopt;
  auto raw = Base64RawURLDecode(t);
  if (!raw) return std::nullopt;
  auto parsed = ParseJson(*raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PromptHistoryCursor out;
  auto n = parsed->find("n");
  if (n == parsed->end() || !n->is_string()) return std::nullopt;
  out.nonce = *n;
  // A start that is no whole number a 64-bit count holds is no cursor; a negative
  // one is raised to 0.
  for (auto [key, slot] : {std::pair{"s", &out.session}, std::pair{"o", &out.offset}}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (!it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    *slot = std::max<int64_t>(0, it->get<int64_t>());
  }
  return out;
}

std::optional<int64_t> ParseJSONTimestampMillis(const Json& value) {
  if (value.is_string()) return PromptHistoryMillisFromText(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max()))
      return PromptHistoryNormalizeMillisFloat(static_cast<double>(u));
    if (u == 0) return std::nullopt;
    return PromptHistoryNormalizeMillis(static_cast<int64_t>(u));
  }
  if (value.is_number_integer()) {
    int64_t n = value.get<int64_t>();
    if (n <= 0) return std::nullopt;
    return PromptHistoryNormalizeMillis(n);
  }
  if (value.is_number_float()) {
    double f = value.get<double>();
    if (!(f > 0)) return std::nullopt;
    return PromptHistoryNormalizeMillisFloat(f);
  }
  return std::nullopt;
}

std::optional<int64_t> PromptHistoryEventMillis(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  for (std::string_view key : kPromptHistoryTimeKeys) {
    auto it = record.find(key);
    if (it == record.end()) continue;
    if (auto ms = ParseJSONTimestampMillis(*it)) return ms;
  }
  return std::nullopt;
}

Result<std::vector<PromptHistoryEntry>> ScanPromptHistoryFile(const std::string& path,
                                                              const SessionDisplayResolver& resolve) {
  // Non-blocking and regular files only: a FIFO or a device where a transcript belongs
  // would otherwise hang the scan, or feed it without end, under the history's lock.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Fail(i18n::KeptEnglishError(i18n::text::kErrOpenPromptHistoryFmt, path, fileutil::SystemErrnoError(errno)));
  fileutil::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Fail(i18n::KeptEnglishError(i18n::text::kErrStatPromptHistoryFmt, path, fileutil::SystemErrnoError(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(i18n::KeptEnglishError(i18n::text::kErrReadPromptHistoryNotRegularFmt, path));
  std::string data;
  TRY(file.ReadAllInto(data));
  // Most prompts carry their own time: the sidecar is read only for one that does not.
  std::optional<int64_t> fallback;
  auto fallback_millis = [&] {
    if (!fallback) fallback = PromptHistoryFallbackMillis(path, st);
    return *fallback;
  };

  std::vector<PromptHistoryEntry> out;
  PromptHistoryRecord record;
  size_t pos = 0;
  for (;;) {
    while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r'))
      ++pos;
    if (pos >= data.size()) break;
    std::string_view rest = std::string_view(data).substr(pos);
    json::Tokenizer tok(rest);
    if (tok.SkipValue(kPromptHistoryValueDepth)) break;
    const size_t n = tok.Offset();
    const std::string_view raw = rest.substr(0, n);
    pos += n;
    // A prompt record names "user" in its role or kind; one that neither does nor
    // escapes anything is passed over without building it (the tokenizer has checked
    // that it decodes).
    if (raw.find("user") == std::string_view::npos && raw.find('\\') == std::string_view::npos) continue;
    if (!record.Read(raw)) break;
    if (!record.IsObject()) continue;
    std::string prompt = record.Prompt();
    if (prompt.empty() || control::IsSyntheticUserMessage(prompt)) continue;
    std::string shown = strings::Trimmed(resolve ? resolve(prompt) : prompt);
    if (shown.empty() || control::IsSyntheticUserMessage(shown)) continue;
    std::optional<int64_t> own = record.Millis();
    int64_t at = own ? *own : fallback_millis();
    out.push_back({std::move(shown), at, path, static_cast<int64_t>(out.size())});
  }
  std::stable_sort(out.begin(), out.end(), PromptHistoryEntryNewer);
  return out;
}

}  // namespace kestrune::desktop
