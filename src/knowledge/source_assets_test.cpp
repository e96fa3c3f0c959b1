/*
 * Runs the asset methods of Service on a real directory tree and judges them by error text and by
 * what is left on disk. The fixture opens a service in a world of its own for each test, stores
 * small assets and commits sources that refer to them. Failures come from the step hook, crashes
 * from a child process that kills itself at a step. Later tests use odd ids, planted links and
 * special files to check that reads and removals stay inside the assets root.
 */
#include "knowledge/source_assets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/root.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::BytesReader;
using testing::ServiceWorld;
using testing::WorldSource;

class SourceAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = world_.Open();
    // Ends the set-up on a null service, before the next line would use it.
    ASSERT_NE(service_, nullptr);
    root_ = service_->sourceAssetsRoot();
  }
  // The hook belongs to the whole process, so one left behind by a test that ended early would
  // make the next test's stores fail.
  void TearDown() override { detail::sourceAssetStepHook() = nullptr; }

  ManagedSourceAsset MustStore(const std::string& bytes, const std::string& type = "text/plain") {
    auto asset = service_->StoreSourceAsset(BytesReader(bytes), type, 1024);
    // A failed store is recorded and the test goes on with an empty record. The message is
    // evaluated only on failure, so error() is not called on a stored asset.
    EXPECT_TRUE(asset.has_value()) << asset.error().Text();
    return asset ? *asset : ManagedSourceAsset{};
  }
  // Commits a source that names current as its asset and superseded as old ones.
  void CommitSource(const std::string& id, std::optional<ManagedSourceAsset> current,
                    std::vector<std::string> superseded = {}) {
    Source s = WorldSource(id);
    s.managed_asset = std::move(current);
    s.superseded_managed_asset_ids = std::move(superseded);
    // Saved straight into the store, which is where discarding, collecting and purging look for
    // references.
    auto r = service_->store().Save(Context::Background(), "", "test", "source", id, s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string AssetDir(const ManagedSourceAsset& a) const { return root_ + "/" + a.id; }
  // Opening a service creates no assets root, so before the first store there may be nothing to
  // list.
  std::vector<std::string> Names() const { return Exists(root_) ? ListNames(root_) : std::vector<std::string>{}; }

  ServiceWorld world_;
  // Declared after world_, so it is destroyed before the world it was opened from.
  std::unique_ptr<Service> service_;
  std::string root_;
};

TEST_F(SourceAssets, StoredAssetsArePrivateAndComeBackByteForByte) {
  // The literal holds a zero byte, so its length is given: 18 written characters and the literal's
  // closing zero make 19, the byte_size expected below.
  std::string bytes = std::string("%PDF-1.7\n\0\xff binary", 19);
  ManagedSourceAsset a = MustStore(bytes, "  Application/PDF ");
  EXPECT_TRUE(a.id.starts_with("asset-")) << a.id;
  // Six characters of "asset-" and 32 that NewID adds.
  EXPECT_EQ(a.id.size(), 6u + 32u);
  // The blanks around the type are trimmed and the letters lowered before it is recorded.
  EXPECT_EQ(a.media_type, "application/pdf");
  EXPECT_EQ(a.byte_size, 19);
  EXPECT_EQ(a.content_digest, hashBytes(bytes));
  EXPECT_EQ(root_, filepath::Join(world_.state_dir(), "knowledge/assets-v1"));
  EXPECT_EQ(ModeOf(root_), 0700);
  EXPECT_EQ(ModeOf(AssetDir(a)), 0700);
  EXPECT_EQ(ModeOf(AssetDir(a) + "/source.bin"), 0600);
  EXPECT_EQ(ListNames(AssetDir(a)), std::vector<std::string>{"source.bin"});
  // The listing includes hidden names, so this also shows that the staging directory is gone after
  // the rename.
  EXPECT_EQ(Names(), std::vector<std::string>{a.id});
  auto back = service_->OpenSourceAsset(a);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, bytes);
}

TEST_F(SourceAssets, StoreRefusals) {
  // Limits are tried on both sides: 10 and 11 bytes against a maximum of 10, and types of 160 and
  // 161 bytes. An empty want marks the cases that must store.
  struct Case {
    const char* name;
    Service::AssetReader reader;
    std::string media_type;
    int64_t max;
    std::string want;  // empty: stored
  } cases[] = {
      {"exactly the maximum", BytesReader("0123456789"), "text/plain", 10, ""},
      {"one byte more", BytesReader("0123456789X"), "text/plain", 10, "managed source asset exceeds 10 bytes"},
      {"empty", BytesReader(""), "text/plain", 10, "managed source asset metadata is invalid"},
      {"no reader", nullptr, "text/plain", 10, "managed source asset requires a bounded reader"},
      {"no bound", BytesReader("a"), "text/plain", 0, "managed source asset requires a bounded reader"},
      {"bound above 64 MiB", BytesReader("a"), "text/plain", kMaxSourceAssetBytes + 1,
       "managed source asset requires a bounded reader"},
      {"blank type", BytesReader("a"), " \t", 10, "managed source asset requires a safe media type"},
      {"161-byte type", BytesReader("a"), std::string(161, 'a'), 10,
       "managed source asset requires a safe media type"},
      {"160-byte type", BytesReader("a"), std::string(160, 'a'), 10, ""},
      {"line feed", BytesReader("a"), "text/plain\nX-Evil: 1", 10, "managed source asset requires a safe media type"},
      {"carriage return at the end", BytesReader("a"), "text/plain\r", 10, ""},  // trimmed away
      {"inner carriage return", BytesReader("a"), "text\r/plain", 10,
       "managed source asset requires a safe media type"},
      {"zero byte", BytesReader("a"), std::string("text/\0plain", 11), 10,
       "managed source asset requires a safe media type"},
      {"reader fails", [](char*, size_t) -> Result<size_t> { return Fail(Error::New("disk unplugged")); },
       "text/plain", 10, "disk unplugged"},
  };
  for (const auto& c : cases) {
    // Cases that store leave their asset behind, so each is compared with the listing just before
    // it, not with an empty root.
    std::vector<std::string> before = Names();
    auto got = service_->StoreSourceAsset(c.reader, c.media_type, c.max);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(Names().size(), before.size() + 1) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_EQ(Names(), before) << c.name << ": a refused store leaves nothing behind";
  }
}

TEST_F(SourceAssets, AnInjectedFailureAtEachStepLeavesNoAsset) {
  // Paired by index with prefixes. The errors of "write", "chmod", "fsync" and "close" pass up
  // unwrapped, so their prefix is empty and the text is just "injected".
  const char* steps[] = {"mkdir", "create", "validate", "write", "chmod", "fsync", "close", "publish"};
  const char* prefixes[] = {"create managed source asset staging directory: ", "create managed source asset: ",
                            "validate managed source asset permissions: ", "", "", "", "",
                            "publish managed source asset: "};
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::string step = steps[i];
    // Captures step by value, because the hook outlives this turn of the loop.
    detail::sourceAssetStepHook() = [step](std::string_view at) {
      return at == step ? Error::New("injected") : Error{};
    };
    auto got = service_->StoreSourceAsset(BytesReader("some bytes"), "text/plain", 1024);
    ASSERT_FALSE(got.has_value()) << step;
    EXPECT_EQ(got.error().Text(), std::string(prefixes[i]) + "injected") << step;
    // "mkdir" fails before there is a staging directory, the other steps after; either way the
    // root must end up empty.
    EXPECT_EQ(Names(), std::vector<std::string>{}) << step;
  }
  // After the rename the asset exists: a failed flush hands back its record.
  detail::sourceAssetStepHook() = [](std::string_view at) { return at == "sync" ? Error::New("injected") : Error{}; };
  auto got = service_->StoreSourceAsset(BytesReader("some bytes"), "text/plain", 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "sync managed source asset directory: injected");
  // The record travels as the detail of the error, the only way for the caller to learn the new
  // id.
  const ManagedSourceAsset* published = got.error().As<ManagedSourceAsset>();
  ASSERT_NE(published, nullptr);
  // Discarding goes through the "sync" step too, so the hook has to be cleared first.
  detail::sourceAssetStepHook() = nullptr;
  EXPECT_EQ(Names(), std::vector<std::string>{published->id});
  auto back = service_->OpenSourceAsset(*published);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "some bytes");
  // An Error is true when it holds a failure, so EXPECT_FALSE means success here and in the tests
  // below.
  EXPECT_FALSE(service_->DiscardUnreferencedSourceAsset(*published));
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(SourceAssets, AChildKilledDuringAStoreLeavesNoAssetOrAWholeOne) {
  const std::string bytes(5000, 'k');
  for (const char* step : {"mkdir", "create", "validate", "write", "chmod", "fsync", "close", "publish", "sync"}) {
    std::string s = step;
    auto outcome = fileutil::testing::RunChildren(1, [&](int, int out) {
      // Set inside the child, so the parent's hook stays empty and its own opens and discards run
      // normally.
      detail::sourceAssetStepHook() = [s, out](std::string_view at) {
        if (at == s) {
          // SIGKILL cannot be caught, so the clean-up that follows an injected error does not run.
          // The report goes out first, as nothing after the kill would.
          fileutil::testing::Report(out, "at " + s);
          ::kill(::getpid(), SIGKILL);
        }
        return Error{};
      };
      auto got = service_->StoreSourceAsset(BytesReader(bytes, 1000), "text/plain", 1 << 20);
      return got ? 0 : 1;
    });
    ASSERT_EQ(outcome.size(), 1u);
    // A child that missed its step would return 0 or 1 instead, so this also proves that the step
    // was reached.
    ASSERT_TRUE(outcome[0].killed()) << step;
    // Staging directories pile up over the rounds, as nothing in this test removes them.
    for (const std::string& name : Names()) {
      if (name.starts_with(".")) {
        // A crash's staging directory stays, hidden, and is never taken for an asset.
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        continue;
      }
      // The hook is called before its step, so a kill at "publish" still precedes the rename. Of
      // the steps tried, only "sync" comes after it.
      EXPECT_EQ(s, "sync") << "a kill before the rename left the asset " << name;
      EXPECT_EQ(ReadFileOrDie(root_ + "/" + name + "/source.bin"), bytes) << step;
      // The child's record died with it, so one is rebuilt from the directory name and the known
      // bytes.
      ManagedSourceAsset a{name, "text/plain", static_cast<int64_t>(bytes.size()), hashBytes(bytes)};
      EXPECT_TRUE(service_->OpenSourceAsset(a).has_value()) << step;
      // No source names the asset, so it can be discarded even though the process that stored it
      // is gone.
      ASSERT_FALSE(service_->DiscardUnreferencedSourceAsset(a));
    }
  }
}

TEST_F(SourceAssets, AssetsRootChecks) {
  TempDir outside;
  // A link in place of the root is refused before any asset work, and nothing is
  // written into the directory it names.
  ASSERT_EQ(::symlink(outside.path().c_str(), root_.c_str()), 0);
  auto linked = service_->StoreSourceAsset(BytesReader("abc"), "text/plain", 10);
  ASSERT_FALSE(linked.has_value());
  // This refusal comes from ensurePrivateDir, whose error is passed on without a prefix. Reading
  // and purging do not call it and fail when they open the root.
  EXPECT_EQ(linked.error().Text(), "knowledge directory is unsafe: " + root_);
  EXPECT_EQ(ListNames(outside.path()), std::vector<std::string>{});
  // A well-formed record, so the failures below come from the root and not from the metadata
  // check.
  ManagedSourceAsset any{"asset-00000000000000000000000000000001", "text/plain", 3, hashBytes("abc")};
  EXPECT_TRUE(service_->OpenSourceAsset(any).error().Text().starts_with("open managed source asset root: "));
  const std::string ids[] = {any.id};
  // Opening a link fails with something other than ENOENT, so the purge does not take it for a
  // missing root and report success.
  EXPECT_TRUE(service_->purgeManagedSourceAssets(ids).Text().starts_with("open managed source asset root: "));
  ASSERT_EQ(::unlink(root_.c_str()), 0);

  // A root too open is tightened before use.
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  // mkdir's mode is subject to the umask; chmod makes sure the root really starts at 0755.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  MustStore("abc");
  EXPECT_EQ(ModeOf(root_), 0700);
}

TEST_F(SourceAssets, IntegrityChecks) {
  ManagedSourceAsset a = MustStore("0123456789");
  const std::string file = AssetDir(a) + "/source.bin";
  // on_disk replaces the stored ten bytes and record is what the caller presents. Eleven bytes
  // overrun the bound and fail in the read, hence the other prefix. Five bytes are read but differ
  // in size, and a changed last digit shows only in the digest.
  struct Case {
    const char* name;
    std::string on_disk;
    ManagedSourceAsset record;
    std::string want_prefix;
  } cases[] = {
      {"same size, other bytes", "0123456780", a, "managed source asset failed integrity verification"},
      {"grown", "0123456789+", a, "read managed source asset: "},
      {"shrunk", "01234", a, "managed source asset failed integrity verification"},
      {"upper-case digest", "0123456789", ManagedSourceAsset{a.id, a.media_type, a.byte_size, strings::ToUpper(a.content_digest)},
       "managed source asset failed integrity verification"},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(file, c.on_disk, 0600);
    // Sets the private mode again, so that a refusal is due to the content and not to the
    // permissions.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto got = service_->OpenSourceAsset(c.record);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << c.name << ": " << got.error().Text();
  }
}

TEST_F(SourceAssets, DiscardAndPurgeFollowTheSources) {
  ManagedSourceAsset current = MustStore("current");
  ManagedSourceAsset superseded = MustStore("superseded");
  ManagedSourceAsset loose = MustStore("loose");
  // Leaves one asset of each kind: current and superseded are both named by source-1, while no
  // source names loose.
  CommitSource("source-1", current, {superseded.id});
  ManagedSourceAsset other_current = MustStore("other");
  CommitSource("source-2", other_current);

  EXPECT_EQ(service_->DiscardUnreferencedSourceAsset(current).Text(),
            "managed source asset is referenced by canonical knowledge");
  EXPECT_EQ(service_->DiscardUnreferencedSourceAsset(superseded).Text(),
            "managed source asset is referenced by canonical knowledge");
  EXPECT_FALSE(service_->DiscardUnreferencedSourceAsset(loose));
  EXPECT_FALSE(Exists(AssetDir(loose)));
  // Discarding what is gone already is no error.
  EXPECT_FALSE(service_->DiscardUnreferencedSourceAsset(loose));

  // "item-x" and "source-9" match no source and add nothing. For source-1 the current asset comes
  // first, then the superseded ones.
  const std::string objects[] = {"source-1", "item-x", "source-9"};
  auto ids = service_->managedAssetIDsForDeletion(objects);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{current.id, superseded.id}));

  // Superseded assets are purged; current ones of any source are skipped.
  const std::string purge[] = {" " + superseded.id, current.id, other_current.id, superseded.id, ""};
  // The leading blank, the repeated id and the empty entry are tidied away by uniqueStrings before
  // any id is judged; with its blank, the first would fail the prefix check.
  EXPECT_FALSE(service_->purgeManagedSourceAssets(purge));
  // Gone although source-1 still lists it, because the purge spares current assets only.
  // Discarding refused the same id above.
  EXPECT_FALSE(Exists(AssetDir(superseded)));
  EXPECT_TRUE(Exists(AssetDir(current)));
  EXPECT_TRUE(Exists(AssetDir(other_current)));
}

TEST_F(SourceAssets, PurgeStopsAtAnInvalidIDAndKeepsWhatItDid) {
  ManagedSourceAsset first = MustStore("first");
  ManagedSourceAsset last = MustStore("last");
  // The middle id passes for an identifier but lacks the "asset-" prefix. By then first is
  // removed, and last is not reached.
  const std::string purge[] = {first.id, "source-1", last.id};
  EXPECT_EQ(service_->purgeManagedSourceAssets(purge).Text(), "managed source asset deletion scope is invalid");
  EXPECT_FALSE(Exists(AssetDir(first)));
  EXPECT_TRUE(Exists(AssetDir(last)));
}

// Ids from outside (a page, an imported record) and files planted in the assets root
// must never lead a read or a removal outside the root.
TEST_F(SourceAssets, HostileIDsNeverLeaveTheRoot) {
  const std::string bytes = "secret outside";
  // Where each id would lead if it were used as a path: a file that would pass the
  // integrity check is waiting there.
  const std::string knowledge_dir = filepath::Dir(root_);
  // The directory may be there already, which is as good as making it.
  ASSERT_EQ(::mkdir(knowledge_dir.c_str(), 0700) == 0 || errno == EEXIST, true);
  // Without a root the purge would take its missing-root branch and the reads would fail before
  // using the id.
  MustStore("make the root");
  ASSERT_EQ(::mkdir((knowledge_dir + "/outside").c_str(), 0700), 0);
  WriteFileOrDie(knowledge_dir + "/outside/source.bin", bytes, 0600);
  struct Case {
    std::string id;
    // The accepted ids name nothing in the root, so reading fails while removing succeeds.
    bool refused;  // false: a name of its own inside the root, where nothing is
  } cases[] = {{"../outside", true},          {"/etc", true},          {"asset-../outside", true},
               {"asset-x/../../outside", true}, {"..", true},          {".", true},
               {"asset-a/b", true},           {"outside", true},       {" ../outside ", true},
               {"asset-\xC0\xAF", true},       {std::string("asset-\0x", 8), true},
               // The identifier rule judges the trimmed text and keeps the id as given.
               {"asset-x\n", false},          {"asset-", false}};
  for (const auto& c : cases) {
    // Size and digest match the waiting file, so a read led there would succeed and the assertion
    // below would catch it.
    ManagedSourceAsset a{c.id, "text/plain", static_cast<int64_t>(bytes.size()), hashBytes(bytes)};
    auto opened = service_->OpenSourceAsset(a);
    ASSERT_FALSE(opened.has_value()) << c.id;
    const std::string scope[] = {c.id};
    if (c.refused) {
      EXPECT_EQ(opened.error().Text(), "managed source asset metadata is invalid") << c.id;
      // Both methods check the whole record. The purge gets bare ids and has its own check, hence
      // the different text.
      EXPECT_EQ(service_->DiscardUnreferencedSourceAsset(a).Text(), "managed source asset metadata is invalid")
          << c.id;
      EXPECT_EQ(service_->purgeManagedSourceAssets(scope).Text(), "managed source asset deletion scope is invalid")
          << c.id;
    } else {
      EXPECT_TRUE(opened.error().Text().starts_with("read managed source asset: ")) << c.id;
      EXPECT_FALSE(service_->DiscardUnreferencedSourceAsset(a)) << c.id;
      EXPECT_FALSE(service_->purgeManagedSourceAssets(scope)) << c.id;
    }
    // Checked after each id, so a removal that went astray is pinned to the id that caused it.
    EXPECT_EQ(ReadFileOrDie(knowledge_dir + "/outside/source.bin"), bytes) << c.id;
  }
}

TEST_F(SourceAssets, PlantedLinksAndSpecialFilesAreNeverFollowed) {
  const std::string bytes = "secret outside";
  TempDir outside;
  WriteFileOrDie(outside.Join("source.bin"), bytes, 0600);
  ASSERT_EQ(::mkdir(outside.Join("tree").c_str(), 0700), 0);
  WriteFileOrDie(outside.Join("tree/keep"), "keep", 0600);
  const std::string id = "asset-0123456789abcdef0123456789abcdef";
  // Describes the file outside exactly, so neither size nor digest would stop a read that followed
  // a link.
  const ManagedSourceAsset a{id, "text/plain", static_cast<int64_t>(bytes.size()), hashBytes(bytes)};
  const std::string dir = root_ + "/" + id;
  // Creates the root that the planted entries go into.
  MustStore("make the root");

  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here (skipped)
  } cases[] = {
      {"asset directory is a link to a directory outside",
       [&] { return ::symlink(outside.path().c_str(), dir.c_str()) == 0; }},
      {"source.bin is a link to a file outside",
       [&] {
         return ::mkdir(dir.c_str(), 0700) == 0 &&
                ::symlink(outside.Join("source.bin").c_str(), (dir + "/source.bin").c_str()) == 0;
       }},
      {"source.bin is a relative link climbing out",
       [&] {
         // Going up from the file system root stays there, so surplus ".." do no harm and the link
         // resolves from any directory no deeper than their number.
         std::string rel = "../../../../../../../../.." + outside.Join("source.bin");
         return ::mkdir(dir.c_str(), 0700) == 0 && ::symlink(rel.c_str(), (dir + "/source.bin").c_str()) == 0;
       }},
      {"a link inside the asset directory leads to a tree outside",
       [&] {
         return ::mkdir(dir.c_str(), 0700) == 0 &&
                ::symlink(outside.Join("tree").c_str(), (dir + "/source.bin").c_str()) == 0 &&
                ::symlink(outside.Join("tree").c_str(), (dir + "/escape").c_str()) == 0;
       }},
      {"source.bin is a FIFO",
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::mkfifo((dir + "/source.bin").c_str(), 0600) == 0; }},
      {"source.bin is a device",
       [&] {
         // Making a device node usually takes privileges. Without them plant returns false with
         // the directory already made; the removal at the start of the next round clears it.
         return ::mkdir(dir.c_str(), 0700) == 0 &&
                ::mknod((dir + "/source.bin").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
      {"source.bin is a directory",
       [&] { return ::mkdir(dir.c_str(), 0700) == 0 && ::mkdir((dir + "/source.bin").c_str(), 0700) == 0; }},
  };
  auto intact = [&] {
    return ReadFileOrDie(outside.Join("source.bin")) == bytes && ReadFileOrDie(outside.Join("tree/keep")) == "keep";
  };
  for (const auto& c : cases) {
    // Each operation gets a freshly planted entry, since a discard or purge takes the entry away.
    for (const char* op : {"open", "discard", "purge"}) {
      // Also runs when nothing is there yet, because removing a missing name is no error.
      ASSERT_FALSE(fileutil::Root::Open(root_).value().RemoveAll(id)) << c.name;
      if (!c.plant()) {
        GTEST_LOG_(INFO) << "skipped, cannot be set up here: " << c.name;
        // Leaves the loop over operations, as the same plant would fail for the others too.
        break;
      }
      std::string what = std::string(c.name) + " / " + op;
      if (std::string(op) == "open") {
        // A plain blocking open of the FIFO would wait for a writer, so coming back at all is part
        // of what is tested.
        auto got = service_->OpenSourceAsset(a);
        EXPECT_FALSE(got.has_value()) << what;
        // If a read does get through, this tells whether it was the bytes from outside that came
        // back.
        if (got) {
          EXPECT_NE(*got, bytes) << what;
        }
        struct stat st{};
        // lstat looks at the entry itself, so a link counts as present whatever it points to.
        EXPECT_EQ(::lstat(dir.c_str(), &st), 0) << what << ": a read removes nothing";
      } else {
        const std::string scope[] = {id};
        // The id is well formed and no source names it, so both ways of removing are free to act
        // and only the links could lead them astray.
        Error err = std::string(op) == "discard" ? service_->DiscardUnreferencedSourceAsset(a)
                                                 : service_->purgeManagedSourceAssets(scope);
        EXPECT_FALSE(err) << what << ": " << err.Text();
        struct stat st{};
        EXPECT_NE(::lstat(dir.c_str(), &st), 0) << what << ": the planted entry itself is removed";
      }
      // Removing a link must leave its target alone, both the single file and the tree.
      EXPECT_TRUE(intact()) << what;
    }
  }
}

TEST(SourceAssetsEmptyPurge, NothingToPurgeOrNoRootIsNoWork) {
  ServiceWorld world;
  auto service = world.Open();
  ASSERT_NE(service, nullptr);
  // The rest depends on this: opening a service must not create the root.
  ASSERT_FALSE(Exists(service->sourceAssetsRoot()));
  const std::vector<std::string> blanks = {"", "  ", "\t"};
  EXPECT_FALSE(service->purgeManagedSourceAssets({}));
  // Blank ids are dropped before the root is opened, so they are neither refused nor looked for.
  EXPECT_FALSE(service->purgeManagedSourceAssets(blanks));
  // Without a root there is no asset left to remove (a deletion whose assets went
  // with their folder still finishes), but the ids are judged all the same.
  const std::string one[] = {"asset-00000000000000000000000000000001"};
  EXPECT_FALSE(service->purgeManagedSourceAssets(one));
  const std::string hostile[] = {"asset-00000000000000000000000000000001", "../outside"};
  // One bad id refuses the list even after a good one, although there is nothing to remove.
  EXPECT_EQ(service->purgeManagedSourceAssets(hostile).Text(),
            "managed source asset deletion scope is invalid");
  EXPECT_FALSE(Exists(service->sourceAssetsRoot())) << "the purge creates no root";
}

}  // namespace
}  // namespace kestrune::knowledge
