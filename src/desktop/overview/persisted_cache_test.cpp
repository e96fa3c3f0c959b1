// The persisted overview cache on real files in a private cache home: what a fresh
// scan leaves for the next start, every file that must be deleted instead of served,
// the folder's checks, eviction, hard invalidations, and a cache that turns itself off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "config/paths.h"
#include "desktop/overview/cache_writer_env.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/manager_test_util.h"
#include "desktop/overview/persisted_value.h"
#include "fileutil/crash_harness.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

using testing::ManagerFixture;
namespace fs = std::filesystem;

// Runs the manager on real files in a temporary folder that the environment variables point to.
// Extend adds two callbacks that count their calls and can be held, so a test can stop a job at a
// chosen point, act, and let it go on. Tests plant or await files, call Get, then judge by
// cache_hit, the latch's scan count and what is left on disk. The callbacks, flags and counters
// share the base fixture's mu_ and events_cv_. Since a write follows the answer, a test has to
// wait for a file before it relies on it. The last test needs no fixture: it kills a child process
// that writes.
class PersistedCache : public ManagerFixture {
 protected:
  // New() calls this between Deps() and the constructor, so the manager gets both callbacks from
  // the start. A manager built from Deps() alone has neither.
  void Extend(SettingsOverviewManagerDeps& d) override {
    d.cache_dir = [this]() -> std::string {
      std::unique_lock lock(mu_);
      ++cache_dir_calls_;
      // Wakes AwaitCounter before blocking. The wait below gives up mu_, so a test can still
      // change the environment or the flag while this call is held.
      events_cv_.notify_all();
      events_cv_.wait(lock, [&] { return !hold_cache_dir_; });
      // An override of "" is a set value and is returned as it is; only an empty optional falls
      // through to the configured folder.
      return cache_root_override_ ? *cache_root_override_ : config::CacheDir();
    };
    d.verify_persisted_manifest = [this](const Context& ctx, const SettingsOverviewEnvironment&,
                                         const SettingsOverviewFingerprint& f) -> Error {
      std::unique_lock lock(mu_);
      ++verifies_;
      events_cv_.notify_all();
      events_cv_.wait(lock, [&] { return !hold_verify_; });
      // The hook runs with mu_ held, so it may write env_ directly, but calling SetCivilDate, Key
      // or Hold from it would lock the same mutex twice and deadlock.
      if (verify_hook_) verify_hook_();
      // Looked at after the hold, so a job cancelled while it was held reports its context's error
      // and not a source mismatch.
      if (ctx.Done()) return ctx.Err();
      return f == fingerprint_ && !sources_changed_ ? Error{} : kErrSourceChanged;
    };
  }

  std::string Base() const { return dir_.Join("cache/settings-overview"); }
  // The key follows env_ as it is now: after SetCivilDate the same range names another file. It
  // takes mu_, so the caller must not hold it.
  SettingsOverviewCacheKey Key(const std::string& range = "30d") {
    std::lock_guard lock(mu_);
    return NewSettingsOverviewCacheKey(Request(range), env_);
  }
  std::string FileOf(const SettingsOverviewCacheKey& key) const {
    return Base() + "/settings-overview-v1-" + SettingsOverviewHex(key) + ".json";
  }
  // Goes through the real marshaller and back to JSON, so a case can spoil one field of an
  // otherwise valid record. Both results are dereferenced unchecked, so the value passed in must
  // be one the marshaller accepts.
  static Json RecordJson(const SettingsOverviewCacheKey& key, const SettingsOverviewFingerprint& fingerprint,
                         const SettingsOverviewCachedValue& value) {
    SettingsOverviewPersistedCache record{1, SettingsOverviewHex(key), SettingsOverviewHex(fingerprint),
                                          value};
    return *ParseJson(*MarshalSettingsOverviewPersistedCache(record));
  }
  // The modes are set with chmod after creation because the process umask would otherwise decide
  // them, and the tests depend on exact modes for both the folder and the file.
  void WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(Base());
    ::chmod(Base().c_str(), 0700);
    // The temporary stream is flushed and closed at the end of this statement, before the mode
    // changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  // A valid file for the key of Request(range).
  void WriteValid(const std::string& range = "30d") {
    WriteText(FileOf(Key(range)), RecordJson(Key(range), fingerprint_, ValidValue()).dump());
  }
  // lstat does not follow links, so a link counts as existing even when its target is gone. A
  // folder counts too.
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // A write is a job's last step, after its answer (and a closed manager writes nothing).
  static void AwaitFile(const std::string& path) {
    // A failed ASSERT leaves only this helper; the calling test goes on after it.
    for (const auto until = std::chrono::steady_clock::now() + kTestEventWait; !Exists(path);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never written: " << path;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The counter is taken by reference and read under mu_, the lock the callbacks hold when they
  // raise it, so no increase is missed between the test and the wait.
  void AwaitCounter(const int& counter, int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(events_cv_.wait_for(lock, kTestEventWait, [&] { return counter >= n; }))
        << "awaited " << n << " calls, got " << counter;
  }
  void Hold(bool* flag, bool on) {
    std::lock_guard lock(mu_);
    *flag = on;
    events_cv_.notify_all();
  }

  // Declared before env_vars_, whose initializer joins paths onto it. The manager in m_ belongs to
  // the base class, which is destroyed after these members, but TearDown has reset it by then.
  fileutil::testing::TempDir dir_;
  ScopedEnv env_vars_{{{"HOME", dir_.Join("home")},
                       {"KESTRUNE_HOME", dir_.Join("config")},
                       {"KESTRUNE_STATE_HOME", dir_.Join("state")},
                       {"KESTRUNE_CACHE_HOME", dir_.Join("cache")}}};
  // The counters, flags and hook below are read by the callbacks under mu_. A test may set them
  // without the lock only while no job is running.
  int cache_dir_calls_ = 0;
  int verifies_ = 0;
  bool hold_cache_dir_ = false;
  bool hold_verify_ = false;
  bool sources_changed_ = false;
  std::function<void()> verify_hook_;
  std::optional<std::string> cache_root_override_;
};

TEST_F(PersistedCache, AFreshResultServesTheNextStartWithoutAScan) {
  latch_.Open();
  // A local manager stands for the first start, leaving m_ free for the second. Both use this
  // fixture's latch and event list, so the counts below cover the two together.
  auto first = New();
  ASSERT_TRUE(first->Get(Context::Background(), Request()));
  const std::string file = FileOf(Key());
  AwaitFile(file);
  first->Shutdown();
  EXPECT_EQ(fileutil::testing::ModeOf(file), 0600);
  EXPECT_EQ(fileutil::testing::ModeOf(Base()), 0700);
  // A file replaced by a rename gets a new inode, so the same inode before and after shows that
  // the second start left the file alone.
  struct stat before {};
  ::lstat(file.c_str(), &before);

  Make();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->cache_hit);
  EXPECT_FALSE(view->refreshing);
  EXPECT_EQ(latch_.Started(), 1) << "the second start scanned";
  // The first start's pair, then the second's.
  auto events = AwaitEvents(kSettingsOverviewUpdatedEvent, 2);
  auto progress = AwaitEvents(kSettingsOverviewProgressEvent, 2);
  // The fake scan reports records 1 to 3, so a count of 0 marks progress that came without a scan.
  EXPECT_EQ(progress.back().payload["processedRecords"], 0);
  EXPECT_EQ(progress.back().payload["updated"], true);
  EXPECT_EQ(events.back().payload["cacheHit"], true);
  m_->Shutdown();
  struct stat after {};
  ::lstat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a loaded result was written again";
}

TEST_F(PersistedCache, AFileThatFailsToReadOrValidateIsDeletedAndScannedOver) {
  using Shape = std::function<void(Json&)>;
  // Edits a typed value and puts its JSON in place of the whole "value" object. This goes around
  // the marshaller, so a value that breaks a rule can still reach the disk.
  auto value = [](std::function<void(SettingsOverviewCachedValue&)> f) -> Shape {
    return [f](Json& j) {
      SettingsOverviewCachedValue v = ValidValue();
      f(v);
      Json tmp;
      to_json(tmp, v);
      j["value"] = tmp;
    };
  };
  auto rank = [](std::string kind, std::string name, int64_t count) {
    return SettingsRankView{kind, name, count, SettingsNullableInt64View::Known(0),
                            SettingsNullableFloat64View::Known(1)};
  };
  // With a null shape the document itself stays valid, and the added text or the file mode is the
  // only thing wrong.
  struct Case {
    const char* what;
    Shape shape;
    std::string raw = "";  // "SECOND" or "BIG": text added to the file
    mode_t mode = 0600;
  };
  const Case cases[] = {
      {"another key", [](Json& j) { j["keyHash"] = std::string(64, 'a'); }},
      {"a fifth key", [](Json& j) { j["extra"] = 1; }},
      {"a key repeated in another case", [](Json& j) { j["SCHEMA"] = 1; }},
      {"a nested unknown key", [](Json& j) { j["value"]["totals"]["totalTokens"]["guess"] = 1; }},
      {"an upper-case manifest hash",
       [](Json& j) { j["manifestHash"] = std::string("07") + std::string(62, '0'); }},  // replaced below
      {"schema 2", [](Json& j) { j["schema"] = 2; }},
      {"a string for a count", [](Json& j) { j["value"]["skippedRecords"] = "3"; }},
      {"null reasons", [](Json& j) { j["value"]["partialReasons"] = nullptr; }},
      {"no buckets", [](Json& j) { j["value"].erase("buckets"); }},
      {"updated after generated", value([](auto& v) { v.updated_at = v.generated_at + 1; })},
      {"partial without reasons", value([](auto& v) { v.partial = true; })},
      {"reasons out of order", value([](auto& v) {
         // The flag is set as well, so the order of the reasons is what is left to reject.
         v.partial = true;
         v.partial_reasons = {"source_limit", "entry_limit"};
       })},
      {"1,201 buckets", value([](auto& v) {
         // Neighbouring buckets meet without a gap: bucket 3 has 30 and 40, bucket 4 has 40 and
         // 50. That leaves their number as the fault.
         for (int i = 0; i < 1201; ++i)
           v.buckets.push_back({"b" + std::to_string(i), 10 * i, 10 * i + 10,
                                SettingsNullableInt64View::Known(0), SettingsNullableInt64View::Known(0), "",
                                SettingsNullableFloat64View::Unknown("not_applicable"), ""});
       })},
      {"11 models", value([&](auto& v) {
         for (int i = 0; i < 11; ++i) v.models.push_back(rank("model", "m" + std::to_string(i), 1));
       })},
      {"7 health items", value([](auto& v) {
         for (int i = 0; i < 7; ++i) v.health.push_back(*SettingsHealthItem("usage_incomplete"));
       })},
      {"cache_hit_low without its action", value([](auto& v) {
         v.health.push_back({"cache_hit_low", "warning", ""});
       })},
      {"a cost without currency", value([](auto& v) {
         // This case and the next break one rule from its two sides: a cost of 0.5 with an empty
         // currency, then an unknown cost with USD.
         v.buckets.push_back({"d", 0, 10, SettingsNullableInt64View::Known(1),
                              SettingsNullableInt64View::Known(1), "",
                              SettingsNullableFloat64View::Known(0.5), ""});
       })},
      {"a currency without cost", value([](auto& v) {
         v.buckets.push_back({"d", 0, 10, SettingsNullableInt64View::Known(1),
                              SettingsNullableInt64View::Known(1), "",
                              SettingsNullableFloat64View::Unknown("pricing_unknown"), "USD"});
       })},
      {"ranks with equal counts out of name order", value([&](auto& v) {
         // Both counts are 2, so the names decide the order, and b before a is wrong. The next
         // test holds the accepted counterpart.
         v.tools = {rank("tool", "b", 2), rank("tool", "a", 2)};
       })},
      {"a rank of another kind", value([&](auto& v) { v.skills = {rank("tool", "a", 2)}; })},
      {"an unknown count without a reason", value([](auto& v) { v.totals.task_count = {}; })},
      {"a second value after the object", nullptr, "SECOND"},
      {"mode 0640", nullptr, "", 0640},
      {"more than 8 MiB", nullptr, "BIG"},
  };
  // The scans' own values are never written, so only the case's file is there.
  ScanScript unwritable;
  // Turns the generated time of 1000 into an updated time of 1001, which makes the scan's result
  // invalid to store. A storable result could put a file back at the same path and blur the check
  // that the planted one was deleted.
  unwritable.shape = [](SettingsOverviewCachedValue& v) { v.updated_at = v.generated_at + 1; };
  SetScript(unwritable);
  latch_.Open();
  Make();
  int scans = 0;
  for (const auto& c : cases) {
    Json doc = RecordJson(Key(), fingerprint_, ValidValue());
    if (c.shape) c.shape(doc);
    std::string text = doc.dump();
    if (std::string_view(c.what) == "an upper-case manifest hash") {
      // The fingerprint starts with the bytes 7 and 0xab, so 07ab becomes 07AB. A hash of digits
      // alone would come out unchanged and the case would test nothing.
      std::string hex = SettingsOverviewHex(fingerprint_);
      for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      doc["manifestHash"] = hex;
      text = doc.dump();
    }
    if (c.raw == "SECOND") text += " {}";
    // The spaces go in before the closing brace, where JSON allows them, so the text still parses.
    // They alone are 8,388,608 bytes, and the record around them takes the file past 8 MiB.
    if (c.raw == "BIG") text.insert(text.size() - 1, std::string(8 * 1024 * 1024, ' '));
    // Must come before WriteText, because ending an invalidation also deletes the cache files and
    // would take the planted one with them.
    m_->BeginHardInvalidation()();  // drops the entry of the case before
    WriteText(FileOf(Key()), text, c.mode);
    auto view = m_->Get(Context::Background(), Request());
    ASSERT_TRUE(view) << c.what;
    EXPECT_FALSE(view->cache_hit) << c.what;
    // The latch counts scans over the whole test, so the expected total rises by one in each case.
    EXPECT_EQ(latch_.Started(), ++scans) << c.what;
    // Checked without waiting: the bad file has to be gone by the time Get answers.
    EXPECT_FALSE(Exists(FileOf(Key()))) << c.what << " was kept";
  }
  m_->Shutdown();
}

TEST_F(PersistedCache, EqualCountsInNameOrderAndRepeatedNamesAreAccepted) {
  SettingsOverviewCachedValue v = ValidValue();
  auto rank = [](std::string name) {
    return SettingsRankView{"mcp", name, 3, SettingsNullableInt64View::Unknown("result_unknown", 1),
                            SettingsNullableFloat64View::Unknown("result_unknown")};
  };
  // All three counts are 3, so only the names order them, and the second b shows that a repeated
  // name is allowed.
  v.mcp_servers = {rank("a"), rank("b"), rank("b")};
  v.health = {*SettingsHealthItem("cache_hit_low")};
  WriteText(FileOf(Key()), RecordJson(Key(), fingerprint_, v).dump());
  // The latch stays closed, so a scan would block in Pass. Get can answer here only from the file.
  Make();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->cache_hit);
  EXPECT_EQ(view->mcp_servers.size(), 3u);
}

TEST_F(PersistedCache, AnInvalidValueIsNeverWrittenAndTheCacheStaysOn) {
  ScanScript bad;
  bad.shape = [](SettingsOverviewCachedValue& v) { v.updated_at = v.generated_at + 5; };
  SetScript(bad);
  latch_.Open();
  Make();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // Back to the default script, whose value can be stored. The other range has its own key, so the
  // request below needs a scan of its own.
  SetScript({});
  ASSERT_TRUE(m_->Get(Context::Background(), Request("90d")));
  AwaitFile(FileOf(Key("90d")));  // the cache is still on
  m_->Shutdown();
  // Right after the first answer a missing file would prove nothing, since the write comes later.
  // By now a later job's file has been seen and the manager is shut down.
  EXPECT_FALSE(Exists(FileOf(Key())));
}

TEST_F(PersistedCache, AFolderOpenToOthersIsNotReadUntilAWriteClosedIt) {
  WriteValid();
  ::chmod(Base().c_str(), 0750);
  latch_.Open();
  Make();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->cache_hit);
  // The mode is polled because the folder is closed by the write, which comes after the answer.
  for (const auto until = std::chrono::steady_clock::now() + kTestEventWait;
       fileutil::testing::ModeOf(Base()) != 0700;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the write left the folder open";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Make builds the new manager before it destroys the old one, so the old one is shut down first
  // to keep the two from working on the folder together.
  m_->Shutdown();
  Make();
  auto again = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cache_hit);
}

TEST_F(PersistedCache, ChangedSourcesDeleteTheFileAndAForcedRequestNeverReadsIt) {
  latch_.Open();
  WriteValid();
  {
    std::lock_guard lock(mu_);
    // The stored fingerprint still equals fingerprint_; this flag alone makes the check report
    // changed sources.
    sources_changed_ = true;
  }
  Make();
  auto changed = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->cache_hit);
  // The scan writes the file again; a forced first request scans all the same.
  AwaitFile(FileOf(Key()));
  m_->Shutdown();
  {
    std::lock_guard lock(mu_);
    sources_changed_ = false;
  }
  Make();
  // The first manager has already raised the counter, so the forced request is measured against
  // this value and not against zero.
  int verifies = verifies_;
  auto forced = m_->Get(Context::Background(), Request("30d", true));
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->cache_hit);
  EXPECT_EQ(verifies_, verifies) << "a forced job looked at the file";
}

TEST_F(PersistedCache, AForcedRequestJoiningBeforeTheCheckEndsTurnsTheJobToAScan) {
  WriteValid();
  latch_.Open();
  Hold(&hold_verify_, true);
  Make();
  auto plain = GetAsync(Request());
  // The plain request's job is now inside the check and held there, which is the moment the forced
  // one has to join.
  AwaitCounter(verifies_, 1);
  auto forced = GetAsync(Request("30d", true));
  // Both requests must be waiting before the check is let go. Otherwise the plain one could be
  // answered from the file before the forced one arrived.
  AwaitWaiting(2);
  Hold(&hold_verify_, false);
  AwaitReady(plain);
  AwaitReady(forced);
  auto a = plain.get(), b = forced.get();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->cache_hit);
  EXPECT_FALSE(b->cache_hit);
  // One scan answers both requests.
  EXPECT_EQ(latch_.Started(), 1);
  EXPECT_TRUE(Exists(FileOf(Key()))) << "a file that still matched was deleted";
}

TEST_F(PersistedCache, AnEnvironmentThatMovedOnDuringTheCheckKeepsTheFile) {
  WriteValid();
  latch_.Open();
  // The job began on 2026-12-19 and the current date moves to 2026-12-20 while its file is
  // checked. The file still matches its own key, so missing the cache is no reason to delete it.
  verify_hook_ = [this] { env_.civil_date = "2026-12-20"; };  // runs under mu_
  Make();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->cache_hit);
  {
    std::lock_guard lock(mu_);
    verify_hook_ = nullptr;
  }
  m_->Shutdown();
  // FileOf(Key()) works from env_, so the old date must be back or the next line would look for
  // another day's file.
  SetCivilDate("2026-12-19");
  EXPECT_TRUE(Exists(FileOf(Key())));
}

TEST_F(PersistedCache, AHardInvalidationDeletesEveryCacheFileAndNothingElse) {
  latch_.Open();
  Make();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  ASSERT_TRUE(m_->Get(Context::Background(), Request("90d")));
  AwaitFile(FileOf(Key()));
  AwaitFile(FileOf(Key("90d")));
  m_->Shutdown();
  // This manager wrote none of the files, so they have to be found in the folder and not from its
  // own memory of keys.
  Make();
  // Each of the three decoys fails the match differently: the first has neither prefix nor suffix,
  // the second has only the prefix, and the third has both but is a folder.
  WriteText(Base() + "/notes.txt", "mine");
  WriteText(Base() + "/settings-overview-v1-x.txt", "mine");
  fs::create_directories(Base() + "/settings-overview-v1-dir.json");
  auto end = m_->BeginHardInvalidation();
  end();  // returns once the files are gone
  EXPECT_FALSE(Exists(FileOf(Key())));
  EXPECT_FALSE(Exists(FileOf(Key("90d"))));
  EXPECT_TRUE(Exists(Base() + "/notes.txt"));
  EXPECT_TRUE(Exists(Base() + "/settings-overview-v1-x.txt"));
  EXPECT_TRUE(Exists(Base() + "/settings-overview-v1-dir.json"));
}

TEST_F(PersistedCache, ABaseReplacedByALinkLosesNothingOutsideIt) {
  const std::string outside = dir_.Join("outside");
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0700);
  const std::string planted = outside + "/settings-overview-v1-" + SettingsOverviewHex(Key()) + ".json";
  std::ofstream(planted) << RecordJson(Key(), fingerprint_, ValidValue()).dump();
  ::chmod(planted.c_str(), 0600);
  // Only the parent is created, because Base() itself must be free to become the link.
  fs::create_directories(dir_.Join("cache"));
  fs::create_symlink(outside, Base());
  latch_.Open();
  Make();
  auto view = m_->Get(Context::Background(), Request());
  ASSERT_TRUE(view);
  // The planted file is valid and both modes are right, so the link is the only ground for
  // refusing it.
  EXPECT_FALSE(view->cache_hit) << "read through a link";
  m_->BeginHardInvalidation()();
  m_->Shutdown();
  EXPECT_TRUE(Exists(planted));
  EXPECT_EQ(fs::read_symlink(Base()), outside);
}

TEST_F(PersistedCache, AFailedWriteTurnsTheCacheOffWhileHardInvalidationsStillDelete) {
  latch_.Open();
  WriteValid("90d");                                      // a file this manager would otherwise serve
  fs::create_directories(FileOf(Key()) + "/in-the-way");  // the rename cannot replace a folder
  Make();
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // The write follows the answer.
  for (const auto until = std::chrono::steady_clock::now() + kTestEventWait; m_->PersistedCacheOn();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the failed write left the cache on";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The file planted for 90d is valid, so a hit here would show that the folder was still being
  // read.
  auto other = m_->Get(Context::Background(), Request("90d"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->cache_hit) << "read after the cache was turned off";
  m_->BeginHardInvalidation()();
  EXPECT_FALSE(Exists(FileOf(Key("90d"))));
  m_->Shutdown();
}

TEST_F(PersistedCache, WithoutACacheRootJobsAlwaysScan) {
  latch_.Open();
  // An empty root and one of two spaces must both count as no root at all.
  for (std::optional<std::string> root : {std::optional<std::string>(""), std::optional<std::string>("  ")}) {
    cache_root_override_ = root;
    Make();
    ASSERT_TRUE(m_->Get(Context::Background(), Request()));
    m_->Shutdown();
  }
  EXPECT_FALSE(Exists(Base()));
  // Built from Deps() without Extend, so that the callback for the root can throw. The check
  // accepts everything, which leaves the throw as the only obstacle.
  SettingsOverviewManagerDeps d = Deps();
  d.cache_dir = []() -> std::string { throw std::runtime_error("no home"); };
  d.verify_persisted_manifest = [](const Context&, const SettingsOverviewEnvironment&,
                                   const SettingsOverviewFingerprint&) { return Error{}; };
  m_ = std::make_unique<SettingsOverviewManager>(d);
  ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  // Ending an invalidation must also work when there is no folder to clear.
  m_->BeginHardInvalidation()();
  m_->Shutdown();
  EXPECT_FALSE(Exists(Base()));
}

// The request for an evicted key comes back before the deletion of its file runs:
// the file stays and serves it.
TEST_F(PersistedCache, AnEvictedSlotsFileSurvivesWhenItsKeyReturnsFirst) {
  ScanScript s;
  s.keep_environment = true;
  SetScript(s);
  latch_.Open();
  Make();
  // Gives distinct strings of equal length, not calendar dates: 0 becomes 2026-01-100 and 63
  // becomes 2026-01-163. Each makes another key for the same request.
  auto date = [](int i) { return "2026-01-" + std::to_string(100 + i); };
  for (int i = 0; i < 64; ++i) {
    SetCivilDate(date(i));
    ASSERT_TRUE(m_->Get(Context::Background(), Request()));
  }
  // Every file written: a write is a job's last step, after its answer.
  std::vector<std::string> files;
  // Sets each date again only to work out its file name; no request is made.
  for (int i = 0; i < 64; ++i) {
    SetCivilDate(date(i));
    files.push_back(FileOf(Key()));
  }
  for (const auto& f : files) {
    for (const auto until = std::chrono::steady_clock::now() + kTestEventWait; !Exists(f);) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << f;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string first = files[0], second = files[1];
  // A scan copies the script when it starts, so this comes before the newcomer's request. With
  // keep_environment still on, its scan would later set env_ back to the newcomer's date.
  SetScript({});
  latch_.Close();
  int calls = cache_dir_calls_;
  Hold(&hold_cache_dir_, true);
  SetCivilDate("2027-01-01");
  auto newcomer = GetAsync(Request());  // evicts day 0
  // Two more calls to cache_dir are awaited for each of the two requests. They stay blocked in the
  // callback, so none has learned the root, and no file can be deleted through them before day 0's
  // key is back.
  AwaitCounter(cache_dir_calls_, calls + 2);
  SetCivilDate(date(0));
  auto returning = GetAsync(Request());  // evicts day 1
  AwaitCounter(cache_dir_calls_, calls + 4);
  Hold(&hold_cache_dir_, false);
  // The latch is still closed, so this request can end only by being served from its file. The
  // newcomer needs a scan and waits for the latch to open.
  AwaitReady(returning);
  auto view = returning.get();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->cache_hit);
  latch_.Open();
  AwaitReady(newcomer);
  m_->Shutdown();
  EXPECT_TRUE(Exists(first));
  EXPECT_FALSE(Exists(second));
}

// A write and a hard invalidation at every interleaving the scheduler gives: once the
// fence has ended, no file written before it is left.
TEST_F(PersistedCache, AHardInvalidationRacingAWriteLeavesNoFileFromBeforeIt) {
  Make();
  for (int round = 0; round < 40; ++round) {
    // Scans add up over the rounds, so each round waits for one more than it found.
    const int before = latch_.Started();
    latch_.Release();
    auto pending = GetAsync(Request("30d", true));
    latch_.AwaitStarted(before + 1);
    // Even rounds invalidate at once. Odd ones wait longer each time, from 50 microseconds in
    // round 1 to 1,950 in round 39, which moves the invalidation across the scan's end and the
    // write.
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    m_->BeginHardInvalidation()();
    EXPECT_FALSE(Exists(FileOf(Key()))) << "round " << round;
    latch_.Open();  // a request that started over after the fence ends
    AwaitReady(pending);
    ASSERT_TRUE(pending.get());
    latch_.Close();
    // Drops this round's entry and file, so a file found in the next round cannot be a leftover.
    m_->BeginHardInvalidation()();
  }
}

// A child whose manager writes numbered overviews is killed at random moments: the
// file is always one whole overview, at least the last one the child saw written.
TEST(PersistedCacheKilled, AKilledWriterLeavesTheOldFileOrTheNew) {
  fileutil::testing::TempDir dir;
  // The fixed seed repeats the same random draws in each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(20261219);
  // The name must come out the same as the child's, so the key is built from the writer's own
  // request and environment.
  const SettingsOverviewCacheKey key =
      NewSettingsOverviewCacheKey(CacheWriterRequest(), CacheWriterEnvironment());
  const std::string path =
      dir.Join("settings-overview/settings-overview-v1-") + SettingsOverviewHex(key) + ".json";
  int64_t next = 1;
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    fileutil::testing::KillRun run = fileutil::testing::RunAndKill(
        KESTRUNE_OVERVIEW_CACHE_WRITER, "cache", dir.path(), static_cast<uint64_t>(next), 3000, rng);
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(run.last_committed.has_value()) << "the child never wrote";
    auto read = ReadSettingsOverviewPersistedCache(path, key);
    ASSERT_TRUE(read) << "torn or invalid file: " << read.error().Text();
    const int64_t found = read->record.value.generated_at;
    // The file may be ahead of the last number reported, because the child can die after a write
    // took effect and before it said so. Being behind would mean a reported write was lost.
    EXPECT_GE(found, static_cast<int64_t>(*run.last_committed));
    // The number of buckets follows from the overview's number: 1 gives 919 and 2 gives 838. A
    // file mixing parts of two overviews would not add up.
    EXPECT_EQ(read->record.value.buckets.size(), static_cast<size_t>(found * 7919 % 1000));
    // The next child starts above both numbers, so they keep rising over the cycles: 40 reported
    // and 41 found gives 42. Starting lower could make an old file pass for a new one.
    next = std::max<int64_t>(found, static_cast<int64_t>(*run.last_committed)) + 1;
  }
}

}  // namespace
}  // namespace kestrune::desktop::overview
