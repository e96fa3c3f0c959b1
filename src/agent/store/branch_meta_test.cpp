/*
 * Drives the sidecar functions against real files in temporary directories and checks both the
 * records they return and the bytes they leave. Most tests write a sidecar, healthy or damaged,
 * call one writer, then load it back to see what changed and what had to stay. Damage is usually
 * repaired through recordSessionContentRevision, since a save must get past a broken sidecar. Two
 * tests use further processes: one to make writers compete for a sidecar, the other to meet a file
 * size limit without imposing it on the rest of the run.
 */
#include "agent/store/branch_meta.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/store/session_store.h"
#include "agent/store/session_store_test_util.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::agent {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Helper;

// Keeps the nanosecond part, because the sidecar times compared with it are taken from the same
// modification time and a value cut to seconds would not be equal.
Time mtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UTC();
}

// Pins the exact bytes. Empty strings and zero numbers such as fork_message_index are left out,
// but fork_turn is written because -1 is not zero, and inside in_flight_turn the 0 and the false
// are both written. The 5000 nanoseconds come out as ".000005", without trailing zeros.
TEST(BranchMeta, FileFormKeyOrderAndOmissions) {
  BranchMeta m;
  m.id = "s";
  m.fork_turn = -1;
  m.created_at = Time::Unix(1767225600, 5000);
  m.updated_at = m.created_at;
  m.recovered = true;
  m.revision = 3;
  m.in_flight_turn = InFlightTurnMeta{0, false, Time::Unix(1767225600)};
  TempDir dir;
  // saveBranchMetaUnlocked expects its caller to hold the write lock; touch is false so that
  // updated_at reaches the file as set above instead of becoming the current time.
  ASSERT_FALSE(withBranchMetaWriteLock(
      dir.Join("s.jsonl"), [&] { return saveBranchMetaUnlocked(dir.Join("s.jsonl"), false, m); }));
  EXPECT_EQ(ReadFileOrDie(dir.Join("s.jsonl.meta")),
            "{\n"
            "  \"id\": \"s\",\n"
            "  \"fork_turn\": -1,\n"
            "  \"created_at\": \"2026-01-01T00:00:00.000005Z\",\n"
            "  \"updated_at\": \"2026-01-01T00:00:00.000005Z\",\n"
            "  \"recovered\": true,\n"
            "  \"revision\": 3,\n"
            "  \"in_flight_turn\": {\n"
            "    \"start_message_index\": 0,\n"
            "    \"preserve_user\": false,\n"
            "    \"started_at\": \"2026-01-01T00:00:00Z\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(fileutil::testing::ModeOf(dir.Join("s.jsonl.meta")), 0600);
  auto loaded = LoadBranchMeta(dir.Join("s.jsonl"));
  ASSERT_TRUE(loaded && loaded->found);
  EXPECT_EQ(loaded->meta, m);
}

// Three different outcomes: a missing sidecar or empty path is "not found" without error, an empty
// file is a decode error, and a record without an id is completed from the path. Only the last
// extension is dropped, so "a.b.jsonl" gives "a.b".
TEST(BranchMeta, LoadingMissingEmptyAndIdless) {
  TempDir dir;
  std::string path = dir.Join("a.b.jsonl");
  auto missing = LoadBranchMeta(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_FALSE(LoadBranchMeta("")->found);

  WriteFileOrDie(path + ".meta", "");
  auto empty = LoadBranchMeta(path);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(strings::HasPrefix(empty.error().Text(), "decode branch meta " + path + ".meta: "))
      << empty.error().Text();

  WriteFileOrDie(path + ".meta", R"({"name":"n","unknown":1})");
  auto idless = LoadBranchMeta(path);
  ASSERT_TRUE(idless && idless->found);
  EXPECT_EQ(idless->meta.id, "a.b");
  EXPECT_EQ(BranchID("a/b/c.jsonl"), "c");
  EXPECT_EQ(BranchID("noext"), "noext");
  EXPECT_EQ(BranchID(""), "");
}

// Sidecars are read straight from their text, and through the parsed tree only when
// that fails: every text must give what the tree gives, record or failure, through
// both loaders (by path, and by name in an open directory as listings load them).
TEST(BranchMeta, ReadingFromTheTextGivesWhatTheTreeGives) {
  // Gives every field of BranchMeta a value other than its default, so a field that one of the two
  // readers skips shows up as a difference. The second time has an offset and nine fractional
  // digits, to compare time parsing as well.
  const std::string full =
      R"({"id":"x","name":"n","parent_id":"p","fork_turn":-2,"fork_message_index":4,)"
      R"("created_at":"2026-01-01T00:00:00.5Z","updated_at":"2026-01-02T03:04:05.123456789+08:00",)"
      R"("scope":"project","workspace_root":"/w","topic_id":" t ","topic_title":"T","custom_title":"C",)"
      R"("model":"m","token_mode":"tm","mode":"md","tool_approval_mode":"ta","goal":"g","student_mode":true,)"
      R"("skill_profile":"sp","recovered":true,"recovery_reason":"rr","recovery_digest":"rd",)"
      R"("recovery_root_id":"ri","revision":9,"content_digest":"cd","writer_id":"w","schema_version":1,)"
      R"("turns":3,"preview":"pv","in_flight_turn":{"start_message_index":2,"preserve_user":true,)"
      R"("started_at":"2026-01-01T00:00:01Z"}})";
  // No expected result is written next to a text; it is computed from the tree below. The texts
  // cover repaired bytes, folded key case, nulls, unknown keys, wrong types, a number past the
  // int64 range (twenty nines), broken syntax and valid JSON that is not an object.
  const std::string cases[] = {
      full,
      "  \n" + full + "\n\n",
      "\xEF\xBB\xBF" + full,                                   // a byte order mark
      "{\"name\":\"bad \xff byte\"," R"("preview":"\ud800"})",  // repaired as the tree repairs
      R"({"NAME":"folded","Updated_At":"2026-01-01T00:00:00Z"})",
      R"({"name":null,"turns":null,"in_flight_turn":null})",
      R"({"unknown":{"deep":[1,2,{"x":null}]},"turns":1})",
      R"({"turns":"3"})",
      R"({"turns":1.5})",
      R"({"turns":99999999999999999999})",
      R"({"student_mode":"yes"})",
      R"({"updated_at":"yesterday"})",
      R"({"updated_at":5})",
      R"({"in_flight_turn":[]})",
      R"({"in_flight_turn":{"started_at":"never"}})",
      R"({"id":"x"} trailing)",
      R"({"id":"x",})",
      "{",
      "",
      "   ",
      "null",
      "[]",
      "\"text\"",
      "7",
  };
  TempDir dir;
  const std::string path = dir.Join("s.jsonl");
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const std::string& text : cases) {
    WriteFileOrDie(path + ".meta", text);
    BranchMeta want;
    auto tree = ParseJson(text);
    Error tree_err = tree ? FromJson(*tree, &want) : tree.error();
    // The loaders fill an empty id from the path, which FromJson knows nothing of, so the expected
    // record gets "s" from "s.jsonl" here.
    if (!tree_err && want.id.empty()) want.id = "s";
    // -1 is only this loop's mark for loading by path; the other value is the open directory.
    for (int at : {-1, dir_fd}) {
      auto got = at < 0 ? LoadBranchMeta(path) : LoadBranchMetaAt(at, path);
      if (tree_err) {
        ASSERT_FALSE(got) << text;
        // The failure must match to the last character, not just occur: the sidecar's path
        // followed by the tree's own message.
        EXPECT_EQ(got.error().Text(), "decode branch meta " + path + ".meta: " + tree_err.Text()) << text;
      } else {
        ASSERT_TRUE(got) << text << ": " << got.error().Text();
        EXPECT_TRUE(got->found);
        EXPECT_EQ(got->meta, want) << text;
      }
    }
  }
  ::unlink((path + ".meta").c_str());
  auto missing = LoadBranchMetaAt(dir_fd, path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  // A directory in the sidecar's place exists but cannot be read as a file, so both loaders must
  // report an error and not "not found".
  ASSERT_EQ(::mkdir((path + ".meta").c_str(), 0755), 0);
  EXPECT_FALSE(LoadBranchMetaAt(dir_fd, path));
  EXPECT_FALSE(LoadBranchMeta(path));
  ::close(dir_fd);
}

// The transcript is created first because its modification time becomes both created_at and
// updated_at of a new sidecar.
TEST(BranchMeta, EnsureWritesOnceWithTheTranscriptTime) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  WriteFileOrDie(path, "");
  auto first = EnsureBranchMeta(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "s");
  EXPECT_TRUE(first->created_at.Equal(mtimeOf(path)));
  EXPECT_TRUE(first->updated_at.Equal(mtimeOf(path)));
  std::string bytes = ReadFileOrDie(path + ".meta");
  // A trailing space is still valid JSON but is not something the writer produces, so any rewrite
  // would drop it and the comparison below would notice.
  WriteFileOrDie(path + ".meta", bytes + " ");  // a second call must not rewrite it
  ASSERT_TRUE(EnsureBranchMeta(path));
  EXPECT_EQ(ReadFileOrDie(path + ".meta"), bytes + " ");
  EXPECT_EQ(EnsureBranchMeta("").error().Text(), "empty session path");
}

// Starts from revision 5 on disk. Saving revision 3 keeps 5, "d5" and "w5" whole, so a digest is
// not paired with another save's revision. Saving an equal revision 5 keeps its own digest "mine"
// and takes only the blank writer from disk, giving "w5".
TEST(BranchMeta, PersistenceFieldsNeverMoveBack) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  BranchMeta disk;
  disk.revision = 5;
  disk.content_digest = "d5";
  disk.writer_id = "w5";
  ASSERT_FALSE(SaveBranchMeta(path, disk));

  BranchMeta stale;
  stale.revision = 3;
  stale.content_digest = "d3";
  stale.writer_id = "w3";
  ASSERT_FALSE(SaveBranchMeta(path, stale));
  auto kept = LoadBranchMeta(path)->meta;
  EXPECT_EQ(kept.revision, 5);
  EXPECT_EQ(kept.content_digest, "d5");
  EXPECT_EQ(kept.writer_id, "w5");

  BranchMeta equal;
  equal.revision = 5;
  equal.content_digest = "mine";
  ASSERT_FALSE(SaveBranchMeta(path, equal));
  kept = LoadBranchMeta(path)->meta;
  EXPECT_EQ(kept.content_digest, "mine");
  EXPECT_EQ(kept.writer_id, "w5");
}

// Every writer called here must leave updated_at as the first call set it, which the test compares
// at two points. UpdateSessionMeta does so because touch is false.
TEST(BranchMeta, WritersThatKeepUpdatedAt) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  ASSERT_FALSE(UpdateSessionMeta(path, "m1", "p", 1, false));
  Time updated = LoadBranchMeta(path)->meta.updated_at;

  ASSERT_FALSE(RenameSession(path, "  My title  "));
  EXPECT_EQ(LoadBranchMeta(path)->meta.custom_title, "My title");
  ASSERT_FALSE(RenameSession(path, "   "));
  EXPECT_EQ(LoadBranchMeta(path)->meta.custom_title, "");
  // A blank model means "leave it": "m1" stays while preview and turns are replaced. RenameSession
  // differs, since a blank title clears the custom title.
  ASSERT_FALSE(UpdateSessionMeta(path, "  ", "p2", 2, false));
  auto m = LoadBranchMeta(path)->meta;
  EXPECT_EQ(m.model, "m1");
  EXPECT_EQ(m.preview, "p2");
  EXPECT_EQ(m.turns, 2);
  EXPECT_EQ(m.schema_version, 1);
  EXPECT_EQ(m.updated_at, updated);
  EXPECT_EQ(LoadSessionModel(path), "m1");

  // A negative start index is stored as 0, so -5 reads back as 0.
  ASSERT_FALSE(MarkSessionInFlightTurn(path, -5, true));
  m = LoadBranchMeta(path)->meta;
  ASSERT_TRUE(m.in_flight_turn);
  EXPECT_EQ(m.in_flight_turn->start_message_index, 0);
  EXPECT_TRUE(m.in_flight_turn->preserve_user);
  ASSERT_FALSE(ClearSessionInFlightTurn(path));
  EXPECT_FALSE(LoadBranchMeta(path)->meta.in_flight_turn);
  EXPECT_EQ(LoadBranchMeta(path)->meta.updated_at, updated);

  // Clearing a marker where no sidecar exists succeeds and must not create one.
  ASSERT_FALSE(ClearSessionInFlightTurn(dir.Join("other.jsonl")));
  EXPECT_FALSE(fileutil::testing::Exists(dir.Join("other.jsonl.meta")));

  BranchMeta scope;
  scope.scope = "Project";
  EXPECT_EQ(scope.DefaultScope(), "global");
  scope.scope = "project";
  EXPECT_EQ(scope.DefaultScope(), "project");
}

// Each round overwrites the sidecar with damaged bytes and then records a content revision on top
// of 4. The rebuilt record has no higher revision of its own, so the answer is 5 every time, and
// its id and created_at come from the transcript again.
TEST(BranchMeta, DamagedSidecarIsRebuiltInsteadOfFailingEveryUpdate) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  WriteFileOrDie(path, "");
  for (std::string damaged : {"", "{\"id\": ", "[1]", "{ not json", "{ not json"}) {
    WriteFileOrDie(path + ".meta", damaged);
    auto revision = recordSessionContentRevision(path, 4, Sha256("x"));
    ASSERT_TRUE(revision) << revision.error().Text();
    EXPECT_EQ(*revision, 5);
    auto m = LoadBranchMeta(path);
    ASSERT_TRUE(m && m->found);
    EXPECT_EQ(m->meta.id, "s");
    EXPECT_TRUE(m->meta.created_at.Equal(mtimeOf(path)));
  }
  // The damaged bytes were set aside beside it, once for each content that held any.
  std::multiset<std::string> set_aside;
  for (const auto& name : fileutil::testing::ListNames(dir.path())) {
    if (name.starts_with("s.jsonl.meta.corrupt-")) set_aside.insert(ReadFileOrDie(dir.Join(name)));
  }
  // Five damaged contents leave three copies: the empty one holds nothing to keep, and the
  // repeated "{ not json" is already set aside. A multiset is used because a set would hide a
  // second copy of the same bytes.
  EXPECT_EQ(set_aside, (std::multiset<std::string>{"{\"id\": ", "[1]", "{ not json"}));
  // Operations that must not create a sidecar report the damage instead.
  WriteFileOrDie(path + ".meta", "{");
  EXPECT_TRUE(strings::HasPrefix(ClearSessionInFlightTurn(path).Text(), "decode branch meta "));
}

// The age of a copy is read from the nanoseconds in its name, not from the file's own times, since
// all the files here are written just now. The cases sit a whole day to either side of the bound,
// so the time the test itself takes cannot tip one over.
TEST(BranchMeta, SettingADamagedSidecarAsideRemovesCopiesOlderThanTheBound) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  WriteFileOrDie(path, "");
  const int64_t now = SystemClock().Now().UnixNano();
  const int64_t day = std::chrono::nanoseconds(std::chrono::hours(24)).count();
  const int64_t max_age = std::chrono::nanoseconds(kCorruptCopyMaxAge).count();
  auto copy = [&](const std::string& base, int64_t nanos) { return Sprintf("%s.corrupt-%d", base, nanos); };
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {copy("s.jsonl.meta", now - max_age - day), false},  // past the bound
      {copy("s.jsonl.meta", 1), false},                    // made in 1970
      {copy("s.jsonl.meta", now - max_age + day), true},   // inside the bound
      {copy("s.jsonl.meta", now - day), true},
      {"s.jsonl.meta.corrupt-notes", true},                // not a copy this store makes
      {"s.jsonl.meta.corrupt-99999999999999999999", true},
      {copy("other.jsonl.meta", 1), true},                 // another session's, swept by its own rebuild
  };
  // Each old copy holds its own name, so none has the same bytes as the damaged sidecar below,
  // which therefore needs a fresh copy.
  for (const auto& c : cases) WriteFileOrDie(dir.Join(c.name), "old bytes of " + c.name);
  // A directory under an old copy's name is not removed.
  std::string old_dir = dir.Join(copy("s.jsonl.meta", 2));
  ASSERT_EQ(::mkdir(old_dir.c_str(), 0700), 0);

  WriteFileOrDie(path + ".meta", "{ damaged");
  auto revision = recordSessionContentRevision(path, 0, Sha256("x"));
  ASSERT_TRUE(revision) << revision.error().Text();
  for (const auto& c : cases) EXPECT_EQ(fileutil::testing::Exists(dir.Join(c.name)), c.kept) << c.name;
  EXPECT_TRUE(fileutil::testing::Exists(old_dir));
  int fresh = 0;
  for (const auto& name : fileutil::testing::ListNames(dir.path())) {
    // starts_with is checked first, so the directory planted above is read too; it must not count
    // as a copy with the damaged bytes.
    if (name.starts_with("s.jsonl.meta.corrupt-") && ReadFileOrDie(dir.Join(name)) == "{ damaged") ++fresh;
  }
  EXPECT_EQ(fresh, 1);

  // Bytes whose only copy is past the bound are copied afresh, not lost with it.
  std::string stale_same = dir.Join(copy("s.jsonl.meta", now - max_age - 2 * day));
  WriteFileOrDie(stale_same, "[2]");
  WriteFileOrDie(path + ".meta", "[2]");
  ASSERT_TRUE(recordSessionContentRevision(path, 0, Sha256("y")));
  EXPECT_FALSE(fileutil::testing::Exists(stale_same));
  int kept_same = 0;
  for (const auto& name : fileutil::testing::ListNames(dir.path())) {
    if (name.starts_with("s.jsonl.meta.corrupt-") && ReadFileOrDie(dir.Join(name)) == "[2]") ++kept_same;
  }
  EXPECT_EQ(kept_same, 1);
}

// All children are started before any output is read, so their updates can overlap on the one
// sidecar. Each prints the revisions it was given.
TEST(BranchMeta, ProcessesRaisingOneRevisionLoseNoUpdate) {
  TempDir dir;
  std::string path = dir.Join("s.jsonl");
  constexpr int kProcesses = 4, kEach = 15;
  std::vector<std::unique_ptr<Helper>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(
        std::make_unique<Helper>(std::vector<std::string>{"record", path, std::to_string(kEach)}));
  }
  std::set<int64_t> all;
  for (auto& child : children) {
    auto lines = strings::Fields(child->ReadAll());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kEach));
    int64_t last = 0;
    for (const auto& line : lines) {
      int64_t revision = std::stoll(line);
      // Within one child the revisions must rise; across children the set must accept each one as
      // new.
      EXPECT_GT(revision, last);
      last = revision;
      EXPECT_TRUE(all.insert(revision).second) << "revision " << revision << " handed out twice";
    }
    EXPECT_FALSE(child->Finish());
  }
  // 4 processes with 15 updates each give 60 distinct positive revisions. With 60 as the highest
  // they must be exactly 1 to 60, so no update was lost and no number skipped.
  EXPECT_EQ(*all.rbegin(), kProcesses * kEach);
  EXPECT_EQ(LoadBranchMeta(path)->meta.revision, kProcesses * kEach);
}

// The session's information that cannot be locked, or whose damaged bytes cannot be
// kept aside before it is rebuilt, refuses the change: the log keeps its English, a
// person reads it in the interface's language, the system's cause after it.
TEST(BranchMeta, RefusalsOfTheLockAndTheSetAsideAreSaidInTheInterfacesLanguage) {
  struct Case {
    const i18n::Messages* language;
    std::string lock, is_a_directory, aside;
  };
  const Case cases[] = {
      {&i18n::English(), "lock branch metadata: ", "is a directory", "set damaged branch meta aside: "},
      {&i18n::SimplifiedChinese(), "锁定会话的信息文件：", "是一个目录", "保留损坏的会话信息文件副本："},
      {&i18n::TraditionalChinese(), "鎖定工作階段的資訊檔：", "是一個目錄", "保留損壞的工作階段資訊檔副本："},
  };
  TempDir dir;
  const std::string locked = dir.Join("locked.jsonl");
  WriteFileOrDie(locked, "");
  // A directory where the lock file belongs makes opening the lock fail, whatever the user's
  // permissions are.
  ASSERT_TRUE(std::filesystem::create_directories(BranchMetaPath(locked) + ".lock"));
  const std::string damaged = dir.Join("damaged.jsonl");
  WriteFileOrDie(damaged, "");
  // 4106 bytes, well over the 1024 the child may write to a file, so the copy cannot be completed.
  const std::string bytes = "{ damaged " + std::string(4096, 'x');
  WriteFileOrDie(BranchMetaPath(damaged), bytes);

  // The copy of the damaged bytes is refused by a bound on the size of a file this
  // process may write, in a child, so nothing else here meets the bound.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child. The limit applies to files, not to the pipe that carries the answer back.
    struct rlimit limit {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Error err = RenameSession(damaged, "title");
    // One line of log text, then one line for each language in the order of cases; the parent
    // relies on this order when it reads aside[1 + i]. The same error is said again each time,
    // which shows that the language is chosen when it is shown, not when it is made.
    std::string said = err.Text();
    for (const Case& c : cases) {
      i18n::testing::ScopedInterface in(*c.language);
      said += '\n' + i18n::SayAgain(err);
    }
    ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) && err ? 0 : 1);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  // Reads until end of file before waiting for the child, so the child cannot block on a full
  // pipe. This ends only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the set-aside did not fail: " << got;
  const std::vector<std::string> aside = strings::Split(got, "\n");
  ASSERT_EQ(aside.size(), 1 + std::size(cases)) << got;
  EXPECT_TRUE(aside[0].starts_with(cases[0].aside)) << "the log keeps English: " << aside[0];
  // With no copy made, the rebuild must not go ahead: the sidecar still holds the only copy of
  // these bytes.
  EXPECT_EQ(ReadFileOrDie(BranchMetaPath(damaged)), bytes) << "the damaged bytes are not lost";

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    i18n::testing::ScopedInterface in(*c.language);
    const Error err = RenameSession(locked, "title");
    ASSERT_TRUE(err);
    // Text() stays English even though the interface language is already switched when the error
    // is made.
    EXPECT_TRUE(err.Text().starts_with(cases[0].lock)) << "the log keeps English: " << err.Text();
    const std::string said = i18n::SayAgain(err);
    EXPECT_TRUE(said.starts_with(c.lock)) << said;
    EXPECT_TRUE(said.ends_with(c.is_a_directory)) << said;
    EXPECT_TRUE(aside[1 + i].starts_with(c.aside)) << aside[1 + i];
  }
  EXPECT_FALSE(LoadBranchMeta(locked)->found) << "nothing was written past the lock";
}

}  // namespace
}  // namespace kestrune::agent
