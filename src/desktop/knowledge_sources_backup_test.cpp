// Knowledge backups written and restored through the dialogs, the strict reading of
// a backup file, and the legacy memory migration of a tab, over the real store.
#include "desktop/knowledge_sources_backup.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/knowledge_sources_testing.h"
#include "knowledge/assembly/assembly.h"
#include "memory/store.h"

namespace kestrune::desktop {
namespace {

using testing::KnowledgeSourcesTest;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KnowledgeBackupTest : public KnowledgeSourcesTest {
 protected:
  // One capture, so that the store has objects to back up.
  void Fill() {
    knowledge::capture::CaptureRequest r;
    r.source_type = "web";
    r.location = "https://example.org/tides";
    r.title = "Tides <&> \"quoted\" é";
    r.content = "High water at six, low water at noon.";
    auto got = Bridge().capture()(Context::Background(), Service(), r);
    ASSERT_TRUE(got) << got.error().Text();
  }
  // A second App whose bridge opens a store of its own.
  std::unique_ptr<App> Other() {
    auto other = std::make_unique<App>();
    const std::string dir = home_.Join("other-state");
    KnowledgeDesktopSeams seams;
    seams.open_service = [dir](std::string_view) { return knowledge::assembly::OpenService(dir); };
    EXPECT_FALSE(other->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    return other;
  }
};

TEST_F(KnowledgeBackupTest, ABackupIsWrittenPrivatelyAndRestoredWhole) {
  Fill();
  auto m = app_->Methods();
  EXPECT_EQ(m["KnowledgeExportBackup"](Context::Background(), Json::array()).error().Text(),
            "desktop runtime unavailable");
  EXPECT_EQ(m["KnowledgeRestoreBackup"](Context::Background(), Json::array()).error().Text(),
            "desktop runtime unavailable");
  Start();

  Answer({.save_path = std::nullopt});
  auto cancelled = m["KnowledgeExportBackup"](Context::Background(), Json::array());
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(*cancelled, "");
  ASSERT_EQ(window_.SaveDialogs().size(), 1u);
  const shell::SaveDialogOptions save = window_.SaveDialogs()[0];
  EXPECT_EQ(save.title, "导出 Kestrune 知识备份");
  EXPECT_EQ(save.default_name, "Kestrune-Knowledge-backup.kestrune-knowledge.json");
  EXPECT_EQ(save.filter_name, "Kestrune 知识备份");
  EXPECT_EQ(save.patterns, std::vector<std::string>{"*.kestrune-knowledge.json"});
  EXPECT_TRUE(save.default_directory.empty());
  EXPECT_TRUE(std::filesystem::is_empty(files_.path()));

  Answer({.save_path = files_.Join("mine")});
  auto written = m["KnowledgeExportBackup"](Context::Background(), Json::array());
  ASSERT_TRUE(written) << written.error().Text();
  const std::string path = files_.Join("mine.kestrune-knowledge.json");
  EXPECT_EQ(*written, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 1,\n  \"product\": ")) << text.substr(0, 80);
  Answer({.save_path = files_.Join("UPPER.KESTRUNE-KNOWLEDGE.JSON")});
  EXPECT_EQ(*m["KnowledgeExportBackup"](Context::Background(), Json::array()),
            files_.Join("UPPER.KESTRUNE-KNOWLEDGE.JSON"));
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});

  Answer({.open_paths = {}});
  auto none = m["KnowledgeRestoreBackup"](Context::Background(), Json::array());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->dump(), R"({"bundleHash":"","imported":0,"skipped":0,"excludedRuntime":0,"sequence":0,"cancelled":true})");
  ASSERT_EQ(window_.OpenDialogs().size(), 1u);
  EXPECT_EQ(window_.OpenDialogs()[0].title, "恢复 Kestrune 知识备份");
  ASSERT_EQ(window_.OpenDialogs()[0].filters.size(), 1u);
  EXPECT_EQ(window_.OpenDialogs()[0].filters[0].name, "Kestrune 知识备份");
  EXPECT_EQ(window_.OpenDialogs()[0].filters[0].patterns, "*.kestrune-knowledge.json");

  // Into the store it came from: everything is already there.
  Answer({.open_paths = {path}});
  auto same = m["KnowledgeRestoreBackup"](Context::Background(), Json::array());
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ((*same)["imported"], 0);
  EXPECT_GT((*same)["skipped"].get<int64_t>(), 0);
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"backup_restored " + (*same)["bundleHash"].get<std::string>()});

  // Into another store: the re-indented values still match their hashes.
  auto other = Other();
  auto before = (*other->knowledge()->OrvelKnowledge())->ExportBundle();
  ASSERT_TRUE(before);
  auto restored = KnowledgeRestoreBackupFromPath(*other->knowledge(), " " + path + " ");
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_GT(restored->imported, 0);
  EXPECT_EQ(restored->imported + restored->skipped, (*same)["skipped"].get<int64_t>());
  auto back = (*other->knowledge()->OrvelKnowledge())->ExportBundle();
  ASSERT_TRUE(back);
  auto mine = Service().ExportBundle();
  ASSERT_TRUE(mine);
  EXPECT_EQ(back->objects, mine->objects);
}

TEST_F(KnowledgeBackupTest, OnlyExactlyOneDeclaredBundleIsRead) {
  Fill();
  const std::string path = files_.Join("b.kestrune-knowledge.json");
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  const std::string good = ReadAll(path);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"an extra key at the top", with("\"formatVersion\"", "\"extra\": true,\n  \"formatVersion\""),
       "read Kestrune knowledge backup: json: unknown field \"extra\""},
      {"an extra key in an entry", with("\"objectHash\"", "\"note\": 1, \"objectHash\""),
       "read Kestrune knowledge backup: json: unknown field \"note\""},
      {"a second value", good + "\n{}\n", "read Kestrune knowledge backup: unexpected trailing JSON value"},
      {"a second list", good + "[1]", "read Kestrune knowledge backup: unexpected trailing JSON value"},
      {"cut short", good.substr(0, good.size() / 2), ""},
      {"trailing garbage", good + " garbage", ""},
      {"not an object", "[1, 2]", ""},
  };
  auto other = Other();
  auto before = (*other->knowledge()->OrvelKnowledge())->ExportBundle();
  ASSERT_TRUE(before);
  for (const Case& c : cases) {
    const std::string file = files_.Join("bad.kestrune-knowledge.json");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto got = KnowledgeRestoreBackupFromPath(*other->knowledge(), file);
    ASSERT_FALSE(got) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Text().starts_with("read Kestrune knowledge backup: ")) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
  auto after = (*other->knowledge()->OrvelKnowledge())->ExportBundle();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->objects, before->objects) << "a refused backup imported something";
  auto missing = KnowledgeRestoreBackupFromPath(*other->knowledge(), files_.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Text().starts_with("read Kestrune knowledge backup")) << missing.error().Text();

  // Strings keep their escapes, and the indentation adds only white space outside them.
  EXPECT_EQ(IndentKnowledgeBackupJSON(R"({"a":[],"b":{"c":"x\"y,{:}\\","d":[1,{}]}})"),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": \"x\\\"y,{:}\\\\\",\n    \"d\": [\n      1,\n      {}\n    ]\n  }\n}");
}

// A disk that fills up while a new backup is written (a small file size limit stands
// for it) fails the export with the write's error and leaves the older backup whole.
TEST_F(KnowledgeBackupTest, AnExportThatRunsOutOfRoomKeepsTheOlderBackup) {
  Fill();
  const std::string path = files_.Join("kept.kestrune-knowledge.json");
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  const std::string older = ReadAll(path);
  knowledge::capture::CaptureRequest more;
  more.source_type = "web";
  more.location = "https://example.org/more";
  more.title = "More";
  more.content = std::string(20000, 'w') + " more words";
  ASSERT_TRUE(Bridge().capture()(Context::Background(), Service(), more));

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = static_cast<rlim_t>(older.size() + 1000);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = KnowledgeExportBackupToPath(Bridge(), path);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(err) << "the export went through a limit below its size";
  EXPECT_EQ(ReadAll(path), older);
  for (const auto& e : std::filesystem::directory_iterator(files_.path()))
    EXPECT_EQ(e.path().filename(), "kept.kestrune-knowledge.json") << "a partial file was left";
}

TEST_F(KnowledgeBackupTest, TheLegacyMemoriesOfATabAreMigratedInSteps) {
  auto m = app_->Methods();
  auto roots = Bridge().ResolveRoots();
  ASSERT_TRUE(roots);
  const memory::Store store = memory::StoreFor(roots->state_home, work_.path());
  EXPECT_EQ(store.dir, filepath::JoinElems({roots->state_home, "projects",
                                            std::string(strings::ReplaceAll(work_.path(), "/", "-")), "memory"}));
  EXPECT_EQ(store.global_dir, filepath::JoinElems({roots->state_home, "memory", "global"}));
  ASSERT_FALSE(store.Save(memory::Memory{.name = "tides", .title = "Tides", .description = "when the water is high",
                                         .type = "project", .body = "High water at six."})
                   .err);

  auto inventory = m["KnowledgeLegacyInventory"](Context::Background(), Json::array({""}));
  ASSERT_TRUE(inventory) << inventory.error().Text();
  ASSERT_EQ(inventory->size(), 1u);
  EXPECT_EQ((*inventory)[0]["name"], "tides");
  EXPECT_EQ(m["KnowledgeLegacyInventory"](Context::Background(), Json::array({"tab_gone"})).error().Text(),
            "knowledge migration tab is unavailable");

  Start();
  auto shadow = m["KnowledgeShadowMigrateLegacy"](Context::Background(), Json::array({""}));
  ASSERT_TRUE(shadow) << shadow.error().Text();
  EXPECT_EQ((*shadow)["imported"], 1);
  auto again = m["KnowledgeShadowMigrateLegacy"](Context::Background(), Json::array({"tab_k"}));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)["imported"], 0);
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"legacy_shadow_imported 1"});

  auto nothing = m["KnowledgeCompleteLegacyMigration"](Context::Background(), Json::array({Json::array()}));
  auto done = m["KnowledgeCompleteLegacyMigration"](Context::Background(),
                                                    Json::array({Json::array({(*shadow)["journals"][0]["id"]})}));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->size(), 1u);
  std::vector<std::string> want = {"legacy_shadow_imported 1"};
  if (nothing) want.push_back("legacy_migration_completed 0");
  want.push_back("legacy_migration_completed 1");
  EXPECT_EQ(ChangesSoFar(), want);
}

TEST_F(KnowledgeBackupTest, WithoutATabTheLegacyMethodsRefuse) {
  auto tabless = Other();
  auto m = tabless->Methods();
  for (const char* method : {"KnowledgeLegacyInventory", "KnowledgeShadowMigrateLegacy"}) {
    auto got = m[method](Context::Background(), Json::array({""}));
    EXPECT_EQ(got ? "done" : got.error().Text(), "knowledge migration tab is unavailable") << method;
  }
}

}  // namespace
}  // namespace kestrune::desktop
