// The prompt history's parts over real transcript files: timestamps, requests,
// cursors (hostile ones included), the scan of one file and the pages of a tape.
#include "desktop/sessions/prompt_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/hash.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "provider/message.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// The size of a number decides its unit: 10 digits are read as seconds, 13 as milliseconds, 16 as
// microseconds and 19 as nanoseconds, whether bare or quoted. Finer digits are cut off, not
// rounded, so 1767225600123.9 stays at 123 ms and the largest uint64, read as nanoseconds, gives
// 18446744073709. A value with nine digits or fewer, a negative one, or one far out of range is no
// time at all.
TEST(PromptHistoryTimestamps, OneInstantInEveryUnitAndForm) {
  const int64_t ms = 1767225600123;  // 2026-01-01T00:00:00.123Z
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"1767225600", 1767225600000},
      {"1767225600123", ms},
      {"1767225600123456", ms},
      {"1767225600123456789", ms},
      {"\"1767225600\"", 1767225600000},
      {"\" 1767225600123 \"", ms},
      {"\"1767225600123456\"", ms},
      {"\"1767225600123456789\"", ms},
      {"1767225600.123", ms},
      {"\"1767225600.123\"", ms},
      {"1767225600123.9", ms},
      {"\"2026-01-01T08:00:00.123456789+08:00\"", ms},
      {"\"2026-01-01T00:00:00.123Z\"", ms},
      {"\"2026-01-01T00:00:00Z\"", 1767225600000},
      {"null", std::nullopt},
      {"0", std::nullopt},
      {"\"0\"", std::nullopt},
      {"-1767225600", std::nullopt},
      {"\"-1767225600\"", std::nullopt},
      {"999999999", std::nullopt},
      {"\"999999999\"", std::nullopt},
      {"0.5", std::nullopt},
      {"1e300", std::nullopt},
      {"\"1e300\"", std::nullopt},
      {"18446744073709551615", 18446744073709},
      {"\"\"", std::nullopt},
      {"\"yesterday\"", std::nullopt},
      {"\"2026-01-01 00:00:00\"", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[1767225600]", std::nullopt},
  };
  // Each raw text is parsed as JSON first, so the quoted forms reach the function as strings and
  // the bare ones as numbers.
  for (const Case& c : cases) EXPECT_EQ(ParseJSONTimestampMillis(Json::parse(c.raw)), c.want) << c.raw;
}

// Text that parses as a JSON object is a request; blank text is a request with the defaults.
// Anything else, even broken JSON or an array, is taken whole as a legacy nonce with the space
// around it trimmed. Only the legacy form can get the answer without entries from Scan, so the
// flag matters as much as the nonce.
TEST(PromptHistoryRequests, TheJSONFormTheLegacyNonceAndTheLimits) {
  struct Case {
    std::string arg;
    bool legacy;
    std::string nonce, cursor;
    // A missing, zero, negative or non-numeric limit becomes 50, and one that is too large is cut
    // to 200, even at the top of uint64.
    int64_t limit;
  } cases[] = {
      {"", false, "", "", 50},
      {"   ", false, "", "", 50},
      {"{}", false, "", "", 50},
      {R"( {"limit":500} )", false, "", "", 200},
      {R"({"limit":18446744073709551615})", false, "", "", 200},
      {R"({"limit":0})", false, "", "", 50},
      {R"({"limit":-3})", false, "", "", 50},
      {R"({"limit":7,"cursor":"abc","nonce":"n1"})", false, "n1", "abc", 7},
      {R"({"limit":"9"})", false, "", "", 50},
      {" 12345 ", true, "12345", "", 50},
      {"{broken", true, "{broken", "", 50},
      {"[1,2]", true, "[1,2]", "", 50},
  };
  for (const Case& c : cases) {
    PromptHistoryRequest r = ParsePromptHistoryRequest(c.arg);
    EXPECT_EQ(r.legacy, c.legacy) << c.arg;
    EXPECT_EQ(r.nonce, c.nonce) << c.arg;
    EXPECT_EQ(r.cursor, c.cursor) << c.arg;
    EXPECT_EQ(r.limit, c.limit) << c.arg;
  }
}

// Builds sessions through the real store, so the tests meet the same transcripts and sidecars that
// the listing and the scan read. The activity time orders the sessions on a tape, while the prompt
// times order the entries within one file.
class PromptHistoryFilesTest : public testing::PrivateRootsTest {
 protected:
  std::string Dir() const { return config::SessionDir(); }
  // dir/name holding user prompts (and an assistant reply after each), active at ms.
  std::string Stored(const std::string& name, const std::vector<std::string>& prompts, int64_t active_ms) {
    fs::create_directories(Dir());
    const std::string path = Dir() + "/" + name;
    auto s = agent::NewSession("sys");
    // Each prompt is stamped one millisecond after the one before it, the first at 1767225600001,
    // so newest first is the reverse of the order given: a0, a1, a2 come back as a2, a1, a0.
    int64_t at = 1767225600000;
    for (const auto& p : prompts) {
      provider::Message m;
      m.role = "user";
      m.content = p;
      m.created_at = ++at;
      s->Add(m);
      // The reply shares the file with the prompts, so a scan that took every message would show
      // "ok" among the expected texts.
      provider::Message r;
      r.role = "assistant";
      r.content = "ok";
      s->Add(r);
    }
    EXPECT_FALSE(agent::Save(*s, path));
    // The sidecar is stamped after the save, so the order of sessions rests on active_ms and not
    // on how fast the test wrote its files.
    EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(
        path, [&](agent::BranchMeta& m) { m.updated_at = Time::UnixMilli(active_ms); }));
    return path;
  }
  static std::vector<std::string> Prompts(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
  // The entries are optional and must be present here. ReadOlder sets them even for an empty page;
  // the unchanged answer of PromptHistory::Scan leaves them out.
  static std::vector<std::string> Texts(const PromptHistoryResult& r) {
    std::vector<std::string> out;
    for (const auto& e : *r.entries) out.push_back(e.text);
    return out;
  }
};

// Four of these lines become prompts. The blank one, the host's own continuation text and the
// assistant's reply are passed over without using up a turn number, so the turns run from 0 to 3
// with no gap.
TEST_F(PromptHistoryFilesTest, AFileIsScannedToItsFirstDamagedValueWithoutBlankOrHostPrompts) {
  fs::create_directories(Dir());
  const std::string path = Dir() + "/damaged.jsonl";
  // The object that starts with "cut here" is never closed, so the well-formed line after it must
  // not be listed either: what follows damage is not trusted to be a record of its own.
  Write(path,
        R"({"role":"system","content":"sys"})" "\n"
        R"({"role":"user","content":"  first  ","createdAt":1767225600001})" "\n"
        R"({"role":"user","content":"   "})" "\n"
        R"({"role":"user","content":"Continue pursuing the active goal."})" "\n"
        R"({"kind":"user.message","text":"from an event","time":"2026-01-01T00:00:00.002Z"})" "\n"
        R"({"type":"user.message","text":"typed event","createdAt":0,"updated_at":1767225600003})" "\n"
        R"({"role":"assistant","content":"not a prompt"})" "\n"
        R"({"role":"\u0075ser","content":"escaped role","createdAt":1767225600004})" "\n"
        R"(["not an object"])" "\n"
        R"({"role":"user","content":"cut here",)" "\n"
        R"({"role":"user","content":"after the damage"})" "\n");
  auto entries = ScanPromptHistoryFile(path, nullptr);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : *entries) got.push_back({e.text, e.turn});
  // The order is by time, newest first, while the turn still counts from the start of the file.
  // The text is trimmed, so "  first  " is compared as "first".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"escaped role", 3}, {"typed event", 2}, {"from an event", 1}, {"first", 0}}));
  // A createdAt of 0 is no time, so the scan goes on to updated_at for this entry.
  EXPECT_EQ((*entries)[1].at, 1767225600003);
  EXPECT_EQ((*entries)[0].session_path, path);
  // A missing file is an error, unlike a damaged one, which still gives the prompts before the
  // damage.
  EXPECT_FALSE(ScanPromptHistoryFile(Dir() + "/missing.jsonl", nullptr));
}

// Each record's members are read as a parsed record holds them: the last of a
// repeated key, only the record's own (not a nested object's), escaped keys by what
// they spell, a text or time of the wrong kind as none. A record the parser refuses
// (a number beyond a double) ends the file's scan like any damaged value.
TEST_F(PromptHistoryFilesTest, ARecordsMembersReadAsTheParsedRecordHoldsThem) {
  fs::create_directories(Dir());
  const std::string path = Dir() + "/members.jsonl";
  // The cases go into one file in this order, so position matters: the record with 1e400 ends the
  // scan, and the valid record after it is expected to be absent. A new case that should be listed
  // has to go before that one. The tiny 1e-400 is accepted, as a number too small for a double
  // does not count as refused.
  struct Case {
    std::string line;
    // A wanted time must differ from those of the other cases, or the sort below leaves the order
    // of the two open.
    std::optional<std::pair<std::string, int64_t>> want;  // the prompt and its time, if listed
  } cases[] = {
      {R"({"role":"assistant","role":"user","content":"repeated role","createdAt":1767225600001})",
       {{"repeated role", 1767225600001}}},
      {R"({"role":"user","content":"first","content":"last text wins","createdAt":1767225600002})",
       {{"last text wins", 1767225600002}}},
      {R"({"role":"user","content":["a block"],"createdAt":1767225600003})", std::nullopt},
      {R"({"role":"user","content":"a list","content":null,"createdAt":1767225600003})", std::nullopt},
      {R"({"role":"assistant","content":"x","meta":{"role":"user","content":"nested"}})", std::nullopt},
      {R"({"role":"user","meta":{"content":"nested","createdAt":1},"content":"outer","createdAt":1767225600004})",
       {{"outer", 1767225600004}}},
      {R"({"role":"user","content":"escaped key","createdAt":1767225600005})",
       {{"escaped key", 1767225600005}}},
      {R"({"role":"user","content":"null time","time":null,"createdAt":1767225600006})",
       {{"null time", 1767225600006}}},
      {R"({"role":"user","content":"listed time","time":[1767225600000],"timestamp":{"s":1},"createdAt":1767225600007})",
       {{"listed time", 1767225600007}}},
      {R"({"role":"user","content":"repeated time","createdAt":1767225600000,"createdAt":1767225600008})",
       {{"repeated time", 1767225600008}}},
      {R"({"role":"user","content":"time as text","updated_at":" 1767225600009 "})",
       {{"time as text", 1767225600009}}},
      {R"({"role":"user","content":"beyond uint64","time":18446744073709551616})",
       {{"beyond uint64", 18446744073709}}},
      {R"({"role":"user","content":"tiny number","tiny":1e-400,"createdAt":1767225600010})",
       {{"tiny number", 1767225600010}}},
      {R"({"kind":" user.message ","text":" event text ","role":"user","content":"not this","createdAt":1767225600011})",
       {{"event text", 1767225600011}}},
      {R"({"kind":"","type":"user.message","text":"typed","createdAt":1767225600012})", {{"typed", 1767225600012}}},
      {R"({"kind":"note","role":"user","content":"kind of another event","createdAt":1767225600013})",
       {{"kind of another event", 1767225600013}}},
      {"{\"role\":\"user\",\"content\":\"bad \xff byte\",\"createdAt\":1767225600014}",
       {{"bad \xEF\xBF\xBD byte", 1767225600014}}},
      {R"("user")", std::nullopt},
      {R"({"role":"user","content":"beyond a double","n":1e400,"createdAt":1767225600015})", std::nullopt},
      {R"({"role":"user","content":"after the refused record","createdAt":1767225600016})", std::nullopt},
  };
  std::string text;
  std::vector<std::pair<std::string, int64_t>> want;
  for (const Case& c : cases) {
    text += c.line + "\n";
    if (c.want) want.push_back(*c.want);
  }
  // The scan returns newest first, so the expected list is sorted the same way. The case beyond
  // uint64 comes out on top, because 18446744073709 is later than all the times around
  // 1767225600000.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Write(path, text);
  auto entries = ScanPromptHistoryFile(path, nullptr);
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::pair<std::string, int64_t>> got;
  // The time is compared along with the text, which shows which of several time members was used:
  // a null, a list or an object under "time" is skipped in favour of createdAt.
  for (const auto& e : *entries) got.push_back({e.text, e.at});
  EXPECT_EQ(got, want);
}

// Covers both ways of having no time: the first prompt carries 5, which is too small to be a
// timestamp, and the second has no time member.
TEST_F(PromptHistoryFilesTest, APromptWithoutATimeTakesTheSessionsLastActivity) {
  fs::create_directories(Dir());
  const std::string path = Dir() + "/untimed.jsonl";
  Write(path, R"({"role":"user","content":"one","createdAt":5})" "\n" R"({"role":"user","content":"two"})" "\n");
  // The fallback comes from the sidecar, so it has to be written before the scan.
  ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(
      path, [](agent::BranchMeta& m) { m.updated_at = Time::UnixMilli(1767225600999); }));
  auto entries = ScanPromptHistoryFile(path, nullptr);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // Equal times: the later prompt of the file first.
  EXPECT_EQ((*entries)[0].text, "two");
  // Both entries get the sidecar's 1767225600999, so time alone cannot order them.
  EXPECT_EQ((*entries)[0].at, 1767225600999);
  EXPECT_EQ((*entries)[1].at, 1767225600999);
}

TEST_F(PromptHistoryFilesTest, ConsecutivePagesNeitherRepeatNorSkip) {
  // 3 + 5 + 2 prompts; pages of 4 end inside the first file's successor and, once,
  // exactly at a file's end (3 + 5 = 8).
  Stored("a.jsonl", Prompts("a", 3), 1767225603000);
  Stored("b.jsonl", Prompts("b", 5), 1767225602000);
  Stored("empty.jsonl", {}, 1767225601500);
  Stored("c.jsonl", Prompts("c", 2), 1767225601000);
  // No order cache is passed, so the order comes straight from the store's listing by activity: a,
  // b, then c, whatever their names or the order of writing.
  auto tape = PromptHistoryTape::Build(Dir(), "", 42);
  ASSERT_TRUE(tape) << tape.error().Text();
  std::vector<std::string> all;
  std::string cursor;
  std::vector<std::vector<std::string>> pages;
  // Three pages are enough; the bound of four keeps a cursor that fails to advance from looping
  // forever.
  for (int i = 0; i < 4; ++i) {
    PromptHistoryResult page = tape->ReadOlder(cursor, 4);
    EXPECT_EQ(page.nonce, "42");
    ASSERT_TRUE(page.entries.has_value());
    pages.push_back(Texts(page));
    all.insert(all.end(), pages.back().begin(), pages.back().end());
    // The last page must carry an empty cursor as well, since an empty cursor sent back would
    // start again at the newest prompt.
    if (!page.has_older) {
      EXPECT_EQ(page.older_cursor, "");
      break;
    }
    cursor = page.older_cursor;
  }
  // The first page takes three prompts of a and one of b, so its cursor is session 1, offset 1.
  // The second takes the remaining four of b, and its cursor moves on to the next file. The third
  // is short because the files run out.
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{
                       {"a2", "a1", "a0", "b4"}, {"b3", "b2", "b1", "b0"}, {"c1", "c0"}}));
  std::set<std::string> unique(all.begin(), all.end());
  // The set drops repeats, so equal sizes mean that no prompt was returned twice across the pages.
  EXPECT_EQ(unique.size(), all.size());
}

// Whatever else ends in ".jsonl" in the directory counts as a session without
// prompts: a FIFO nobody writes to must not hang the scan under the history's lock,
// nor a link to an endless device feed it, nor a hidden session show.
TEST_F(PromptHistoryFilesTest, EntriesThatAreNoTranscriptGiveNoPromptsAndNeverHang) {
  Stored("real.jsonl", {"a real prompt"}, 1767225601000);
  const std::string hidden = Stored("hidden.jsonl", {"a prompt being removed"}, 1767225602000);
  // The mark leaves the transcript on disk, so the hidden session has to be kept out by the
  // listing and not by a missing file.
  ASSERT_FALSE(agent::MarkCleanupPending(hidden, "delete"));
  ASSERT_EQ(::mkfifo((Dir() + "/fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Dir() + "/zero.jsonl");
  fs::create_directories(Dir() + "/dir.jsonl");
  Write(Dir() + "/notes.txt", R"({"role":"user","content":"not a session"})" "\n");
  // Scanned directly, both must come back as errors. Opening a FIFO for reading normally waits for
  // a writer, and /dev/zero never reaches an end, so a scan that missed either would hang here
  // instead of failing.
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    auto scanned = ScanPromptHistoryFile(Dir() + "/" + name, nullptr);
    ASSERT_FALSE(scanned) << name;
    EXPECT_NE(scanned.error().Text().find("not a regular file"), std::string::npos) << scanned.error().Text();
  }
  // Naming the FIFO as the current session puts it at the front, so the first page has to get past
  // it before it reaches the real prompt.
  auto tape = PromptHistoryTape::Build(Dir(), Dir() + "/fifo.jsonl", 7);
  ASSERT_TRUE(tape) << tape.error().Text();
  std::vector<std::string> names;
  for (const auto& f : tape->files()) names.push_back(fs::path(f).filename().string());
  std::sort(names.begin(), names.end());
  // The FIFO and the device link stay on the tape as sessions without prompts. The directory, the
  // text file and the session being removed are not on it.
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.jsonl", "real.jsonl", "zero.jsonl"}));
  // The limit of 50 is far above the one prompt, so this page walks through all the files, and
  // nothing older remains.
  PromptHistoryResult page = tape->ReadOlder("", 50);
  EXPECT_EQ(Texts(page), (std::vector<std::string>{"a real prompt"}));
  EXPECT_FALSE(page.has_older);
}

TEST_F(PromptHistoryFilesTest, TheCurrentSessionComesFirst) {
  // Active eight seconds later than the current session, this one would lead if activity alone
  // decided.
  Stored("newer.jsonl", {"newer prompt"}, 1767225609000);
  const std::string current = Stored("older.jsonl", {"current prompt"}, 1767225601000);
  auto tape = PromptHistoryTape::Build(Dir(), current, 1);
  ASSERT_TRUE(tape);
  EXPECT_EQ(Texts(tape->ReadOlder("", 50)), (std::vector<std::string>{"current prompt", "newer prompt"}));
  // A current file the listing leaves out (no metadata, not yet listed) still leads.
  fs::create_directories(Dir() + "/elsewhere");
  // The file lies in a subfolder that the listing of Dir() does not cover, so Build finds no match
  // and has to add it after a stat.
  const std::string outside = Dir() + "/elsewhere/x.jsonl";
  Write(outside, R"({"role":"user","content":"unlisted current"})" "\n");
  auto other = PromptHistoryTape::Build(Dir(), outside, 2);
  ASSERT_TRUE(other);
  // A limit of 1 shows that the unlisted file is at the very front and not merely somewhere on the
  // tape.
  EXPECT_EQ(Texts(other->ReadOlder("", 1)), (std::vector<std::string>{"unlisted current"}));
}

// Two kinds of bad cursor are told apart. One that does not decode, has a member of the wrong type
// or names another tape starts again at the newest prompt. One that is well formed but out of
// range is clamped: a negative number counts as 0, an offset past a file's end moves to the next
// file, and a session past the last gives an empty page with nothing older.
TEST_F(PromptHistoryFilesTest, HostileCursorsStartAgainOrClampAndNeverLeaveTheTape) {
  Stored("a.jsonl", Prompts("a", 3), 1767225603000);
  Stored("b.jsonl", Prompts("b", 3), 1767225602000);
  auto tape = PromptHistoryTape::Build(Dir(), "", 7);
  ASSERT_TRUE(tape);
  // Encodes any text the way a real cursor is encoded, so the case tests the check on the JSON and
  // not the Base64 step.
  auto cursor_of = [](const std::string& json) { return Base64RawURLEncode(json); };
  const std::vector<std::string> first = {"a2", "a1"};
  // The padded case needs the offset 10: its JSON is 22 bytes, which leaves one byte over a
  // multiple of three and so forces "==" at the end. With a one-digit offset it would be 21 bytes
  // and carry no padding. The over-long case names a valid position too, so only its length can
  // send it back to the start.
  struct Case {
    std::string name, cursor;
    std::vector<std::string> want;
    bool has_older;
  } cases[] = {
      {"garbage", "%%%not base64%%%", first, true},
      {"padded base64", Base64URLEncode(R"({"n":"7","s":1,"o":10})"), first, true},
      {"not an object", cursor_of("[7,1,0]"), first, true},
      {"not JSON", cursor_of("{n:7}"), first, true},
      {"another tape", EncodePromptHistoryCursor("8", 1, 0), first, true},
      {"nonce as number", cursor_of(R"({"n":7,"s":1,"o":0})"), first, true},
      {"fractional start", cursor_of(R"({"n":"7","s":1.5,"o":0})"), first, true},
      {"start as text", cursor_of(R"({"n":"7","s":"1","o":0})"), first, true},
      {"start past int64", cursor_of(R"({"n":"7","s":18446744073709551615,"o":0})"), first, true},
      {"session 10^18", EncodePromptHistoryCursor("7", 1'000'000'000'000'000'000, 0), {}, false},
      {"offset 10^18", EncodePromptHistoryCursor("7", 0, 1'000'000'000'000'000'000), {"b2", "b1"}, true},
      {"offset -5", EncodePromptHistoryCursor("7", 1, -5), {"b2", "b1"}, true},
      {"session -5", EncodePromptHistoryCursor("7", -5, 1), {"a1", "a0"}, true},
      {"over-long", cursor_of(R"({"n":"7","s":1,"o":0,"pad":")" + std::string(4096, 'x') + "\"}"), first, true},
      {"valid", EncodePromptHistoryCursor("7", 1, 1), {"b1", "b0"}, false},
  };
  // All cases share one tape, which also shows that a bad cursor leaves nothing behind that
  // changes a later page.
  for (const Case& c : cases) {
    PromptHistoryResult page = tape->ReadOlder(c.cursor, 2);
    ASSERT_TRUE(page.entries.has_value()) << c.name;
    EXPECT_EQ(Texts(page), c.want) << c.name;
    // The valid case starts at session 1, offset 1, and takes the last two prompts. The page is
    // full exactly at the end of the last file, and that must still report nothing older.
    EXPECT_EQ(page.has_older, c.has_older) << c.name;
    EXPECT_EQ(page.nonce, "7") << c.name;
  }
  // The cursor's own form: URL-safe Base64 without padding of {"n","s","o"}.
  EXPECT_EQ(EncodePromptHistoryCursor("7", 1, 2), Base64RawURLEncode(R"({"n":"7","s":1,"o":2})"));
}

// A transcript that is a FIFO or a link to a device is refused by the scan: the log
// keeps the English, a person reads it in the interface's language.
TEST_F(PromptHistoryFilesTest, ATranscriptThatIsNoRegularFileIsRefusedInTheInterfacesLanguage) {
  fs::create_directories(Dir());
  ASSERT_EQ(::mkfifo((Dir() + "/fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Dir() + "/zero.jsonl");
  // Only the words around the path change with the language; the path itself is shown as given.
  struct Case {
    const i18n::Messages* language;
    std::string before, after;
  };
  const Case cases[] = {
      {&i18n::English(), "read prompt history ", ": not a regular file"},
      {&i18n::SimplifiedChinese(), "读取输入历史 ", "：这不是普通文件"},
      {&i18n::TraditionalChinese(), "讀取輸入歷史 ", "：這不是一般檔案"},
  };
  for (const Case& c : cases) {
    // The language is set before the scan and holds for both paths of this round.
    i18n::testing::ScopedInterface in(*c.language);
    for (const std::string& path : {Dir() + "/fifo.jsonl", Dir() + "/zero.jsonl"}) {
      auto scanned = ScanPromptHistoryFile(path, nullptr);
      ASSERT_FALSE(scanned) << path;
      // Text() is compared with the English case in every round, so a log line does not depend on
      // the interface's language, while SayAgain renders the same error object in the current one.
      EXPECT_EQ(scanned.error().Text(), cases[0].before + path + cases[0].after);
      EXPECT_EQ(i18n::SayAgain(scanned.error()), c.before + path + c.after);
    }
  }
}

// A transcript the scan cannot open (gone, under a file, a loop of links) is refused
// with the system's cause: the log keeps the English (the C library's words), a person
// reads frame and cause in the interface's language, with no English word but the path.
TEST_F(PromptHistoryFilesTest, ATranscriptThatCannotBeOpenedIsRefusedInTheInterfacesLanguage) {
  fs::create_directories(Dir());
  // A plain file used as a folder makes the system answer "Not a directory" for the path below it.
  std::ofstream(Dir() + "/plain") << "a file, not a folder";
  // The two links point at each other, so following either never reaches a file. The first is made
  // before its target exists, which a symbolic link allows.
  fs::create_symlink(Dir() + "/loop-b.jsonl", Dir() + "/loop-a.jsonl");
  fs::create_symlink(Dir() + "/loop-a.jsonl", Dir() + "/loop-b.jsonl");
  struct Cause {
    std::string path;
    std::string en, zh, tw;
  };
  // Each path fails for a different system cause, so a translation that covered only the frame
  // would show up in the second half of the message.
  const Cause causes[] = {
      {Dir() + "/gone.jsonl", "No such file or directory", "没有那个文件或目录", "沒有此一檔案或目錄"},
      {Dir() + "/plain/s.jsonl", "Not a directory", "不是目录", "不是目錄"},
      {Dir() + "/loop-a.jsonl", "Too many levels of symbolic links", "符号链接的层数过多", "符號連結的層數過多"},
  };
  struct Case {
    const i18n::Messages* language;
    std::string before, between;
  };
  const Case cases[] = {
      {&i18n::English(), "open prompt history ", ": "},
      {&i18n::SimplifiedChinese(), "打开输入历史 ", "："},
      {&i18n::TraditionalChinese(), "開啟輸入歷史 ", "："},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface in(*c.language);
    for (const Cause& cause : causes) {
      auto scanned = ScanPromptHistoryFile(cause.path, nullptr);
      ASSERT_FALSE(scanned) << cause.path;
      EXPECT_EQ(scanned.error().Text(), cases[0].before + cause.path + cases[0].between + cause.en);
      // The language is chosen by the address of its message table, the same pointers that the
      // cases hold.
      const std::string said = c.language == &i18n::English()             ? cause.en
                               : c.language == &i18n::SimplifiedChinese() ? cause.zh
                                                                          : cause.tw;
      const std::string again = i18n::SayAgain(scanned.error());
      EXPECT_EQ(again, c.before + cause.path + c.between + said);
      if (c.language != &i18n::English()) {
        // The search starts after the path, whose own letters would match. Two Latin letters in a
        // row are enough to count as an English word left in the cause.
        EXPECT_FALSE(std::regex_search(again.substr(again.find(cause.path) + cause.path.size()),
                                       std::regex("[A-Za-z]{2,}")))
            << again;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
