/*
 * Runs the change views over states and file contents held in memory, so neither a repository nor
 * a disk is needed. A test builds provenance states, puts the current text of each path beside
 * them, and passes both with a journal binding to the view builder. It then checks the returned
 * views and the snapshot the builder filled. The snapshot belongs to the fixture and outlives a
 * run, so a test that runs twice empties its files in between. The last test measures encoded
 * sizes against what iconv really produces.
 */
#include "desktop/workspace/workspace_change_views.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include "base/json.h"
#include "provenance/test_fixtures.h"

namespace kestrune::desktop {
namespace {

using provenance::testing::Fp;
using provenance::testing::TextSnap;

// Only the fingerprint of current goes into the state, not its text; a test that wants hunks must
// put the same text in contents under the same path.
provenance::FileState ViewState(const std::string& path, const std::string& before, const std::string& current,
                                std::vector<std::string> sources = {"agent"}) {
  provenance::FileState s;
  s.path = path;
  s.sources = std::move(sources);
  s.turns = {1};
  s.current = Fp(current);
  s.hunk_eligible = true;
  s.earliest_before = TextSnap(path, before);
  return s;
}

// n bytes of lines of 64 bytes, the line at `changed` (if any) different.
std::string ViewLines(size_t n, int changed = -1) {
  std::string out;
  out.reserve(n);
  for (int i = 0; out.size() < n; ++i) {
    // 63 characters and the newline make 64 bytes; the default changed of -1 matches no index, so
    // that text is the unmodified one.
    std::string line(63, i == changed ? 'y' : 'x');
    out += line + "\n";
  }
  // The loop adds whole lines and may overshoot. For n = 20000 it builds 313 lines, 20032 bytes,
  // and the cut leaves a last half line without a newline.
  out.resize(n);
  return out;
}

// Owns what the input only points to, so it must stay alive during the call and while the snapshot
// is examined.
struct ViewsRun {
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> reasons;
  WorkspaceChangeSnapshot snapshot;
  control::CheckpointProvenanceSnapshot binding = [] {
    control::CheckpointProvenanceSnapshot b;
    b.Journal.session_id = "session-1";
    b.Current = true;
    return b;
  }();
  // Leaves both limits at 0, which selects the defaults of 4,194,304 bytes a file and 33,554,432
  // in total.
  std::vector<WorkspaceChangeView> Run(std::vector<provenance::FileState> states) {
    WorkspaceChangeViewsInput in;
    in.root_token = "root-0123456789abcdef0123456789abcdef";
    in.states = std::move(states);
    in.contents = &contents;
    in.reasons = &reasons;
    in.snapshot = &snapshot;
    in.binding = &binding;
    return WorkspaceChangeViews(in);
  }
  // The result refers into views, so it is valid only as long as that vector is left alone.
  const WorkspaceChangeView& View(const std::vector<WorkspaceChangeView>& views, const std::string& path) {
    for (const auto& v : views)
      if (v.path == path) return v;
    // A missing path records a failure but doesn't end the test, so the caller still needs a view
    // that outlives this call.
    static WorkspaceChangeView none;
    ADD_FAILURE() << "no view of " << path;
    return none;
  }
};

TEST(WorkspaceChangeViews, FileSizeLimits) {
  ViewsRun r;
  // One byte over the file limit, on the current side.
  r.contents["big.txt"] = std::string(4194305, 'a');
  // The text alone is under the limit, but encoding 1 adds a mark of three bytes: 4,194,302 + 3 =
  // 4,194,305, one too many.
  auto bom = ViewState("bom.txt", std::string(4194302, 'b'), "small\n");
  bom.earliest_before->encoding = 1;
  r.contents["bom.txt"] = "small\n";
  auto fits = ViewState("fits.txt", std::string(4194301, 'b'), "small\n");
  fits.earliest_before->encoding = 1;  // 4,194,304 bytes with its mark
  r.contents["fits.txt"] = "small\n";
  auto views = r.Run({ViewState("big.txt", "a\n", r.contents["big.txt"]), bom, fits});
  EXPECT_EQ(r.View(views, "big.txt").hunk_unavailable_reason, "file-size-limit-exceeded");
  EXPECT_TRUE(r.View(views, "big.txt").file_level);
  EXPECT_EQ(r.View(views, "bom.txt").hunk_unavailable_reason, "file-size-limit-exceeded");
  // Rules out the size reason only; whether this pair gets hunks is not the point here.
  EXPECT_NE(r.View(views, "fits.txt").hunk_unavailable_reason, "file-size-limit-exceeded");
}

// Each file costs its before and current bytes, 2 × 2,097,152 = 4,194,304, so eight fill the
// 33,554,432 budget exactly and the ninth is refused. With equal source counts the path decides
// the order, which makes f8.txt the last.
TEST(WorkspaceChangeViews, TheAggregateBudget) {
  ViewsRun r;
  std::vector<provenance::FileState> states;
  for (int i = 0; i < 9; ++i) {
    std::string path = "f" + std::to_string(i) + ".txt";
    r.contents[path] = ViewLines(2097152, i);
    states.push_back(ViewState(path, ViewLines(2097152), r.contents[path]));
  }
  auto views = r.Run(states);
  for (int i = 0; i < 8; ++i) {
    const auto& v = r.View(views, "f" + std::to_string(i) + ".txt");
    EXPECT_FALSE(v.file_level) << i << " " << v.hunk_unavailable_reason;
    EXPECT_EQ(v.hunks.size(), 1u) << i;
  }
  EXPECT_EQ(r.View(views, "f8.txt").hunk_unavailable_reason, "aggregate-byte-limit-exceeded");
  EXPECT_EQ(r.snapshot.files.size(), 8u);

  // A refusal uses no budget: a smaller file after a refused larger one still fits.
  ViewsRun small;
  std::vector<provenance::FileState> two;
  for (auto [path, size] : {std::pair{"a-big.txt", 20000}, std::pair{"b-small.txt", 6000}}) {
    small.contents[path] = ViewLines(size, 1);
    two.push_back(ViewState(path, ViewLines(size), small.contents[path]));
  }
  // Filled by hand because Run has no way to set the limits; the same input serves both passes.
  WorkspaceChangeViewsInput in;
  in.states = two;
  in.contents = &small.contents;
  in.snapshot = &small.snapshot;
  in.binding = &small.binding;
  in.root_token = "root-0123456789abcdef0123456789abcdef";
  in.aggregate_limit = 30000;
  // The big file's 20000 bytes exceed this, while the small one needs 6000 + 6000 = 12000 of the
  // 30000 budget. Charging the refused file would leave too little.
  in.file_limit = 15000;
  auto got = WorkspaceChangeViews(in);
  EXPECT_EQ(small.View(got, "a-big.txt").hunk_unavailable_reason, "file-size-limit-exceeded");
  EXPECT_EQ(small.View(got, "b-small.txt").hunks.size(), 1u) << small.View(got, "b-small.txt").hunk_unavailable_reason;
  // And a refusal for the aggregate as well.
  in.file_limit = 0;
  // With the default file limit back, the big file fails on 20000 + 20000 = 40000 instead, and the
  // small one must still find the budget unused.
  in.aggregate_limit = 30000;
  // Makes the count at the end speak for the second pass alone.
  small.snapshot.files.clear();
  got = WorkspaceChangeViews(in);
  EXPECT_EQ(small.View(got, "a-big.txt").hunk_unavailable_reason, "aggregate-byte-limit-exceeded");
  EXPECT_EQ(small.View(got, "b-small.txt").hunks.size(), 1u) << small.View(got, "b-small.txt").hunk_unavailable_reason;
  EXPECT_EQ(small.snapshot.files.size(), 1u);
}

// The states go in out of order. Two sources put a.txt and B.txt before c.txt, and lower-casing
// puts a.txt before B.txt, where plain byte order would do the reverse.
TEST(WorkspaceChangeViews, OrderTurnsAndFields) {
  ViewsRun r;
  r.binding.Journal.turns.push_back(provenance::testing::Turn(1, {}, {}));
  r.binding.Journal.turns[0].time = Time::UnixMilli(1000);
  r.binding.Journal.turns[0].prompt = "first";
  // Same turn number and same time as the entry before, so only the position in the journal can
  // decide.
  r.binding.Journal.turns.push_back(provenance::testing::Turn(1, {}, {}));
  r.binding.Journal.turns[1].time = Time::UnixMilli(1000);
  r.binding.Journal.turns[1].prompt = "later wins a tie";
  auto single = ViewState("c.txt", "c\n", "C\n");
  auto no_turns = ViewState("B.txt", "b\n", "B\n", {"agent", "external"});
  no_turns.turns.clear();
  no_turns.git = provenance::GitState{"R", "old/B.txt"};
  auto two = ViewState("a.txt", "a\n", "A\n", {"agent", "git"});
  r.contents = {{"a.txt", "A\n"}, {"B.txt", "B\n"}, {"c.txt", "C\n"}};
  // Four states go in and three views come out: the one under .grok is not listable.
  auto views = r.Run({single, no_turns, two, ViewState(".grok/config", "x", "y")});
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].path, "a.txt");
  EXPECT_EQ(views[1].path, "B.txt");
  EXPECT_EQ(views[2].path, "c.txt");
  Json b = Json(views[1]);
  EXPECT_TRUE(b["turns"].is_null());
  EXPECT_FALSE(b.contains("latestPrompt"));
  EXPECT_FALSE(b.contains("latestTime"));
  EXPECT_EQ(b["sources"], Json::array({"agent", "external"}));
  EXPECT_EQ(b["provenance"], b["sources"]);
  EXPECT_EQ(b["gitStatus"], "R");
  EXPECT_EQ(b["oldPath"], "old/B.txt");
  EXPECT_EQ(views[0].latest_prompt, "later wins a tie");
  EXPECT_EQ(views[0].latest_time, 1000);
}

TEST(WorkspaceChangeViews, FileLevelResultsAndTheSnapshot) {
  ViewsRun r;
  // The length is given because the text holds a zero byte, at which the literal would otherwise
  // end.
  r.contents["bin.dat"] = std::string("a\0b", 3);
  r.contents["read.txt"] = "R\n";
  // The content is present too, so this shows that a recorded read reason outranks it.
  r.reasons["read.txt"] = "symlink-candidate";
  r.contents["ok.txt"] = "one\nTWO\n";
  // Has no entry in contents either, yet the state's own reason must be the one reported.
  auto ineligible = ViewState("nope.txt", "n\n", "N\n");
  ineligible.hunk_eligible = false;
  ineligible.hunk_unavailable_reason = "untrusted-writer";
  auto views = r.Run({ViewState("bin.dat", "ab", r.contents["bin.dat"]), ViewState("read.txt", "r\n", "R\n"),
                      ViewState("ok.txt", "one\ntwo\n", "one\nTWO\n"), ineligible});
  const auto& bin = r.View(views, "bin.dat");
  EXPECT_TRUE(bin.file_level);
  EXPECT_EQ(bin.hunk_unavailable_reason, "binary");
  EXPECT_EQ(r.View(views, "read.txt").hunk_unavailable_reason, "symlink-candidate");
  EXPECT_EQ(r.View(views, "read.txt").current_fingerprint, Fp("R\n"));
  EXPECT_EQ(r.View(views, "nope.txt").hunk_unavailable_reason, "untrusted-writer");
  ASSERT_EQ(r.snapshot.files.size(), 1u);
  const WorkspaceChangeSnapshotFile& filed = r.snapshot.files.at("ok.txt");
  EXPECT_EQ(filed.before, "one\ntwo\n");
  EXPECT_EQ(filed.current, "one\nTWO\n");
  ASSERT_TRUE(filed.state.earliest_before);
  EXPECT_FALSE(filed.state.earliest_before->content);  // kept once, as the before bytes
  ASSERT_EQ(filed.hunk_result.hunks.size(), 1u);
  EXPECT_EQ(r.snapshot.hunks.size(), 1u);

  // The view's lines are its own.
  WorkspaceChangeView ok = r.View(views, "ok.txt");
  // A copy taken before the view is altered and the vector cleared, to show that neither reaches
  // the snapshot's file or its hunk index.
  const auto lines = filed.hunk_result.hunks[0].lines;
  ok.hunks[0].lines.push_back("+forged");
  views.clear();
  EXPECT_EQ(r.snapshot.files.at("ok.txt").hunk_result.hunks[0].lines, lines);
  EXPECT_EQ(r.snapshot.hunks.begin()->second.lines, lines);
}

std::string FullIconv(const std::string& text, const char* to) {
  iconv_t cd = ::iconv_open(to, "UTF-8");
  // Four bytes for each input byte is more than these encodings need, so the conversion can't run
  // out of room.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size(), out_left = out.size();
  char* o = out.data();
  size_t r = ::iconv(cd, &in, &in_left, &o, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "<failed>";
  out.resize(out.size() - out_left);
  return out;
}

TEST(WorkspaceChangeViews, EncodedSizesMatchIconv) {
  const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  std::string long_han;
  // 60,000 bytes in all. As 32,768 is not a multiple of 3, a cut there falls inside a character.
  for (int i = 0; i < 20000; ++i) long_han += "\xE4\xB8\xAD";  // crosses the 32 KiB pieces
  struct Case {
    const char* name;
    std::string text;
    int kind;
    const char* iconv_to;
    // Bytes of the byte order mark, added by hand because iconv writes none for the names that fix
    // the byte order.
    int64_t mark;
  } cases[] = {
      {"utf-16le with mark", mixed, 2, "UTF-16LE", 2},
      {"utf-16be with mark", mixed, 3, "UTF-16BE", 2},
      {"utf-16le", mixed, 6, "UTF-16LE", 0},
      {"utf-16be", long_han, 7, "UTF-16BE", 0},
      {"gb18030", mixed, 4, "GB18030", 0},
      {"gb18030 long", long_han, 4, "GB18030", 0},
  };
  for (const auto& c : cases) {
    // For the mixed text in UTF-16 this is 2 + 2 + 2 + 4 + 2 = 12, or 14 with the mark.
    const int64_t full = static_cast<int64_t>(FullIconv(c.text, c.iconv_to).size()) + c.mark;
    auto within = WorkspaceEncodedTextSizeWithin(c.text, c.kind, full);
    EXPECT_EQ(within.size, full) << c.name;
    EXPECT_TRUE(within.within) << c.name;
    auto over = WorkspaceEncodedTextSizeWithin(c.text, c.kind, full - 1);
    EXPECT_FALSE(over.within) << c.name;
    // Only a lower bound, since measuring may stop before the end once the limit is passed.
    EXPECT_GT(over.size, full - 1) << c.name;
    auto early = WorkspaceEncodedTextSizeWithin(c.text, c.kind, 4);
    EXPECT_FALSE(early.within) << c.name;
    // A shorter text fits in one piece and may be measured whole before the limit is noticed.
    if (c.text.size() > 32768) {
      EXPECT_LT(early.size, full) << c.name << ": stops early";
    }
  }
  EXPECT_EQ(WorkspaceEncodedTextSizeWithin("abc", 1, 6).size, 6);
  EXPECT_TRUE(WorkspaceEncodedTextSizeWithin("abc", 1, 6).within);
  EXPECT_FALSE(WorkspaceEncodedTextSizeWithin("abc", 0, -1).within);
  // The mark, the letter and the invalid byte take two bytes each.
  EXPECT_EQ(WorkspaceEncodedTextSizeWithin("a\xFF", 2, 100).size, 6);  // an invalid byte is one unit
  auto refused = WorkspaceEncodedTextSizeWithin("a\xFF", 4, 100);      // GB18030 cannot take it
  // Where the conversion is refused, the size is that of the text as it stands, two bytes.
  EXPECT_EQ(refused.size, 2);
  EXPECT_TRUE(refused.within);
  EXPECT_TRUE(WorkspaceChangeBytesFitBudget(0, 5, 5, 10));
  EXPECT_FALSE(WorkspaceChangeBytesFitBudget(1, 5, 5, 10));
  // Adding these directly would overflow.
  EXPECT_FALSE(WorkspaceChangeBytesFitBudget(INT64_MAX, INT64_MAX, 1, 10));
  // A negative amount is refused even though the sum would fit.
  EXPECT_FALSE(WorkspaceChangeBytesFitBudget(-1, 0, 0, 10));
}

}  // namespace
}  // namespace kestrune::desktop
