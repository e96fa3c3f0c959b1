// The reject intent journal over real directories: which intents it refuses to
// write or read, that a failure at any step leaves the previous file or none, and
// that a writer killed mid-write never leaves a half-written intent.
#include "provenance/intent_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/hash.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::TempDir;

// An intent that passes validateRejectIntent, for tests to break or vary in one place. The
// fingerprints come from the same two strings that become the stored bytes, so a caller can pass
// other contents and the intent still agrees with itself.
rejectIntent ValidIntent(std::string before = "one\ntwo\n", std::string result = "one\n") {
  rejectIntent in;
  in.id = "reject-" + std::string(48, 'a');
  in.receipt_id = "receipt-" + std::string(48, 'b');
  in.tab_id = "tab-1";
  in.root_identity = "root-" + std::string(32, 'c');
  in.root_handle_identity = "unix:1:2";
  in.session_id = "session-1";
  in.controller_boot_id = "boot-1";
  in.controller_epoch = 3;
  in.journal_generation = 4;
  in.snapshot_id = "snapshot-1";
  in.hunk_id = "hunk-1";
  in.path = "src/a.txt";
  // Both fingerprints are taken before the strings are moved into the byte fields two lines down;
  // in the other order they would hash moved-from strings.
  in.before = checkpoint::fingerprintBytes(before);
  in.result = checkpoint::fingerprintBytes(result);
  in.before_bytes = std::move(before);
  in.result_bytes = std::move(result);
  in.encoding = "utf-8";
  in.eol = "lf";
  in.final_newline = true;
  in.turn = 2;
  // The receipt has to mirror the intent: its call id is the intent's id, and its change path and
  // sole list entry are the intent's path. Changing in.id or in.path afterwards without these
  // makes the receipt disagree.
  in.receipt.receipt_id = in.receipt_id;
  in.receipt.call_id = in.id;
  in.receipt.tool = std::string(kRejectTool);
  in.receipt.change.path = in.path;
  in.receipt.change.kind = "modify";
  in.receipt.succeeded = true;
  in.receipt.origin = "user-authorized";
  in.receipt.operation = "update";
  in.receipt.paths = {in.path};
  in.receipt.complete = true;
  return in;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in dir other than the intent file itself.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // directory_iterator leaves out "." and "..", so in these tests whatever is collected here was
    // left behind by the store.
    if (e.path().filename() != kRejectIntentFile) out.push_back(e.path().filename());
  }
  return out;
}

TEST(RejectIntent, ValidationRulesInOrder) {
  const std::string incomplete = "selective reject intent authority is incomplete";
  const std::string bytes = "selective reject intent bytes do not match fingerprints";
  const std::string receipt = "selective reject intent receipt authority is invalid";
  struct Case {
    const char* name;
    std::function<void(rejectIntent&)> mutate;
    std::string want;
  };
  // The wanted text shows which group of rules fired. With a default before fingerprint the error
  // is about authority, not bytes, so that check comes first. Raising before.size from 8 to 9
  // leaves the hash right and is still refused, so the size counts on its own.
  const std::vector<Case> cases = {
      {"blank tab", [](rejectIntent& i) { i.tab_id = " \t"; }, incomplete},
      {"absolute path", [](rejectIntent& i) { i.path = "/etc/passwd"; }, incomplete},
      {"climbing path", [](rejectIntent& i) { i.path = "../a.txt"; }, incomplete},
      {"zero before", [](rejectIntent& i) { i.before = {}; }, incomplete},
      {"negative turn", [](rejectIntent& i) { i.turn = -1; }, incomplete},
      {"result bytes differ", [](rejectIntent& i) { i.result_bytes = "ONE\n"; }, bytes},
      {"before size lies", [](rejectIntent& i) { i.before.size += 1; }, bytes},
      {"another tool", [](rejectIntent& i) { i.receipt.tool = "edit_file"; }, receipt},
      {"agent origin", [](rejectIntent& i) { i.receipt.origin = "agent"; }, receipt},
      {"call id not the intent", [](rejectIntent& i) { i.receipt.call_id = "x"; }, receipt},
      {"two paths", [](rejectIntent& i) { i.receipt.paths.push_back("b.txt"); }, receipt},
      {"create kind", [](rejectIntent& i) { i.receipt.change.kind = "create"; }, receipt},
      // Incomplete authority is reported before the receipt is looked at.
      {"both broken", [](rejectIntent& i) { i.hunk_id = "", i.receipt.tool = ""; }, incomplete},
  };
  for (const Case& c : cases) {
    rejectIntent in = ValidIntent();
    c.mutate(in);
    EXPECT_EQ(validateRejectIntent(in).Text(), c.want) << c.name;
  }
  EXPECT_FALSE(validateRejectIntent(ValidIntent()));
}

TEST(RejectIntent, EmptyContentIsAnExistingEmptyFile) {
  rejectIntent in = ValidIntent("gone\n", "");
  ASSERT_FALSE(validateRejectIntent(in));
  TempDir dir;
  auto store = *OpenRejectIntentStore(dir.path());
  ASSERT_TRUE(store->Persist(in).value_or(false));
  auto loaded = store->Load();
  // Two layers are checked: the Result holds a value, and the optional inside it holds an intent.
  // The message reads the error only when there is one.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().Text());
  EXPECT_EQ((*loaded)->result_bytes, "");
  // Empty content keeps a full fingerprint, with size 0 and the hash of no bytes. That is what
  // sets it apart from the default fingerprint, which validation refuses as incomplete.
  EXPECT_EQ((*loaded)->result, (checkpoint::Fingerprint{true, 0, Sha256Hex("")}));
}

TEST(RejectIntentStore, RoundTripsCompactPrivateFile) {
  TempDir dir;
  auto store = *OpenRejectIntentStore(dir.Join("s.ckpt"));
  EXPECT_EQ(store->Load().value(), std::nullopt);
  rejectIntent in = ValidIntent();
  ASSERT_TRUE(store->Persist(in).value_or(false));
  const std::string bytes = ReadFile(store->Path());
  // The literal is 29 characters long and ends at the quote that opens the id, which pins the key
  // order and the absence of spaces.
  EXPECT_EQ(bytes.substr(0, 29), R"({"version":1,"intent":{"ID":")");
  EXPECT_NE(bytes.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(store->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(*marshalRejectIntent(**loaded), *marshalRejectIntent(in));
  EXPECT_TRUE(Leftovers(dir.Join("s.ckpt")).empty());
}

TEST(RejectIntentStore, OpenRefusesWhatIsNotASessionDirectory) {
  // A single space is not absolute either, so getting this text shows that the blank check runs
  // before the absolute one.
  EXPECT_EQ(OpenRejectIntentStore(" ").error().Text(),
            "selective reject intent requires a session-owned directory");
  EXPECT_EQ(OpenRejectIntentStore("rel/dir").error().Text(),
            "selective reject intent directory must be absolute");
  TempDir dir;
  rejectIntentStoreOps ops = defaultRejectIntentStoreOps();
  // One empty std::function is enough to refuse the whole set at open, before a Persist or Clear
  // could call it and throw std::bad_function_call.
  ops.remove = nullptr;
  EXPECT_EQ(openRejectIntentStoreWithOps(dir.path(), ops).error().Text(),
            "selective reject intent store operations are incomplete");
}

TEST(RejectIntentStore, LoadIsStrict) {
  const std::string good = *marshalRejectIntent(ValidIntent());
  std::string unknown_key = good;
  // The extra key goes in front of an existing one with its own comma, so the JSON stays well
  // formed and the refusal can come from the unknown name alone.
  unknown_key.insert(unknown_key.find("\"TabID\""), "\"Extra\":1,");
  std::string nested_unknown = good;
  nested_unknown.insert(nested_unknown.find("\"sha256\""), "\"mtime\":1,");
  std::string version2 = good;
  version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_prefix;
  };
  // In the base64 case, 15 is the length of the key, the colon and the opening quote together, so
  // the star lands on the first character of the value.
  const std::vector<Case> cases = {
      {"unknown key", unknown_key, "decode selective reject intent: json: unknown field \"Extra\""},
      {"unknown fingerprint key", nested_unknown,
       "decode selective reject intent: json: unknown field \"mtime\""},
      {"trailing value", good + " {}", "decode selective reject intent: "},
      {"version 2", version2, "unsupported selective reject intent version 2"},
      {"truncated", good.substr(0, good.size() / 2), "decode selective reject intent: "},
      {"not base64", std::string(good).replace(good.find("\"BeforeBytes\":\"") + 15, 1, "*"),
       "decode selective reject intent: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir.Join(std::string(kRejectIntentFile)), c.bytes);
    auto store = *OpenRejectIntentStore(dir.path());
    auto loaded = store->Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
    // A file that cannot be read is never cleared as if it were absent.
    EXPECT_FALSE(store->Clear(ValidIntent().id)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(dir.Join(std::string(kRejectIntentFile)))) << c.name;
  }
}

TEST(RejectIntentStore, LoadRefusesLinksAndDirectories) {
  TempDir dir;
  TempDir elsewhere;
  // The link's target holds a valid intent, so following it would have loaded; the refusal is for
  // the link itself.
  WriteFile(elsewhere.Join("x"), *marshalRejectIntent(ValidIntent()));
  const std::string path = dir.Join(std::string(kRejectIntentFile));
  ASSERT_EQ(::symlink(elsewhere.Join("x").c_str(), path.c_str()), 0);
  auto store = *OpenRejectIntentStore(dir.path());
  EXPECT_EQ(store->Load().error().Text(), "selective reject intent is not a regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(store->Load().error().Text(), "selective reject intent is not a regular file");
}

TEST(RejectIntentStore, ClearNeedsTheIntentsOwnID) {
  TempDir dir;
  auto store = *OpenRejectIntentStore(dir.path());
  EXPECT_TRUE(store->Clear("reject-none").value_or(false));  // nothing to clear
  rejectIntent in = ValidIntent();
  ASSERT_TRUE(store->Persist(in));
  // On a mismatch the error text names the id found on disk, not the one asked for, and the file
  // stays, as the following Load shows.
  auto other = store->Clear("reject-other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(mutation::kErrRecoveryMismatch));
  EXPECT_EQ(other.error().Text(), "reject recovery id does not match: durable intent \"" + in.id + "\"");
  EXPECT_TRUE(store->Load().value().has_value());
  EXPECT_TRUE(store->Clear(in.id).value_or(false));
  EXPECT_EQ(store->Load().value(), std::nullopt);
}

TEST(RejectIntentStore, ClosedStoreRefusesEverything) {
  TempDir dir;
  auto store = *OpenRejectIntentStore(dir.path());
  // Close returns an Error, so false means success, both here and on the repeated call at the end.
  EXPECT_FALSE(store->Close());
  EXPECT_TRUE(store->Persist(ValidIntent()).error().Is(kErrIntentStoreClosed));
  // On this empty directory an open store would answer Load with none and Clear with true, so
  // these errors come from the closed state alone.
  EXPECT_TRUE(store->Load().error().Is(kErrIntentStoreClosed));
  EXPECT_TRUE(store->Clear("x").error().Is(kErrIntentStoreClosed));
  EXPECT_FALSE(store->Close());
}

// Each step of a write fails in turn: the previous intent is what stays, no
// temporary file is left, and the error names the step.
TEST(RejectIntentStore, FailedPersistKeepsThePreviousIntent) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<void(rejectIntentStoreOps&)> fault;
    std::string want;
    bool replaced;  // the new intent is in place though the write reports failure
  };
  // A write that returns 0 without an error is a short write. A positive partial count is
  // continued instead, which the kill test below relies on with one byte per call. In the last two
  // cases the failure comes after the rename, so the new intent is already in place.
  const std::vector<Case> cases = {
      {"write",
       [&](auto& o) { o.write = [&](auto&, auto) -> Result<size_t> { return std::unexpected(boom); }; },
       "write selective reject intent: boom", false},
      {"short write", [](auto& o) { o.write = [](auto&, auto) -> Result<size_t> { return 0; }; },
       "write selective reject intent: short write", false},
      {"sync file", [&](auto& o) { o.sync_file = [&](auto&) { return boom; }; },
       "fsync selective reject intent: boom", false},
      {"replace",
       [&](auto& o) { o.replace = [&](auto&, auto&) {
                        return fileutil::StrictResult{false, boom};
                      }; },
       "strict replace selective reject intent committed=false: boom", false},
      {"replace not committed",
       [](auto& o) { o.replace = [](auto&, auto&) { return fileutil::StrictResult{}; }; },
       "strict replace selective reject intent did not commit", false},
      {"replace committed then failed",
       [&](auto& o) {
         o.replace = [&](const std::string& a, const std::string& b) {
           // The real rename runs first, then its committed flag is passed on with an error added,
           // so the caller sees a failed step whose effect is on disk.
           fileutil::StrictResult r = fileutil::RenameFileStrict(a, b);
           return fileutil::StrictResult{r.committed, boom};
         };
       },
       "strict replace selective reject intent committed=true: boom", true},
      {"sync dir", [&](auto& o) { o.sync_dir = [&](auto&) { return boom; }; },
       "fsync selective reject intent directory: boom", true},
  };
  // The two intents share their before content and differ in the result, "one\n" against "two\n",
  // which is how the loop tells the survivor.
  const rejectIntent first = ValidIntent();
  const rejectIntent second = ValidIntent("one\ntwo\n", "two\n");
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE((*OpenRejectIntentStore(dir.path()))->Persist(first));
    rejectIntentStoreOps ops = defaultRejectIntentStoreOps();
    c.fault(ops);
    auto store = *openRejectIntentStoreWithOps(dir.path(), ops);
    auto persisted = store->Persist(second);
    ASSERT_FALSE(persisted) << c.name;
    EXPECT_EQ(persisted.error().Text(), c.want) << c.name;
    EXPECT_TRUE(Leftovers(dir.path()).empty()) << c.name;
    auto loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << c.name;
    EXPECT_EQ((*loaded)->result_bytes, c.replaced ? "two\n" : "one\n") << c.name;
  }
}

TEST(RejectIntentStore, FailedClearKeepsOrReportsTheIntent) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* name;
    std::function<fileutil::RemoveResult(const std::string&)> remove;
    std::string want;  // empty: cleared
  };
  const std::vector<Case> cases = {
      {"remove fails",
       [&](const std::string&) {
         return fileutil::RemoveResult{false, boom};
       },
       "durably clear selective reject intent committed=false: boom"},
      {"removed, flush fails",
       [&](const std::string& p) {
         ::unlink(p.c_str());
         // The file is gone here, yet Clear has to report failure: without the directory flush,
         // the removal could be undone by a crash.
         return fileutil::RemoveResult{true, boom};
       },
       "durably clear selective reject intent committed=true: boom"},
      {"not removed, still there", [](const std::string&) { return fileutil::RemoveResult{}; },
       "durably clear selective reject intent did not commit"},
      {"not removed, but gone",
       [](const std::string& p) {
         ::unlink(p.c_str());
         // The same empty RemoveResult as in the case above gives the opposite outcome, since here
         // the file is really gone. Clear therefore has to look at the disk when the removal
         // reports neither a commit nor an error.
         return fileutil::RemoveResult{};
       },
       ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    rejectIntentStoreOps ops = defaultRejectIntentStoreOps();
    ops.remove = c.remove;
    auto store = *openRejectIntentStoreWithOps(dir.path(), ops);
    ASSERT_TRUE(store->Persist(ValidIntent()));
    auto cleared = store->Clear(ValidIntent().id);
    if (c.want.empty()) {
      EXPECT_TRUE(cleared.value_or(false)) << c.name;
    } else {
      ASSERT_FALSE(cleared) << c.name;
      EXPECT_EQ(cleared.error().Text(), c.want) << c.name;
    }
  }
}

// A writer killed at a random moment while it replaces the intent again and again,
// one byte per write to widen the window: the file is always one whole intent.
TEST(RejectIntentStore, KilledWriterNeverLeavesAHalfWrittenIntent) {
  std::mt19937 rng(7);
  const std::vector<rejectIntent> versions = {ValidIntent("a\nb\n", "a\n"), ValidIntent("a\nb\n", "b\n"),
                                              ValidIntent("a\nb\n", "")};
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          rejectIntentStoreOps ops = defaultRejectIntentStoreOps();
          // Write reports the one byte it took and the store calls again with the rest, so a
          // single Persist spans as many writes as the file has bytes.
          ops.write = [](fileutil::File& f, std::string_view d) { return f.Write(d.substr(0, 1)); };
          auto store = openRejectIntentStoreWithOps(dir.path(), ops);
          if (!store || !(*store)->Persist(versions[0])) return 1;
          // The report goes out after the first intent is in place. From then on the parent can
          // demand an intent on disk, whatever the moment of the kill.
          fileutil::testing::Report(out, "persisted");
          for (int i = 0; i < 100000; ++i) {
            // The index runs 0, 1, 2, 0 and so on, so from the second pass each rename replaces a
            // different intent.
            if (!(*store)->Persist(versions[i % versions.size()])) return 1;
          }
          return 0;
        },
        20000, rng);
    ASSERT_FALSE(outcome.lines.empty()) << "round " << round;
    auto store = *OpenRejectIntentStore(dir.path());
    // Neither an error nor none is acceptable: a rename swaps the file whole, so the name is not
    // missing in between.
    auto loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << "round " << round << ": " << (loaded ? "none" : loaded.error().Text());
    EXPECT_FALSE(validateRejectIntent(**loaded));
  }
}

}  // namespace
}  // namespace kestrune::provenance
