/*
 * Drives the export, encoding, checksum and import of knowledge bundles against real stores in
 * temporary state directories. The usual path seeds one store with a fixture world in a single
 * commit, exports it, often alters the bundle, and imports it into another store, then compares
 * results, objects and sometimes the raw files on disk. A test that alters a field the checksum
 * covers has to reseal the bundle, or the checksum check answers before the check under test. The
 * later tests watch the byte-clear observer for wiped buffers, and swap the store's file
 * operations to fail, or kill a child process, at each step in turn.
 */
#include "knowledge/bundle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge {
namespace {

using fileutil::testing::TempDir;
using testing::BundleHooks;
using testing::BundleWorldValues;
using testing::kBundleSecretMarker;
using testing::kBundleWorldCanonical;

// Every file under root with its bytes: a store left untouched keeps all of them.
std::map<std::string, std::string> BundleFilesOf(const std::string& root) {
  // Keyed by full path, so two snapshots compare equal only when taken of the same root. A file
  // added, removed or changed by a single byte makes them differ.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // Directories are skipped, so a snapshot speaks for file names and contents only.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// A knowledge base of its own in a temporary state directory.
class BundleBase {
 public:
  // Non-empty values go in as one commit, which is why a seeded store stands at sequence 1 and an
  // unseeded one at 0; the tests count on both numbers. The span is read only inside the
  // constructor, so a caller may pass a temporary vector.
  explicit BundleBase(std::span<const CommitValue> values = {}, ServiceHooks hooks = BundleHooks()) {
    auto store = OpenForStateDir(dir_.path());
    EXPECT_TRUE(store) << store.error().Text();
    if (!values.empty()) {
      auto r = commitValues(Context::Background(), **store, "", "seed", values);
      EXPECT_TRUE(r) << r.error().Text();
    }
    // Ownership of the store moves into the service here, so seeding has to come first; afterwards
    // the store is reached through store().
    auto service = NewService(std::move(*store), std::move(hooks));
    EXPECT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
  }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  std::string root() const { return RootForStateDir(dir_.path()); }
  std::map<std::string, std::string> Files() const { return BundleFilesOf(root()); }

 private:
  // Declared before the service so that it is destroyed after it: the directory is still there
  // while the service and its store shut down.
  TempDir dir_;
  std::unique_ptr<Service> service_;
};

// A failed export is recorded as a test failure and gives a default bundle, so the calling test
// runs on and may report further failures that follow from this one.
KnowledgeBundle BundleExportOrDie(Service& service) {
  auto b = service.ExportBundle();
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : KnowledgeBundle{};
}

// The pointer leads into b.objects and holds only until that vector grows or is reordered. Null
// means that no object has this type and id.
KnowledgeBundleObject* BundleFind(KnowledgeBundle& b, std::string_view type, std::string_view id) {
  for (auto& o : b.objects) {
    if (o.type == type && o.id == id) return &o;
  }
  return nullptr;
}

// Needed after a change to a header field, an object hash or the set of objects. A change to the
// value bytes or to exported_at alone needs no resealing, since neither enters the checksum.
void BundleReseal(KnowledgeBundle& b) {
  b.bundle_hash = knowledgeBundleHash(b);
}

// A value of type/id with payload bytes, its hash matching them.
KnowledgeBundleObject BundleObjectOf(std::string type, std::string id, std::string payload) {
  // Members of a braced list are evaluated from left to right, so the payload is hashed before it
  // is moved into the value. Moving the hash behind the value would hash a moved-from string.
  return {std::move(type), std::move(id), hashBytes(payload), json::RawMessage{std::move(payload)}};
}

// The export carries the canonical objects by type then id, the runtime journal
// left out, the sources' protected counts summed; the file form reads back as it
// was; an empty store takes it whole with every object byte-identical.
TEST(KnowledgeBundle, RoundTripIntoAnEmptyStoreKeepsEveryByte) {
  std::vector<CommitValue> world = BundleWorldValues();
  BundleBase from(world);
  KnowledgeBundle bundle = BundleExportOrDie(from.service());
  EXPECT_EQ(bundle.format_version, 1);
  EXPECT_EQ(bundle.product, "Kestrune IDE");
  EXPECT_FALSE(bundle.exported_at.IsZero());
  // The whole world was seeded in one commit, so the head is at 1 whatever the number of objects.
  EXPECT_EQ(bundle.head_sequence, 1u);
  EXPECT_EQ(bundle.head_chain_hash, from.store().Status().chain_hash);
  // The world holds a single source, which counts 2 protected spans, so the sum over the sources
  // is 2.
  EXPECT_EQ(bundle.protected_item_count, 2);
  EXPECT_TRUE(bundle.protected_payloads_excluded);
  EXPECT_EQ(bundle.bundle_hash, knowledgeBundleHash(bundle));
  ASSERT_EQ(bundle.objects.size(), kBundleWorldCanonical);
  std::set<std::string> types;
  for (size_t i = 0; i < bundle.objects.size(); ++i) {
    const auto& o = bundle.objects[i];
    types.insert(o.type);
    EXPECT_FALSE(IsRuntimeObjectType(o.type)) << o.type;
    if (i > 0) {
      // The comparison is strict, so it proves the order and also that no (type, id) pair occurs
      // twice.
      EXPECT_TRUE(std::tie(bundle.objects[i - 1].type, bundle.objects[i - 1].id) < std::tie(o.type, o.id))
          << o.id;
    }
  }
  // 19 objects but 17 types, because claim and knowledge_event occur twice each.
  EXPECT_EQ(types.size(), 17u);

  auto file = EncodeBundle(bundle);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(file->starts_with(R"({"formatVersion":1,"product":"Kestrune IDE","exportedAt":")")) << *file;
  KnowledgeBundle back;
  ASSERT_FALSE(DecodeBundle(*file, &back));
  // Equality covers each field, exported_at and the raw value bytes included, so the file form may
  // not round the time or re-encode a value.
  EXPECT_EQ(back, bundle);

  BundleBase to;
  auto r = to.service().ImportBundle(Context::Background(), back);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->imported, static_cast<int64_t>(kBundleWorldCanonical));
  EXPECT_EQ(r->skipped, 0);
  EXPECT_EQ(r->excluded_runtime, 0);
  // All 19 objects arrive in a single commit, so the empty store goes from sequence 0 to 1.
  EXPECT_EQ(r->sequence, 1u);
  EXPECT_EQ(r->bundle_hash, bundle.bundle_hash);
  // Pins key names and key order of the result. The cancelled flag is false here and has no key in
  // the expected text.
  EXPECT_EQ(Json(*r).dump(),
            Sprintf(R"({"bundleHash":"%s","imported":19,"skipped":0,"excludedRuntime":0,"sequence":1})",
                    bundle.bundle_hash));
  for (const CommitValue& v : world) {
    auto got = to.store().Get(v.type, v.id);
    if (v.type == "migration_journal") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << v.type << "/" << v.id;
    // The stored value is compared with the payload first committed to the other store, not with
    // the bundle, so a change made on either leg would show.
    EXPECT_EQ(got->value, v.payload);
    EXPECT_EQ(got->object_hash, hashBytes(v.payload));
  }
  // Restoring into the store it came from, unchanged since, writes nothing.
  auto files = from.Files();
  auto again = from.service().ImportBundle(Context::Background(), bundle);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->imported, 0);
  EXPECT_EQ(again->skipped, static_cast<int64_t>(kBundleWorldCanonical));
  EXPECT_EQ(again->sequence, 1u);
  // The file comparison is stricter than the unchanged sequence: even a rewritten bookkeeping file
  // would fail it.
  EXPECT_EQ(from.Files(), files);
}

// A store of runtime records alone exports nothing; runtime objects in a bundle pass
// every check, are counted and are never written.
TEST(KnowledgeBundle, RuntimeObjectsAreCountedAndNeverWritten) {
  std::vector<CommitValue> runtime;
  testing::BundleAddValue(runtime, "migration_journal", testing::ValidMigrationJournal());
  BundleBase only_runtime(runtime);
  KnowledgeBundle bundle = BundleExportOrDie(only_runtime.service());
  // The seeding commit gave this store a head, so its header is accepted on import although it
  // carries no objects.
  EXPECT_TRUE(bundle.objects.empty());

  // The journal is placed ahead of the alias rule, against type order, which is allowed because
  // the checksum sorts the objects itself.
  bundle.objects.push_back(BundleObjectOf("migration_journal", "migration-1", runtime[0].payload));
  bundle.objects.push_back(
      BundleObjectOf("alias_rule", "alias-1", *EncodePayload(testing::ValidAliasRule())));
  BundleReseal(bundle);
  BundleBase to;
  auto r = to.service().ImportBundle(Context::Background(), bundle);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->imported, 1);
  EXPECT_EQ(r->excluded_runtime, 1);
  EXPECT_FALSE(to.store().Get("migration_journal", "migration-1"));
  EXPECT_TRUE(to.store().Get("alias_rule", "alias-1"));

  // A runtime object is checked like any other before it is set aside.
  bundle.objects[0].value.bytes = R"({"id":"migration-1"})";
  // Object hash and checksum are both recomputed for the shortened payload, so the integrity
  // checks pass and only the semantic check is left to refuse it.
  bundle.objects[0].object_hash = hashBytes(bundle.objects[0].value.bytes);
  BundleReseal(bundle);
  auto bad = to.service().ImportBundle(Context::Background(), bundle);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "knowledge backup object failed semantic validation");
}

TEST(KnowledgeBundle, ChecksumCoversHeaderAndHashesButNotTimeOrOrder) {
  BundleBase from(BundleWorldValues());
  const KnowledgeBundle bundle = BundleExportOrDie(from.service());
  const std::string sum = bundle.bundle_hash;
  struct Case {
    const char* name;
    std::function<void(KnowledgeBundle&)> change;
    bool changes_sum;
  };
  // A changed value leaves the sum alone because only its object hash enters it. With the
  // exclusion flag cleared the count is still 2, so the protected line stays in the sum and the
  // difference has to come from what that line says.
  const Case cases[] = {
      {"exportedAt", [](KnowledgeBundle& b) { b.exported_at = Time::Date(2020, 1, 1, 0, 0, 0, 0); }, false},
      {"objects reversed", [](KnowledgeBundle& b) { std::reverse(b.objects.begin(), b.objects.end()); },
       false},
      {"a value", [](KnowledgeBundle& b) { b.objects[0].value.bytes = "{}"; }, false},
      {"an object hash", [](KnowledgeBundle& b) { b.objects[3].object_hash = std::string(64, 'b'); }, true},
      {"product", [](KnowledgeBundle& b) { b.product = "Kestrune"; }, true},
      {"head sequence", [](KnowledgeBundle& b) { b.head_sequence = 7; }, true},
      {"head chain hash", [](KnowledgeBundle& b) { b.head_chain_hash = std::string(64, 'c'); }, true},
      {"protected count", [](KnowledgeBundle& b) { b.protected_item_count = 3; }, true},
      {"exclusion flag", [](KnowledgeBundle& b) { b.protected_payloads_excluded = false; }, true},
      {"format version", [](KnowledgeBundle& b) { b.format_version = 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so changes do not add up from case to case.
    KnowledgeBundle b = bundle;
    c.change(b);
    EXPECT_EQ(knowledgeBundleHash(b) != sum, c.changes_sum);
  }
  // Reordered objects import the same way.
  KnowledgeBundle reordered = bundle;
  // The bundle keeps its old checksum: the import has to sort before hashing and so reaches the
  // same sum.
  std::reverse(reordered.objects.begin(), reordered.objects.end());
  BundleBase to;
  auto r = to.service().ImportBundle(Context::Background(), reordered);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->imported, static_cast<int64_t>(kBundleWorldCanonical));
}

// The edge cases of a refused import, each with its own message, each leaving every
// file of the target store as it was.
TEST(KnowledgeBundle, RefusedImportsLeaveTheStoreUntouched) {
  BundleBase from(BundleWorldValues());
  const KnowledgeBundle bundle = BundleExportOrDie(from.service());
  auto with_value = [](std::string type, std::string id, std::string payload) {
    // Captures by copy, because the returned function outlives the parameters of the lambda that
    // made it. The object comes with a matching hash and the bundle is resealed, so only the fault
    // named by the case is left to find.
    return [=](KnowledgeBundle& b) {
      b.objects.push_back(BundleObjectOf(type, id, payload));
      BundleReseal(b);
    };
  };
  // The id alias-9 is not in the world, so an object built from this payload under that id meets
  // neither the duplicate check nor a local object.
  auto alias_with = [](std::string canonical) {
    AliasRule a = testing::ValidAliasRule("alias-9");
    a.canonical = std::move(canonical);
    return *EncodePayload(a);
  };
  const std::string bare_hash_id = "alias-" + std::string(64, 'e');
  struct Case {
    const char* name;
    std::function<void(KnowledgeBundle&)> change;
    std::string want;
  };
  const std::string header = "knowledge backup header is invalid or unsupported";
  const std::string protected_text =
      "standard knowledge backup contains protected material; use protected knowledge migration";
  const std::string identity = "knowledge backup contains an invalid object identity";
  // Apart from the two checksum cases, each change leaves a correct checksum behind; the zero
  // exportedAt case needs no resealing because the time is not summed. The messages also pin the
  // order of checks: the unsafe id comes with a payload for alias-9, yet the answer is about the
  // identity and not about the value.
  const std::vector<Case> cases = {
      {"format version",
       [](KnowledgeBundle& b) {
         b.format_version = 2;
         BundleReseal(b);
       },
       header},
      {"product",
       [](KnowledgeBundle& b) {
         b.product = "Other IDE";
         BundleReseal(b);
       },
       header},
      {"zero exportedAt", [](KnowledgeBundle& b) { b.exported_at = Time(); }, header},
      {"short chain hash",
       [](KnowledgeBundle& b) {
         b.head_chain_hash = "abc";
         BundleReseal(b);
       },
       header},
      {"negative count",
       [](KnowledgeBundle& b) {
         b.protected_item_count = -1;
         BundleReseal(b);
       },
       header},
      {"count without exclusion",
       [](KnowledgeBundle& b) {
         // The count stays at 2 while the flag says nothing was excluded, a contradiction the
         // header check catches before any object is looked at.
         b.protected_payloads_excluded = false;
         BundleReseal(b);
       },
       header},
      {"checksum", [](KnowledgeBundle& b) { b.bundle_hash = std::string(64, 'f'); },
       "knowledge backup checksum does not match its contents"},
      {"checksum not hex", [](KnowledgeBundle& b) { b.bundle_hash = "zz"; },
       "knowledge backup checksum does not match its contents"},
      {"unknown type", with_value("note", "note-1", "{}"), identity},
      {"unsafe id", with_value("alias_rule", "../alias", alias_with("x")), identity},
      {"bare hash in id", with_value("alias_rule", bare_hash_id, alias_with("x")), identity},
      {"secret in id", with_value("alias_rule", "alias-" + std::string(kBundleSecretMarker), alias_with("x")),
       identity},
      {"identical duplicate",
       [](KnowledgeBundle& b) {
         // An exact copy is refused too; it is not treated as an object to skip.
         b.objects.push_back(b.objects[2]);
         BundleReseal(b);
       },
       "knowledge backup contains a duplicate object"},
      {"secret in a string",
       with_value("alias_rule", "alias-9", alias_with("key " + std::string(kBundleSecretMarker))),
       protected_text},
      {"secret in a key",
       with_value("candidate", "candidate-9",
                  R"({"id":"candidate-9","proposedType":"wiki_page","proposedObject":{")" +
                      std::string(kBundleSecretMarker) +
                      R"(":1},"risk":"low","reason":"r","createdAt":"2026-03-01T10:00:00Z"})"),
       protected_text},
      {"detector failure", with_value("alias_rule", "alias-9", alias_with("detector-cannot-read-this")),
       protected_text},
      {"two values", with_value("alias_rule", "alias-9", alias_with("x") + " {}"), protected_text},
      {"value against its hash",
       [](KnowledgeBundle& b) {
         // Inserted right after the opening brace, so the value is still one well-formed JSON
         // object. The checksum does not cover values, which leaves the object hash as the check
         // that notices.
         b.objects[0].value.bytes.insert(1, R"("extra":1,)");
         BundleReseal(b);
       },
       "knowledge backup object failed integrity validation"},
      {"semantically invalid", with_value("alias_rule", "alias-9", R"({"id":"alias-9"})"),
       "knowledge backup object failed semantic validation"},
      {"counted spans differ",
       [](KnowledgeBundle& b) {
         // The header itself is plausible, a count of 3 with the flag set. It fails only against
         // the bundled source, which counts 2.
         b.protected_item_count = 3;
         BundleReseal(b);
       },
       "knowledge backup protected exclusion metadata does not match canonical sources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so an object written by one refusal could not hide behind the
    // next. The snapshot is taken after opening, which may itself create files.
    BundleBase to;
    auto files = to.Files();
    KnowledgeBundle b = bundle;
    c.change(b);
    auto r = to.service().ImportBundle(Context::Background(), b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(to.store().Status().sequence, 0u);
    EXPECT_EQ(to.Files(), files);
  }
}

// An empty store's export has an empty head and so is not a restorable backup.
TEST(KnowledgeBundle, EmptyStoreExportIsRefusedOnImport) {
  BundleBase empty;
  KnowledgeBundle b = BundleExportOrDie(empty.service());
  EXPECT_TRUE(b.objects.empty());
  EXPECT_EQ(b.head_sequence, 0u);
  EXPECT_EQ(b.head_chain_hash, "");
  // The bundle is imported just as it was exported, so the refusal rests on the header the export
  // wrote.
  auto r = empty.service().ImportBundle(Context::Background(), b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "knowledge backup header is invalid or unsupported");
}

// A store turned read-only by a damaged file still exports the state it serves, and
// writes nothing doing so.
TEST(KnowledgeBundle, ReadOnlyStoreExportsWhatItServes) {
  TempDir dir;
  std::string damaged;
  {
    auto store = OpenForStateDir(dir.path());
    ASSERT_TRUE(store);
    // The first commit holds the world and the second only alias-2. Damaging the second payload
    // therefore leaves sequence 1 as the last state that can be served in full.
    ASSERT_TRUE(commitValues(Context::Background(), **store, "op-world", "seed", BundleWorldValues()));
    std::vector<CommitValue> later;
    testing::BundleAddValue(later, "alias_rule", testing::ValidAliasRule("alias-2"));
    ASSERT_TRUE(commitValues(Context::Background(), **store, "op-later", "later", later));
    // Object files are located by content hash, so the hash of the payload leads to the file to
    // damage.
    damaged = (*store)->objectPath(hashBytes(later[0].payload));
  }
  // The stream is a temporary and closes at the end of this statement, so the damaged bytes are in
  // the file before the store is opened again.
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "{}";
  auto store = OpenForStateDir(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Status().read_only);
  auto service = NewService(std::move(*store), BundleHooks());
  ASSERT_TRUE(service);
  const auto files = BundleFilesOf(RootForStateDir(dir.path()));
  auto b = (*service)->ExportBundle();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->head_sequence, 1u);
  // Exactly the 19 objects of the first commit: alias-2 went with the damaged second one.
  EXPECT_EQ(b->objects.size(), kBundleWorldCanonical);
  EXPECT_EQ(BundleFilesOf(RootForStateDir(dir.path())), files);
}

// Values written with indentation still match their hashes through the compact form.
TEST(KnowledgeBundle, ReindentedValuesImport) {
  BundleBase from(BundleWorldValues());
  KnowledgeBundle b = BundleExportOrDie(from.service());
  for (auto& o : b.objects) {
    // Rebuilds each value with line breaks after separators and opening brackets. For example
    // {"id":"a"} gains a break and four spaces after the brace and after the colon, plus white
    // space at both ends.
    std::string indented = "\n  ";
    bool in_string = false;
    for (size_t i = 0; i < o.value.bytes.size(); ++i) {
      char ch = o.value.bytes[i];
      indented.push_back(ch);
      if (ch == '"' && (i == 0 || o.value.bytes[i - 1] != '\\')) in_string = !in_string;
      // White space is added only outside strings, where JSON ignores it; inside a string it would
      // change the value and with it the hash of the compact form.
      if (!in_string && (ch == ',' || ch == ':' || ch == '{' || ch == '[')) indented += "\n    ";
    }
    o.value.bytes = indented + "\n";
  }
  auto file = EncodeBundle(b);  // the file form compacts what it embeds
  ASSERT_TRUE(file);
  BundleBase to;
  // Imports the re-indented bundle itself, not the file text, so the compacting has to happen in
  // the import. The bundle is not resealed, since its object hashes are unchanged.
  auto r = to.service().ImportBundle(Context::Background(), b);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->imported, static_cast<int64_t>(kBundleWorldCanonical));
  auto got = to.store().Get("source", "source-1");
  ASSERT_TRUE(got);
  // The hash is still that of the compact bytes, which shows that the indentation did not reach
  // the stored identity.
  EXPECT_EQ(got->object_hash, BundleFind(b, "source", "source-1")->object_hash);
}

// A local object that differs stops the restore before anything is written, even the
// objects that come before it in the bundle.
TEST(KnowledgeBundle, ConflictingLocalObjectStopsTheWholeRestore) {
  BundleBase from(BundleWorldValues());
  const KnowledgeBundle bundle = BundleExportOrDie(from.service());
  // The target holds one object that differs from the bundle and one, event-2, that equals it. The
  // other 17 are absent and would have been imported but for the conflict.
  std::vector<CommitValue> local;
  AliasRule alias = testing::ValidAliasRule("alias-1");
  alias.canonical = "Changed here";
  testing::BundleAddValue(local, "alias_rule", alias);
  std::vector<CommitValue> world = BundleWorldValues();
  for (const CommitValue& v : world) {
    if (v.type == "knowledge_event" && v.id == "event-2") local.push_back(v);
  }
  BundleBase to(local);
  auto files = to.Files();
  auto r = to.service().ImportBundle(Context::Background(), bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "knowledge backup conflicts with a local object; restore was stopped without overwriting");
  EXPECT_EQ(to.Files(), files);
  EXPECT_EQ(to.store().Status().sequence, 1u);
}

// Each direction refuses without the detector, and the export refuses protected
// material wherever the detector finds it.
TEST(KnowledgeBundle, ProtectedMaterialNeverLeaves) {
  // Default hooks carry no detector. Seeding and opening still work without one; the two bundle
  // operations are what refuse.
  BundleBase no_detector(BundleWorldValues(), ServiceHooks{});
  auto out = no_detector.service().ExportBundle();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "standard knowledge backup requires the protected-content detector");
  BundleBase from(BundleWorldValues());
  auto in = no_detector.service().ImportBundle(Context::Background(), BundleExportOrDie(from.service()));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Text(), "standard knowledge backup requires the protected-content detector");

  auto candidate_with = [](std::string proposed) {
    Candidate c = testing::ValidCandidate("candidate-9");
    c.proposed_object.bytes = std::move(proposed);
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<CommitValue>&)> plant;
  };
  const std::string secret(kBundleSecretMarker);
  const Case cases[] = {
      {"string value",
       [&](auto& v) {
         testing::BundleAddValue(v, "candidate", candidate_with(R"({"k":"x )" + secret + R"("})"));
       }},
      {"object key",
       [&](auto& v) {
         testing::BundleAddValue(v, "candidate", candidate_with(R"({")" + secret + R"(":1})"));
       }},
      {"escaped string",
       [&](auto& v) {
         std::string escaped = R"({"k":"\u0073)" + secret.substr(1) + R"("})";
         testing::BundleAddValue(v, "candidate", candidate_with(escaped));
       }},
      {"id",
       [&](auto& v) {
         testing::BundleAddValue(v, "alias_rule", testing::ValidAliasRule("alias-" + secret));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CommitValue> values = BundleWorldValues();
    c.plant(values);
    BundleBase base(values);
    // Shows that the store accepted the planted object, so the refusal below comes from the export
    // and not from a failed seed.
    ASSERT_EQ(base.store().Status().sequence, 1u);
    auto r = base.service().ExportBundle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "standard knowledge backup contains protected material; use protected knowledge migration");
  }
}

// Restoring after a loss adds back only what is missing, under an operation of its
// own each time the store has moved on, also after a compaction.
TEST(KnowledgeBundle, RestoreAfterLossAddsBackWhatIsMissing) {
  BundleBase from(BundleWorldValues());
  const KnowledgeBundle bundle = BundleExportOrDie(from.service());
  const Context& ctx = Context::Background();
  // Removes three of the 19 objects in one commit, which moves the sequence by one. An ASSERT in
  // this lambda, or in the next, leaves only the lambda; the test itself runs on.
  auto purge = [&](Store& store) {
    CommitRequest req;
    req.reason = "lose some";
    for (const char* id : {"event-1", "event-2"}) req.mutations.push_back(*NewPurge("knowledge_event", id));
    req.mutations.push_back(*NewPurge("candidate", "candidate-1"));
    auto r = store.Commit(ctx, req);
    ASSERT_TRUE(r) << r.error().Text();
  };
  auto restore = [&](int64_t want_imported) {
    // Read before the import, because the operation id is derived from the head the import started
    // from, and the import moves that head.
    const std::string head = from.store().Status().chain_hash;
    const uint64_t before = from.store().Status().sequence;
    auto r = from.service().ImportBundle(ctx, bundle);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->imported, want_imported);
    EXPECT_EQ(r->skipped, static_cast<int64_t>(kBundleWorldCanonical) - want_imported);
    // A restore with nothing to add makes no commit. The seed is 1, the first purge 2 and the
    // restore of three objects 3; the restore of none that follows stays at 3.
    EXPECT_EQ(r->sequence, before + (want_imported > 0 ? 1 : 0));
    if (want_imported > 0) {
      // The head is part of the id, so restoring the same bundle after another loss gets a new
      // operation and is not taken for the earlier one.
      auto op = from.store().OperationResult(stableID("op", {"import-bundle", bundle.bundle_hash, head}));
      ASSERT_TRUE(op);
      EXPECT_EQ(op->sequence, r->sequence);
    }
    EXPECT_TRUE(from.store().Get("knowledge_event", "event-1"));
    EXPECT_TRUE(from.store().Get("candidate", "candidate-1"));
  };
  purge(from.store());
  restore(3);
  restore(0);
  purge(from.store());
  restore(3);
  purge(from.store());
  ASSERT_FALSE(from.store().Compact(ctx, "op-compact-after-loss", "tidy"));
  restore(3);
  EXPECT_FALSE(from.store().Status().read_only);
}

// Every buffer that held a payload during an export or an import is shown to the
// byte-clear observer before it is zeroed, on success and on failure.
TEST(KnowledgeBundle, EveryWorkingCopyIsWiped) {
  std::vector<CommitValue> world = BundleWorldValues();
  BundleBase from(world);
  // A multiset, because the number of wiped buffers matters: a payload wiped once but copied three
  // times must fail.
  std::multiset<std::string> wiped;
  from.service().byteClearObserver = [&](std::string_view b) { wiped.insert(std::string(b)); };
  auto count = [&](const std::string& payload) { return wiped.count(payload); };

  KnowledgeBundle bundle = BundleExportOrDie(from.service());
  for (const auto& o : bundle.objects) {
    // The buffer read, the view's copy and the detector check's copy.
    EXPECT_GE(count(o.value.bytes), 3u) << o.type << "/" << o.id;
  }

  BundleBase to;
  // The copied observer still writes into the same multiset, which is why it is cleared before
  // each phase; wipes left from an earlier phase would let a missing one pass.
  to.service().byteClearObserver = from.service().byteClearObserver;
  wiped.clear();
  ASSERT_TRUE(to.service().ImportBundle(Context::Background(), bundle));
  // The detector check's copy, the working payload and the mutation it became.
  for (const auto& o : bundle.objects) EXPECT_GE(count(o.value.bytes), 2u) << o.type << "/" << o.id;

  wiped.clear();
  ASSERT_TRUE(
      to.service().ImportBundle(Context::Background(), bundle));  // every object looked up and skipped
  for (const auto& o : bundle.objects) EXPECT_GE(count(o.value.bytes), 3u) << o.type << "/" << o.id;

  // A refusal at the last object still wipes what the objects before it left.
  KnowledgeBundle bad = bundle;
  // The sources sum to 2, so this count is refused only after the objects have been gone through
  // and their working copies made.
  bad.protected_item_count = 5;
  BundleReseal(bad);
  BundleBase third;
  third.service().byteClearObserver = from.service().byteClearObserver;
  wiped.clear();
  ASSERT_FALSE(third.service().ImportBundle(Context::Background(), bad));
  for (const auto& o : bundle.objects) EXPECT_GE(count(o.value.bytes), 2u) << o.type << "/" << o.id;

  // An export stopped by protected material wipes the copies it had made.
  std::vector<CommitValue> planted = world;
  // wiki_revision sorts after the other sixteen exported types, so in export order the planted
  // object comes behind theirs.
  testing::BundleAddValue(planted, "wiki_revision", [] {
    WikiRevision r = testing::ValidWikiRevision("revision-9");
    r.body = std::string(kBundleSecretMarker);
    return r;
  }());
  BundleBase secret(planted);
  secret.service().byteClearObserver = from.service().byteClearObserver;
  wiped.clear();
  ASSERT_FALSE(secret.service().ExportBundle());
  for (const CommitValue& v : world) {
    // The journal does not travel in an export, so no wiped copies are demanded for it.
    if (!IsRuntimeObjectType(v.type)) {
      EXPECT_GE(count(v.payload), 2u) << v.type << "/" << v.id;
    }
  }
}

// A fault at each file operation of the restore's commit, and a process killed at
// each, leave the store either untouched or fully restored; a retry completes it.
TEST(KnowledgeBundle, RestoreAppliesWholeOrNotAtAllUnderFaults) {
  std::vector<CommitValue> world = BundleWorldValues();
  BundleBase from(world);
  const KnowledgeBundle bundle = BundleExportOrDie(from.service());
  // Counts how many of the 19 objects the store can return; anything between 0 and 19 is a torn
  // restore. The result tells whether the restore took effect.
  auto check_whole_or_nothing = [&](Store& store) {
    size_t present = 0;
    for (const auto& o : bundle.objects) present += store.Get(o.type, o.id) ? 1 : 0;
    EXPECT_TRUE(present == 0 || present == bundle.objects.size()) << present;
    EXPECT_FALSE(store.Status().read_only) << store.Status().issue;
    return present != 0;
  };
  auto retry_completes = [&](const std::string& state_dir) {
    auto store = OpenForStateDir(state_dir);
    ASSERT_TRUE(store);
    auto service = NewService(std::move(*store), BundleHooks());
    ASSERT_TRUE(service);
    auto r = (*service)->ImportBundle(Context::Background(), bundle);
    ASSERT_TRUE(r) << r.error().Text();
    for (const auto& o : bundle.objects) EXPECT_TRUE((*service)->store().Get(o.type, o.id)) << o.id;
    // Holds for both outcomes of the broken attempt: if it had committed, the retry skips
    // everything and the sequence stays at 1; if not, the retry makes the first commit.
    EXPECT_EQ((*service)->store().Status().sequence, 1u);
  };

  // An injected failure of the n-th file operation.
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    TempDir dir;
    bool failed = false;
    {
      auto store = OpenForStateDir(dir.path());
      ASSERT_TRUE(store);
      // Store and service are opened before the operations are swapped, so only those of the
      // import are counted.
      auto service = NewService(std::move(*store), BundleHooks());
      ASSERT_TRUE(service);
      auto& ops = detail::knowledgeStoreFileOps();
      auto real = detail::defaultKnowledgeStoreFileOps();
      // Each replacement below holds its own copy of this pointer, so all six advance one common
      // count.
      auto calls = std::make_shared<int>(0);
      // Equality makes it a single fault: with fail_at 3 the third operation fails, while the
      // fourth and later ones, including clean-up after the failure, work again.
      auto hit = [calls, fail_at] { return ++*calls == fail_at; };
      const Error enospc = Error::New("No space left on device");
      ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
        return hit() ? enospc : real.atomic_write(p, d, m);
      };
      ops.mkdir = [=](const std::string& p, mode_t m) { return hit() ? enospc : real.mkdir(p, m); };
      ops.rename = [=](const std::string& a, const std::string& b) {
        return hit() ? enospc : real.rename(a, b);
      };
      ops.sync_dir = [=](const std::string& p) { return hit() ? enospc : real.sync_dir(p); };
      ops.write = [=](int fd, std::string_view d) { return hit() ? enospc : real.write(fd, d); };
      ops.fsync = [=](int fd) { return hit() ? enospc : real.fsync(fd); };
      auto r = (*service)->ImportBundle(Context::Background(), bundle);
      // Restored before the reopening, which would otherwise run on the failing operations, and
      // before the table could carry them into later tests.
      ops = real;
      failed = !r;
      // Opens the directory a second time, so the verdict comes from what is on disk and not from
      // what the first store holds in memory.
      auto reopened = OpenForStateDir(dir.path());
      ASSERT_TRUE(reopened);
      check_whole_or_nothing(**reopened);
    }
    retry_completes(dir.path());
    if (!failed) break;
    // A bound against an endless loop, should the import go on failing for some other reason.
    ASSERT_LT(fail_at, 200);
  }

  // A child killed at the n-th file operation.
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    TempDir dir;
    // Creates the store in the parent first, so that the layout is already there when the child
    // opens it.
    ASSERT_TRUE(OpenForStateDir(dir.path()));
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto store = OpenForStateDir(dir.path());
      // Codes 2 and 3 mark a failed set-up and a failed import. Neither is 0 or 40, so the
      // parent's check turns both into test failures.
      if (!store) return 2;
      auto service = NewService(std::move(*store), BundleHooks());
      if (!service) return 2;
      static int calls = 0;
      calls = 0;
      auto& ops = detail::knowledgeStoreFileOps();
      auto real = detail::defaultKnowledgeStoreFileOps();
      auto count = [crash_at] {
        // _exit runs no destructors and no exit handlers, much like a kill. The count comes before
        // the real call, so the n-th operation never happens: with crash_at 1 the child dies
        // before its first one.
        if (++calls == crash_at) ::_exit(40);
      };
      ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
        count();
        return real.atomic_write(p, d, m);
      };
      ops.mkdir = [=](const std::string& p, mode_t m) {
        count();
        return real.mkdir(p, m);
      };
      ops.rename = [=](const std::string& a, const std::string& b) {
        count();
        return real.rename(a, b);
      };
      ops.sync_dir = [=](const std::string& p) {
        count();
        return real.sync_dir(p);
      };
      // create_exclusive and close are crash points here, although the failure loop above leaves
      // them alone.
      ops.create_exclusive = [=](const std::string& p, mode_t m) {
        count();
        return real.create_exclusive(p, m);
      };
      ops.write = [=](int fd, std::string_view d) {
        count();
        return real.write(fd, d);
      };
      ops.fsync = [=](int fd) {
        count();
        return real.fsync(fd);
      };
      ops.close = [=](int fd) {
        count();
        return real.close(fd);
      };
      auto r = (*service)->ImportBundle(Context::Background(), bundle);
      fileutil::testing::Report(out, r ? "restored" : r.error().Text());
      return r ? 0 : 3;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    const bool finished = outcomes[0].exited_zero();
    // The child may end in two ways only: done, or stopped at the chosen operation.
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);
    {
      auto reopened = OpenForStateDir(dir.path());
      ASSERT_TRUE(reopened);
      // A finished child must have restored everything. A killed one may have left either state,
      // since it can die after the commit took effect; a partial one is caught inside the check.
      EXPECT_EQ(check_whole_or_nothing(**reopened) || !finished, true);
    }
    retry_completes(dir.path());
    if (finished) break;
    ASSERT_LT(crash_at, 200);
  }
}

TEST(KnowledgeBundle, BareHashSegments) {
  const std::string h64(64, 'a');
  struct Case {
    std::string text;
    bool want;
  };
  // Worked cases: an x, 63 letters a and an F give a piece of exactly 64, as upper case counts and
  // the dash ends it. 65 digits in a row do not qualify, nor do 63 cut off by a g, with the 1
  // behind it a piece of its own.
  const Case cases[] = {
      {h64, true},        {"source-" + h64, true}, {"x" + h64.substr(1) + "F-y", true},
      {h64 + "0", false}, {h64.substr(1), false},  {"evidence-" + h64.substr(1) + "g" + "1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(containsBareHashSegment(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::knowledge
