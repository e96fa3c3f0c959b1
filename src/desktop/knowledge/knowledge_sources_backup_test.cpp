// Knowledge backups written and restored through the dialogs, the strict reading of
// a backup file, and the legacy memory migration of a tab, over the real store.
#include "desktop/knowledge/knowledge_sources_backup.h"
#include "desktop/settings/workspace_files.h"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <string_view>
#include <thread>

#include "base/filepath.h"
#include "base/json_raw.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_sources_testing.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "fileutil/test_children.h"
#include "i18n/testing.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/ids.h"
#include "memory/store.h"
#include "platform/shell/bridge.h"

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
  std::unique_ptr<testing::KnowledgeOwners> Other(const std::string& name = "other-state") {
    auto other = std::make_unique<testing::KnowledgeOwners>();
    const std::string dir = home_.Join(name);
    KnowledgeDesktopSeams seams;
    seams.open_service = [dir](std::string_view) { return knowledge::assembly::OpenService(dir); };
    EXPECT_FALSE(other->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
    return other;
  }
};

TEST_F(KnowledgeBackupTest, ABackupIsWrittenPrivatelyAndRestoredWhole) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  Fill();
  auto m = app_->Methods();
  // Without a window yet, said in the interface's language, and still the refusal.
  for (const char* method : {"KnowledgeExportBackup", "KnowledgeRestoreBackup"}) {
    auto early = m[method](Context::Background(), Json::array());
    ASSERT_FALSE(early) << method;
    EXPECT_EQ(early.error().Text(), "桌面窗口尚未就绪") << method;
    EXPECT_TRUE(early.error().Is(kErrDesktopRuntime)) << method;
  }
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
  // The home folder first, never the folder the process started in.
  EXPECT_EQ(save.default_directory, detail::dialogDefaultDirectory(""));
  EXPECT_FALSE(save.default_directory.empty());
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
  // Once a file was chosen, the next dialog opens in its folder.
  ASSERT_EQ(window_.SaveDialogs().size(), 3u);
  EXPECT_EQ(window_.SaveDialogs()[2].default_directory, files_.path());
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

// A damaged backup chosen in the restore's dialog is refused in the language of the
// call, through the page's own bridge, and nothing of it comes into the store: a file
// that is not one backup's JSON, and one whose header or contents no longer match.
TEST_F(KnowledgeBackupTest, ADamagedBackupIsRefusedInTheInterfacesLanguageAndRestoresNothing) {
  Fill();
  Start();
  const std::string path = files_.Join("b.kestrune-knowledge.json");
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  const std::string good = ReadAll(path);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  knowledge::KnowledgeBundle decoded;
  ASSERT_FALSE(DecodeKnowledgeBackup(good, &decoded));
  const std::string bundle_hash = decoded.bundle_hash;
  ASSERT_EQ(bundle_hash.size(), 64u);
  struct Case {
    std::string name, text;
    std::array<std::string, 3> want;
  } cases[] = {
      {"an extra key", with("\"formatVersion\"", "\"extra\": true,\n  \"formatVersion\""),
       {"read Kestrune knowledge backup: json: unknown field \"extra\"",
        "无法读取 Kestrune 知识备份：json：未知字段 \"extra\"", "無法讀取 Kestrune 知識備份：json：未知欄位 \"extra\""}},
      {"a second value", good + "\n{}\n",
       {"read Kestrune knowledge backup: unexpected trailing JSON value",
        "无法读取 Kestrune 知识备份：JSON 内容结束后还有多余的值", "無法讀取 Kestrune 知識備份：JSON 內容結束後還有多餘的值"}},
      {"a later format", with("\"formatVersion\": 1", "\"formatVersion\": 9"),
       {"knowledge backup header is invalid or unsupported", "知识备份的文件头无效或不受支持",
        "知識備份的檔頭無效或不受支援"}},
      {"a value changed by hand", with("High water at six", "High water at ten"),
       {"knowledge backup object failed integrity validation", "知识备份中有对象未通过完整性校验",
        "知識備份中有物件未通過完整性校驗"}},
      {"a checksum changed by hand", with(bundle_hash, std::string(64, '0')),
       {"knowledge backup checksum does not match its contents", "知识备份的校验和与内容不符",
        "知識備份的校驗和與內容不符"}},
  };
  const shell::Methods m = app_->Methods();
  auto before = Service().ExportBundle();
  ASSERT_TRUE(before);
  const std::array<const i18n::Messages*, 3> languages = {&i18n::English(), &i18n::SimplifiedChinese(),
                                                          &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    const std::string file = files_.Join("damaged.kestrune-knowledge.json");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    for (size_t lang = 0; lang < languages.size(); ++lang) {
      i18n::testing::ScopedInterface said(*languages[lang]);
      Answer({.open_paths = {file}});
      auto reply = ParseJson(shell::Dispatch(m, Context::Background(), R"({"name":"KnowledgeRestoreBackup","args":[]})"));
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->value("error", ""), c.want[lang]) << c.name << " " << *reply;
    }
  }
  auto after = Service().ExportBundle();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->objects, before->objects) << "a refused backup imported something";
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});
}

// The compact value with a run of odd white space after every structural character
// outside strings but the last: what a hand-edited or foreign-written backup may hold.
std::string OddlySpaced(std::string_view compact) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (i + 1 < compact.size() && std::string_view("{[,:}]").find(c) != std::string_view::npos) {
      out.append(" \t\r\n  ");
    }
  }
  return out;
}

// Escapes that a parse would undo, spelled out inside the value's strings, and the
// escapes an encoder writes for "<", ">" and "&" written out as the plain characters.
std::string Escaped(std::string value) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"é", "\\u00e9"},
                          {"/", "\\/"},
                          {"\\u003c", "<"},
                          {"\\u0026", "&"},
                          {"\\u003e", ">"}}) {
    value = strings::ReplaceAll(value, from, to);
  }
  return value;
}

// A backup object whose value is written with odd spacing and escapes comes into
// another store as exactly the bytes its hash covers, whether the hash is over the
// value's compact form (what an export writes, re-indented) or over the bytes as the
// file holds them; and that store's own backup restores them byte for byte again.
TEST_F(KnowledgeBackupTest, AnOddlySpacedAndEscapedValueIsRestoredByteForByte) {
  Fill();
  const std::string path = files_.Join("plain.kestrune-knowledge.json");
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  knowledge::KnowledgeBundle bundle;
  ASSERT_FALSE(DecodeKnowledgeBackup(ReadAll(path), &bundle));
  auto source = std::find_if(bundle.objects.begin(), bundle.objects.end(),
                             [](const knowledge::KnowledgeBundleObject& o) { return o.type == "source"; });
  ASSERT_NE(source, bundle.objects.end());
  const std::string escaped = Escaped(*json::Compact(source->value.bytes));
  for (std::string_view part : {"\\u00e9", "\\/", "<&>"})
    ASSERT_NE(escaped.find(part), std::string::npos) << "the fixture's value has no " << part;
  const std::string spaced = OddlySpaced(escaped);

  struct Case {
    std::string name, hashed;
  } cases[] = {{"hash over the compact form", escaped}, {"hash over the bytes as written", spaced}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file as a person or another program wrote it: the odd value spliced in raw.
    const std::string marker = "\"value-to-splice\"";
    knowledge::KnowledgeBundle odd = bundle;
    auto at = odd.objects.begin() + (source - bundle.objects.begin());
    at->value.bytes = marker;
    at->object_hash = knowledge::hashBytes(c.hashed);
    odd.bundle_hash = knowledge::knowledgeBundleHash(odd);
    std::string text = IndentKnowledgeBackupJSON(*knowledge::EncodeBundle(odd));
    text.replace(text.find(marker), marker.size(), spaced);
    const std::string file = files_.Join("odd.kestrune-knowledge.json");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    const std::string n = std::to_string(&c - cases);
    auto other = Other("other-state-" + n);
    auto restored = KnowledgeRestoreBackupFromPath(*other->knowledge(), file);
    ASSERT_TRUE(restored) << restored.error().Text();
    auto service = other->knowledge()->OrvelKnowledge();
    ASSERT_TRUE(service);
    auto stored = (*service)->store().Get("source", at->id);
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(stored->value, c.hashed);
    EXPECT_EQ(stored->object_hash, knowledge::hashBytes(c.hashed));

    // The restored store's backup, restored into a third store.
    const std::string again = files_.Join("again.kestrune-knowledge.json");
    ASSERT_FALSE(KnowledgeExportBackupToPath(*other->knowledge(), again));
    auto third = Other("third-state-" + n);
    auto round = KnowledgeRestoreBackupFromPath(*third->knowledge(), again);
    ASSERT_TRUE(round) << round.error().Text();
    auto third_service = third->knowledge()->OrvelKnowledge();
    ASSERT_TRUE(third_service);
    auto kept = (*third_service)->store().Get("source", at->id);
    ASSERT_TRUE(kept) << kept.error().Text();
    EXPECT_EQ(kept->value, c.hashed);
    EXPECT_EQ(kept->object_hash, stored->object_hash);
  }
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

// The file of a bundle holding values in forms of their own, one of them beside a
// plain value that happens to hold the text the encoder first sets aside values with:
// every value reads back as the very bytes it had.
TEST(KnowledgeBackupFile, ValuesInFormsOfTheirOwnReadBackAsTheyWere) {
  knowledge::KnowledgeBundle bundle;
  bundle.format_version = 1;
  bundle.product = "Kestrune IDE";
  bundle.exported_at = Time::Unix(1767000000);
  const std::vector<std::string> values = {
      R"({"plain":"\u0000kestrune-backup-exact-value-0"})",
      "{ \"spaced\" :\t[ 1 ,2 ] }",
      R"({"html":"<&>","slash":"a\/b","e":"\u00e9"})",
      "[\n]",
      R"({"nested":{"k":"\u0000kestrune-backup-exact-value-1","odd": true }})",
  };
  for (size_t i = 0; i < values.size(); ++i)
    bundle.objects.push_back(
        {"claim", Sprintf("claim-%d", i), std::string(64, 'a'), json::RawMessage{values[i]}});
  auto text = EncodeKnowledgeBackup(bundle);
  ASSERT_TRUE(text) << text.error().Text();
  knowledge::KnowledgeBundle back;
  ASSERT_FALSE(DecodeKnowledgeBackup(*text, &back)) << *text;
  ASSERT_EQ(back.objects.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& got = back.objects[i].value.bytes;
    // The first value is written indented, as every plain one is; the rest exactly.
    EXPECT_EQ(i == 0 ? *json::Compact(got) : got, values[i]) << i;
  }
}

// Files that try to make the bytes handed on differ from the value the decoder read:
// a key given twice or in other letter case, the list of objects given twice, a null
// value, values at the ends of their entries. What reaches the import is always the
// decoder's value, in the file's own spelling at most.
TEST(KnowledgeBackupFile, TheBytesHandedOnAreAlwaysTheDecodedValue) {
  const std::string head =
      R"({"formatVersion":1,"product":"Kestrune IDE","exportedAt":"2026-01-01T00:00:00Z",)";
  auto entry = [](const std::string& members) { return "{\"type\":\"claim\",\"id\":\"c\"," + members + "}"; };
  const std::string cases[] = {
      head + R"("objects":[)" + entry(R"("value":{"a":1},"value":{ "b" : 2 })") + "]}",
      head + R"("objects":[)" + entry(R"("value":{ "a" : 1 },"VALUE":{"b":2})") + "]}",
      head + R"("objects":[)" + entry(R"("Value" : [ 1 , 2 ] ,"objectHash":"x")") + "]}",
      head + R"("objects":[)" + entry(R"("value":{ "first":1 })") + R"(],"objects":[)" +
          entry(R"("value":{ "second" : 2 })") + "," + entry(R"("value":"\u00e9")") + "]}",
      head + R"("objects":[)" + entry(R"("value":null)") + "," + entry(R"("value": 1.50 )") + "]}",
      head + R"("objects":[)" + entry(R"("objectHash":"x")") + "," + entry(R"("value":true)") + "]}",
  };
  for (const std::string& text : cases) {
    knowledge::KnowledgeBundle ours, reference;
    ASSERT_FALSE(knowledge::DecodeBundle(text, &reference)) << text;
    ASSERT_FALSE(DecodeKnowledgeBackup(text, &ours)) << text;
    ASSERT_EQ(ours.objects.size(), reference.objects.size()) << text;
    for (size_t i = 0; i < ours.objects.size(); ++i) {
      const std::string& got = ours.objects[i].value.bytes;
      EXPECT_EQ(got.empty() ? "" : *json::Compact(got), reference.objects[i].value.bytes)
          << text << " #" << i;
    }
  }
}

// A writer killed at any moment of an export, over an older backup: the file is the
// older backup or the whole new one, still private, and the next export goes through,
// taking away what the killed writer left beside it, and restores.
TEST_F(KnowledgeBackupTest, AnExportKilledMidwayLeavesAWholeBackup) {
  // A small store: the file's flush, not the encoding, takes most of each export,
  // so kills land inside writes often.
  Fill();
  const std::string path = files_.Join("killed.kestrune-knowledge.json");
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  auto whole = [&](const std::string& text) {
    knowledge::KnowledgeBundle b;
    Error err = DecodeKnowledgeBackup(text, &b);
    return err ? err.Text() : "";
  };
  const std::string first = ReadAll(path);
  // Kills spread over whole exports, until one has landed inside a write (its
  // temporary file is left) and one after a write replaced the file. Where the disk
  // syncs at once a write lasts only microseconds, so every other child also kills
  // itself the moment its temporary file appears: a thread of its own waits for the
  // file's creation in the folder, while the writer goes on to fill and sync it.
  bool torn_write = false, replaced = false;
  std::mt19937 rng(191);
  for (int round = 0; round < 400 && !(torn_write && replaced); ++round) {
    const bool kill_at_temp_file = round % 2 == 1;
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) -> int {
          if (kill_at_temp_file) {
            const int events = ::inotify_init1(IN_CLOEXEC);
            if (events < 0 || ::inotify_add_watch(events, files_.path().c_str(), IN_CREATE) < 0) return 2;
            std::thread([events] {
              alignas(inotify_event) char buf[4096];
              for (;;) {
                const ssize_t n = ::read(events, buf, sizeof buf);
                if (n <= 0) continue;
                for (char* p = buf; p < buf + n;) {
                  const auto* ev = reinterpret_cast<const inotify_event*>(p);
                  if (ev->len > 0 && std::string_view(ev->name).starts_with(".atomic-"))
                    ::kill(::getpid(), SIGKILL);
                  p += sizeof(inotify_event) + ev->len;
                }
              }
            }).detach();
          }
          fileutil::testing::Report(out, "exporting");
          for (;;) (void)KnowledgeExportBackupToPath(Bridge(), path);
        },
        50000, rng);
    ASSERT_TRUE(outcome.killed()) << round;
    const std::string now = ReadAll(path);
    ASSERT_EQ(whole(now), "") << "a torn backup in round " << round;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << round;
    replaced = replaced || now != first;
    for (const auto& e : std::filesystem::directory_iterator(files_.path()))
      torn_write = torn_write || e.path().filename().string().starts_with(".atomic-");
  }
  EXPECT_TRUE(torn_write) << "no kill landed inside a write";
  EXPECT_TRUE(replaced) << "no export in a child ever finished";
  ASSERT_FALSE(KnowledgeExportBackupToPath(Bridge(), path));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(files_.path()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"killed.kestrune-knowledge.json"});
  auto other = Other();
  auto restored = KnowledgeRestoreBackupFromPath(*other->knowledge(), path);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_GT(restored->imported, 0);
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
