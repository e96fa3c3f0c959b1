/*
 * Builds the list of changed files a tab shows and, when given a snapshot, fills it with the hunks
 * on offer. For each allowed state WorkspaceChangeViews finds the latest turn, measures the before
 * text in its recorded encoding, and produces either hunks or a file-level entry with a reason.
 * The size helpers count encoded bytes without building the whole encoded text, so an oversized
 * file is refused before WorkspaceBeforeBytes and BuildHunks run. One byte budget is shared by the
 * files in input order, and sorting comes last. The tables at the top give the views their JSON
 * form.
 */
#include "desktop/workspace/workspace_change_views.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/workspace/workspace_changes_root.h"
#include "fileutil/encoding/encoding.h"
#include "provenance/hunks.h"

namespace kestrune::desktop {

// Encoding and the wire record use the same table, so a field added to the struct reaches the JSON
// only once it has an entry here.
constexpr auto kWorkspaceChangeOmittedGroupFields = json::Fields(
    json::Field{"path", &WorkspaceChangeOmittedGroup::path}, json::Field{"count", &WorkspaceChangeOmittedGroup::count},
    json::Field{"kind", &WorkspaceChangeOmittedGroup::kind}, json::Field{"exact", &WorkspaceChangeOmittedGroup::exact});
void to_json(Json& j, const WorkspaceChangeOmittedGroup& v) {
  json::Encode(j, v, kWorkspaceChangeOmittedGroupFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceChangeOmittedGroup, kWorkspaceChangeOmittedGroupFields, "WorkspaceChangeOmittedGroup");

constexpr auto kWorkspaceHunkViewFields = json::Fields(
    json::Field{"id", &WorkspaceHunkView::id}, json::Field{"beforeLine", &WorkspaceHunkView::before_line},
    json::Field{"beforeCount", &WorkspaceHunkView::before_count},
    json::Field{"afterLine", &WorkspaceHunkView::after_line},
    json::Field{"afterCount", &WorkspaceHunkView::after_count}, json::Field{"header", &WorkspaceHunkView::header},
    json::Field{"lines", &WorkspaceHunkView::lines, json::Omit::kNull},
    json::Field{"snapshotId", &WorkspaceHunkView::snapshot_id});
void to_json(Json& j, const WorkspaceHunkView& v) {
  json::Encode(j, v, kWorkspaceHunkViewFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceHunkView, kWorkspaceHunkViewFields, "WorkspaceHunkView");

constexpr auto kWorkspaceChangeViewFields = json::Fields(
    json::Field{"path", &WorkspaceChangeView::path},
    json::Field{"oldPath", &WorkspaceChangeView::old_path, json::Omit::kEmpty},
    json::Field{"sources", &WorkspaceChangeView::sources},
    json::Field{"provenance", &WorkspaceChangeView::provenance},
    json::Field{"attributionReason", &WorkspaceChangeView::attribution_reason, json::Omit::kEmpty},
    json::Field{"currentFingerprint", &WorkspaceChangeView::current_fingerprint},
    json::Field{"gitStatus", &WorkspaceChangeView::git_status, json::Omit::kEmpty},
    json::Field{"turns", &WorkspaceChangeView::turns, json::Omit::kNull},
    json::Field{"latestPrompt", &WorkspaceChangeView::latest_prompt, json::Omit::kEmpty},
    json::Field{"latestTime", &WorkspaceChangeView::latest_time, json::Omit::kZero},
    json::Field{"hunks", &WorkspaceChangeView::hunks}, json::Field{"fileLevel", &WorkspaceChangeView::file_level},
    json::Field{"hunkUnavailableReason", &WorkspaceChangeView::hunk_unavailable_reason, json::Omit::kEmpty},
    json::Field{"snapshotId", &WorkspaceChangeView::snapshot_id, json::Omit::kEmpty});
void to_json(Json& j, const WorkspaceChangeView& v) {
  json::Encode(j, v, kWorkspaceChangeViewFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceChangeView, kWorkspaceChangeViewFields, "WorkspaceChangeView");

constexpr auto kWorkspaceChangesViewFields = json::Fields(
    json::Field{"files", &WorkspaceChangesView::files},
    json::Field{"gitAvailable", &WorkspaceChangesView::git_available},
    json::Field{"gitState", &WorkspaceChangesView::git_state, json::Omit::kEmpty},
    json::Field{"gitErr", &WorkspaceChangesView::git_err, json::Omit::kEmpty},
    json::Field{"gitBranch", &WorkspaceChangesView::git_branch, json::Omit::kEmpty},
    json::Field{"partial", &WorkspaceChangesView::partial},
    json::Field{"partialReason", &WorkspaceChangesView::partial_reason, json::Omit::kEmpty},
    json::Field{"omittedCount", &WorkspaceChangesView::omitted_count, json::Omit::kZero},
    json::Field{"omittedGroups", &WorkspaceChangesView::omitted_groups},
    json::Field{"stale", &WorkspaceChangesView::stale},
    json::Field{"staleReason", &WorkspaceChangesView::stale_reason, json::Omit::kEmpty});
void to_json(Json& j, const WorkspaceChangesView& v) {
  json::Encode(j, v, kWorkspaceChangesViewFields);
}
KESTRUNE_WIRE_RECORD(WorkspaceChangesView, kWorkspaceChangesViewFields, "WorkspaceChangesView");

namespace {

constexpr size_t kWorkspaceGB18030Piece = 32768;

// UTF-16 code units of text as 2 or 4 bytes each, an invalid byte as one unit.
WorkspaceEncodedSize WorkspaceUTF16SizeWithin(std::string_view text, int64_t mark, int64_t limit) {
  int64_t size = mark;
  if (size > limit) return {size, true, false};
  size_t pos = 0;
  while (pos < text.size()) {
    strings::DecodedRune r = strings::DecodeRune(text, pos);
    // At least one byte is consumed each round; a decoded size of 0 would otherwise loop forever.
    pos += std::max<size_t>(r.size, 1);
    // Code points above 0xFFFF need a surrogate pair. With a 2-byte mark, one ASCII letter and one
    // such character come to 2 + 2 + 4 = 8 bytes.
    size += r.rune > 0xFFFF ? 4 : 2;
    // Counting stops here, so a size returned as not within the limit is a partial count just past
    // it, not the text's full length.
    if (size > limit) return {size, true, false};
  }
  return {size, true, true};
}

// Owns one iconv descriptor for the length of a count. iconv_open reports failure as -1 cast to
// iconv_t, which ok() tests for and the destructor must not close. Copying is deleted because two
// owners would close the descriptor twice.
class WorkspaceGB18030Encoder {
 public:
  WorkspaceGB18030Encoder() : cd_(::iconv_open("GB18030", "UTF-8")) {}
  ~WorkspaceGB18030Encoder() {
    if (ok()) ::iconv_close(cd_);
  }
  WorkspaceGB18030Encoder(const WorkspaceGB18030Encoder&) = delete;
  WorkspaceGB18030Encoder& operator=(const WorkspaceGB18030Encoder&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t cd() const { return cd_; }

 private:
  iconv_t cd_;
};

// The GB18030 output length, converted piece by piece and stopped once it passes
// limit; nullopt when the encoder refuses the text.
std::optional<int64_t> WorkspaceGB18030SizeWithin(std::string_view text, int64_t limit) {
  WorkspaceGB18030Encoder enc;
  if (!enc.ok()) return std::nullopt;
  // Room for the worst case: a piece has at most 32768 characters and GB18030 uses at most 4 bytes
  // for each, so 131072 bytes plus 16 spare. A conversion therefore does not stop for lack of
  // space.
  std::string out(kWorkspaceGB18030Piece * 4 + 16, '\0');
  int64_t size = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t take = std::min(kWorkspaceGB18030Piece, text.size() - pos);
    char* in = const_cast<char*>(text.data() + pos);
    size_t in_left = take;
    char* o = out.data();
    size_t out_left = out.size();
    size_t r = ::iconv(enc.cd(), &in, &in_left, &o, &out_left);
    size_t used = take - in_left;
    if (r == static_cast<size_t>(-1)) {
      // A sequence cut by the piece's end is finished by the next piece; anything
      // else is a text the encoder cannot take.
      if (errno != EINVAL || pos + take == text.size() || used == 0) return std::nullopt;
    }
    size += static_cast<int64_t>(out.size() - out_left);
    // Moves on by what was converted, not by what was offered: if a 3-byte character starts at the
    // last byte of a 32768-byte piece, used is 32767 and the next piece begins with that character
    // whole.
    pos += used;
    if (size > limit) return size;
  }
  char* o = out.data();
  size_t out_left = out.size();
  // A call without input makes iconv write out anything it still holds, which belongs to the
  // length.
  if (::iconv(enc.cd(), nullptr, nullptr, &o, &out_left) == static_cast<size_t>(-1)) return std::nullopt;
  return size + static_cast<int64_t>(out.size() - out_left);
}

// Puts files with more sources first, then orders by path without regard to case. The exact path
// breaks ties such as B.txt and b.txt, whose order std::sort, not being stable, would otherwise
// leave open.
bool WorkspaceChangeViewLess(const WorkspaceChangeView& a, const WorkspaceChangeView& b) {
  if (a.sources.size() != b.sources.size()) return a.sources.size() > b.sources.size();
  std::string la = strings::ToLower(a.path), lb = strings::ToLower(b.path);
  if (la != lb) return la < lb;
  return a.path < b.path;
}

}  // namespace

WorkspaceEncodedSize WorkspaceEncodedTextSizeWithin(std::string_view text, int kind, int64_t limit) {
  using Kind = fileutil::encoding::Kind;
  if (limit < 0) return {0, true, false};
  const auto len = static_cast<int64_t>(text.size());
  switch (static_cast<Kind>(kind)) {
    case Kind::kUTF8BOM:
      return {len + 3, true, len + 3 <= limit};
    case Kind::kUTF16LEBOM:
    case Kind::kUTF16BEBOM:
      return WorkspaceUTF16SizeWithin(text, 2, limit);
    case Kind::kUTF16LE:
    case Kind::kUTF16BE:
      return WorkspaceUTF16SizeWithin(text, 0, limit);
    case Kind::kGB18030: {
      auto size = WorkspaceGB18030SizeWithin(text, limit);
      // When the converter cannot be opened or refuses the text, the text's own byte length stands
      // in for the size.
      if (!size) return {len, true, len <= limit};
      return {*size, true, *size <= limit};
    }
    default:
      return {len, true, len <= limit};
  }
}

WorkspaceEncodedSize WorkspaceBeforeEncodedSizeWithin(int64_t limit, const provenance::FileState& state) {
  // No before text: size 0 and within the limit, so it takes no budget and does not hold the file
  // back. The middle value is false in this case alone.
  if (!state.earliest_before || !state.earliest_before->content) return {0, false, true};
  const std::string& content = *state.earliest_before->content;
  if (!state.earliest_before->encoding) {
    const auto len = static_cast<int64_t>(content.size());
    return {len, true, len <= limit};
  }
  return WorkspaceEncodedTextSizeWithin(content, *state.earliest_before->encoding, limit);
}

// Gives nullopt both when no before text was recorded and when it cannot be encoded; an empty
// before text is a value, not nullopt.
std::optional<std::string> WorkspaceBeforeBytes(const provenance::FileState& state) {
  if (!state.earliest_before || !state.earliest_before->content) return std::nullopt;
  const std::string& content = *state.earliest_before->content;
  if (!state.earliest_before->encoding) return content;
  auto bytes = fileutil::encoding::Encode(content, static_cast<fileutil::encoding::Kind>(*state.earliest_before->encoding));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool WorkspaceChangeBytesFitBudget(int64_t used, int64_t current, int64_t before, int64_t aggregate) {
  if (used < 0 || before < 0 || aggregate < 0 || current < 0) return false;
  // Tests by subtraction, as used + current + before could overflow. Each check keeps the next
  // difference from going negative. With aggregate 100, before 30 and current 50, used may be 20
  // but not 21.
  if (before > aggregate) return false;
  if (current > aggregate - before) return false;
  return used <= aggregate - current - before;
}

std::pair<std::string, int64_t> LatestWorkspaceChangeTurn(const std::vector<int64_t>& turns,
                                                          const checkpoint::JournalView& journal) {
  std::set<int64_t> wanted(turns.begin(), turns.end());
  int64_t best = 0;
  std::string prompt;
  for (const checkpoint::Checkpoint& cp : journal.turns) {
    if (!wanted.contains(cp.turn)) continue;
    int64_t t = cp.time.UnixMilli();
    // With >= the later journal entry wins when two turns share a millisecond. If no wanted turn
    // is found, the result stays an empty prompt and 0.
    if (t >= best) {
      best = t;
      prompt = cp.prompt;
    }
  }
  return {prompt, best};
}

std::vector<WorkspaceChangeView> WorkspaceChangeViews(const WorkspaceChangeViewsInput& in) {
  const int64_t file_limit = in.file_limit > 0 ? in.file_limit : kWorkspaceChangeViewFileLimit;
  const int64_t aggregate = in.aggregate_limit > 0 ? in.aggregate_limit : kWorkspaceChangeViewAggregateLimit;
  static const checkpoint::JournalView kNoJournal;
  const checkpoint::JournalView& journal = in.binding ? in.binding->Journal : kNoJournal;
  int64_t used = 0;
  std::vector<WorkspaceChangeView> views;
  for (const provenance::FileState& state : in.states) {
    // Disallowed paths get no view at all, not even a file-level one.
    if (!WorkspaceChangePathAllowed(state.path)) continue;
    WorkspaceChangeView v;
    v.path = state.path;
    v.attribution_reason = state.attribution_reason;
    v.current_fingerprint = state.current;
    v.turns = state.turns;
    v.provenance = state.sources;
    v.sources = state.sources;
    if (state.git) {
      v.git_status = state.git->status;
      v.old_path = state.git->old_path;
    }
    std::tie(v.latest_prompt, v.latest_time) = LatestWorkspaceChangeTurn(state.turns, journal);
    std::string_view current;
    if (in.contents) {
      if (auto it = in.contents->find(state.path); it != in.contents->end()) current = it->second;
    }
    std::string reason;
    if (in.reasons) {
      if (auto it = in.reasons->find(state.path); it != in.reasons->end()) reason = it->second;
    }
    const auto current_len = static_cast<int64_t>(current.size());
    // Measured against the file limit so that the count can stop early. A partial count gets no
    // further than the size branch, so the budget test is not fed one.
    WorkspaceEncodedSize before_size = WorkspaceBeforeEncodedSizeWithin(file_limit, state);
    // The first cause that applies is the one shown: a reason from the caller, then the state's
    // own, then the file limit, then the budget.
    if (!reason.empty()) {
      v.file_level = true;
      v.hunk_unavailable_reason = reason;
    } else if (!state.hunk_eligible) {
      v.file_level = true;
      v.hunk_unavailable_reason = state.hunk_unavailable_reason;
    } else if (current_len > file_limit || !before_size.within) {
      v.file_level = true;
      v.hunk_unavailable_reason = "file-size-limit-exceeded";
    } else if (!WorkspaceChangeBytesFitBudget(used, current_len, before_size.size, aggregate)) {
      v.file_level = true;
      // used stays as it was, so a smaller file later in the input may still fit.
      v.hunk_unavailable_reason = "aggregate-byte-limit-exceeded";
    } else {
      // Called before the text is read, and only for files that passed the limits, so refused
      // files are not reported.
      if (state.earliest_before && state.earliest_before->content && in.before_read) in.before_read(state.path);
      std::optional<std::string> before = WorkspaceBeforeBytes(state);
      provenance::SnapshotScope scope{in.root_token, journal.session_id, in.binding ? in.binding->ControllerEpoch : 0,
                                      journal.generation};
      provenance::HunkResult result =
          provenance::BuildHunks(scope, before ? std::optional<std::string_view>(*before) : std::nullopt, state, current);
      v.file_level = result.file_level;
      v.hunk_unavailable_reason = result.reason;
      v.snapshot_id = result.snapshot_id;
      // Hunks are copied into the view and the snapshot first, since result may be moved away
      // below.
      for (const provenance::Hunk& h : result.hunks) {
        v.hunks.push_back({h.id, h.before.start, h.before.count, h.after.start, h.after.count, h.header, h.lines,
                           h.snapshot_id});
        if (in.snapshot) in.snapshot->hunks[h.id] = h;
      }
      // Files without hunks on offer add no file entry to the snapshot and cost no budget.
      if (!result.file_level && !result.hunks.empty()) {
        const int64_t before_len = before_size.size;
        if (in.snapshot) {
          WorkspaceChangeSnapshotFile file;
          file.path = state.path;
          file.before = before.value_or("");
          file.current = std::string(current);
          // The before text is kept once, as bytes: the state keeps only the kind
          // and mode of its earliest before-state, which the reject authority
          // fills again from these bytes.
          file.state = state;
          file.state.earliest_before->content.reset();
          file.state.earliest_before->bytes.reset();
          file.hunk_result = std::move(result);
          in.snapshot->files[state.path] = std::move(file);
        }
        // Charged with or without a snapshot, so both kinds of call admit the same files. A
        // current text of 40 bytes and an encoded before text of 30 add 70.
        used += current_len + before_len;
      }
    }
    views.push_back(std::move(v));
  }
  std::sort(views.begin(), views.end(), WorkspaceChangeViewLess);
  return views;
}

}  // namespace kestrune::desktop
