/*
 * Drives a store through commits, repeats, damage, crashes, compactions and rival writers, and
 * checks that what it serves matches a verified run of commits from the first on. The tests seed a
 * store in a temporary folder, change its files or the replaceable operations, then open, refresh
 * or commit and compare status, objects and error texts with what the undamaged commits give. The
 * helpers build payloads that depend on their arguments alone, so a test can recompute a hash and
 * find the file. File operations, manifest bound, stamp settling time and payload budget belong to
 * the whole process, so guards restore them.
 */
#include "knowledge/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/ids.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Equal arguments give equal bytes, hence an equal hash and the same object file. Tests rely on
// this to find the file of an object by building its mutation a second time, and to name an object
// again unchanged. Another title under the same id makes a new payload for the same object.
Mutation StoreTestUpsert(const std::string& id, const std::string& title = "Notes") {
  Source src = testing::ValidSource(id);
  src.title = title;
  auto m = NewUpsert("source", id, src);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return *m;
}

// Leaves expected_sequence and preconditions at their defaults, so such a request commits on
// whatever state the store is in; tests that need either set the field on the returned value.
CommitRequest StoreTestRequest(const std::string& op, std::vector<Mutation> mutations, std::string reason = "") {
  CommitRequest r;
  r.operation_id = op;
  r.reason = std::move(reason);
  r.mutations = std::move(mutations);
  return r;
}

// Gives nullptr when the open fails, after recording the failure, so callers check the pointer
// with ASSERT_TRUE before use. A store with a damaged chain still opens, in a read-only state, and
// so passes this helper.
std::unique_ptr<Store> StoreTestOpen(const std::string& root) {
  auto store = Store::Open(root);
  EXPECT_TRUE(store.has_value()) << store.error().Text();
  return store ? std::move(*store) : nullptr;
}

// A commit's folder is its sequence padded with zeros to 20 digits, enough for the largest
// uint64_t, so names sort in sequence order: 2 becomes 00000000000000000002.
std::string StoreTestCommitDir(const std::string& root, uint64_t seq) {
  return filepath::Join(root, "commits", Sprintf("%020d", seq));
}

// Restores the store's file operations and manifest bound after a test swapped them.
struct StoreTestOpsGuard {
  // Works from the destructor because an ASSERT returns from the test in the middle; without it
  // the next test in this process would run with failing operations or a tiny bound.
  ~StoreTestOpsGuard() {
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    detail::knowledgeManifestWriteBound() = kMaxManifestBytes;
  }
};

TEST(KnowledgeStore, OpenCreatesPrivateLayoutAndEmptyHead) {
  TempDir tmp;
  // Blanks around the state directory and the slash at its end are dropped before knowledge/v1 is
  // appended. A blank directory gives an empty root, not a relative path, and both ways of opening
  // refuse a blank argument with an error of their own.
  std::string root = RootForStateDir("  " + tmp.path() + "/  ");
  EXPECT_EQ(root, tmp.path() + "/knowledge/v1");
  EXPECT_EQ(RootForStateDir(" \t"), "");
  auto blank = OpenForStateDir("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "knowledge store: Kestrune state directory is unavailable");
  auto empty = Store::Open(" ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "knowledge store: empty root");

  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  for (const char* dir : {"", "/commits", "/objects", "/quarantine", "/jobs", "/projections"}) {
    EXPECT_EQ(ModeOf(root + dir), 0700) << dir;
  }
  EXPECT_EQ(ModeOf(root + "/HEAD"), 0600);
  // The whole text is pinned, its two-space indent, key order and lack of a final newline
  // included. A new store is at sequence 0 with an empty chain hash, which is also the previous
  // hash of the first commit, and its time is the zero time.
  EXPECT_EQ(ReadFileOrDie(root + "/HEAD"),
            "{\n  \"schemaVersion\": 1,\n  \"sequence\": 0,\n  \"chainHash\": \"\",\n  \"updatedAt\": "
            "\"0001-01-01T00:00:00Z\"\n}");
  StoreStatus st = store->Status();
  EXPECT_EQ(st.root, root);
  EXPECT_EQ(st.sequence, 0u);
  EXPECT_FALSE(st.read_only);
  EXPECT_EQ(st.object_count, 0);
  EXPECT_EQ(st.operation_count, 0);
}

TEST(KnowledgeStore, LinkedDirectoriesAreRefused) {
  // Each round makes one of the store's folders, or the root for the empty name, a symbolic link
  // to a folder that exists, so that only the check for links can refuse it. The error names the
  // link, not where it leads.
  for (const char* name : {"", "commits", "objects", "quarantine", "jobs", "projections"}) {
    TempDir tmp;
    std::string root = tmp.Join("root");
    std::filesystem::create_directories(tmp.Join("elsewhere"));
    if (std::string(name).empty()) {
      std::filesystem::create_directory_symlink(tmp.Join("elsewhere"), root);
    } else {
      std::filesystem::create_directories(root);
      std::filesystem::create_directory_symlink(tmp.Join("elsewhere"), root + "/" + name);
    }
    auto store = Store::Open(root);
    ASSERT_FALSE(store) << name;
    std::string target = std::string(name).empty() ? root : root + "/" + name;
    EXPECT_EQ(store.error().Text(), "knowledge directory is unsafe: " + target);
  }
}

TEST(KnowledgeStore, CommitPersistsAndReopens) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  Mutation m = StoreTestUpsert("source-1");
  // A blank operation id is replaced by a generated one that begins with op-, and the blanks
  // around the reason are trimmed before it reaches the manifest.
  auto r = store->Commit(Context::Background(), StoreTestRequest("  ", {m}, "  first  "));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->operation_id.starts_with("op-")) << r->operation_id;
  EXPECT_EQ(r->sequence, 1u);
  EXPECT_FALSE(r->duplicate);
  EXPECT_TRUE(validHash(r->chain_hash));

  std::string manifest = ReadFileOrDie(StoreTestCommitDir(root, 1) + "/manifest.json");
  // The chain hash covers the previous hash, empty for the first commit, and the manifest's bytes
  // as they lie on disk. An edit of a manifest, even of its blanks, therefore breaks the link of
  // the commit after it.
  EXPECT_EQ(r->chain_hash, chainHash("", manifest));
  EXPECT_NE(manifest.find("\"previousHash\": \"\""), std::string::npos);
  EXPECT_NE(manifest.find("\"reason\": \"first\""), std::string::npos);
  EXPECT_EQ(ModeOf(StoreTestCommitDir(root, 1)), 0700);
  EXPECT_EQ(ModeOf(StoreTestCommitDir(root, 1) + "/manifest.json"), 0600);
  std::string hash = hashBytes(m.value);
  EXPECT_EQ(ReadFileOrDie(store->objectPath(hash)), m.value);
  EXPECT_EQ(ModeOf(store->objectPath(hash)), 0600);

  Source back;
  auto got = store->Get("source", "source-1", &back);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->object_hash, hash);
  EXPECT_EQ(back.title, "Notes");

  // A second commit chains to the first; an identical payload writes no new file.
  auto r2 = store->Commit(Context::Background(), StoreTestRequest("op-two", {m, StoreTestUpsert("source-2")}));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->sequence, 2u);
  // The payload of source-1 did not change, but naming it in commit 2 still moves its recorded
  // sequence from 1 to 2.
  EXPECT_EQ(store->Get("source", "source-1")->sequence, 2u);

  auto saved = store->Save(Context::Background(), "op-save", "saved", "source", "source-9",
                           testing::ValidSource("source-9"));
  ASSERT_TRUE(saved) << saved.error().Text();
  auto purge = store->Commit(Context::Background(), StoreTestRequest("op-purge", {*NewPurge("source", "source-9")}));
  ASSERT_TRUE(purge) << purge.error().Text();
  auto purged = store->Get("source", "source-9");
  ASSERT_FALSE(purged);
  EXPECT_TRUE(isNotFound(purged.error()));

  auto reopened = StoreTestOpen(root);
  ASSERT_TRUE(reopened);
  StoreStatus st = reopened->Status();
  // Four commits were made: the one with a generated id, op-two, op-save and op-purge. All four
  // operations stay on record, while only source-1 and source-2 are live, since source-9 was
  // purged.
  EXPECT_EQ(st.sequence, 4u);
  EXPECT_EQ(st.chain_hash, purge->chain_hash);
  EXPECT_EQ(st.object_count, 2);
  EXPECT_EQ(st.operation_count, 4);
  auto recorded = reopened->OperationResult(" op-two ");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->committed_at, r2->committed_at);
  auto list = reopened->List("source");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "source-1");
  EXPECT_EQ((*list)[1].id, "source-2");
  auto pointers = reopened->ListPointers();
  ASSERT_TRUE(pointers);
  EXPECT_EQ(pointers->size(), 2u);
  // One unsupported type refuses the whole request, even beside a good one; the result is not cut
  // down to the types that are known.
  std::vector<std::string> bad_types{"source", "nope"};
  auto bad = reopened->ListPointers(bad_types);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "knowledge pointers: unsupported object type \"nope\"");
}

TEST(KnowledgeStore, RepeatedOperationsAreIdempotent) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  CommitRequest req = StoreTestRequest("op-1", {StoreTestUpsert("source-1")}, "why");
  auto first = store->Commit(Context::Background(), req);
  ASSERT_TRUE(first) << first.error().Text();
  // The repeat is recognised by its operation id and request hash and answered from the record:
  // same sequence, chain hash and time, no new commit, and duplicate set so that a caller can
  // tell.
  auto again = store->Commit(Context::Background(), req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->sequence, first->sequence);
  EXPECT_EQ(again->chain_hash, first->chain_hash);
  EXPECT_EQ(again->committed_at, first->committed_at);
  EXPECT_EQ(store->Status().sequence, 1u);

  // The reason is part of the request hash, so the same operation id with another reason is a
  // conflict, not a repeat.
  CommitRequest changed = req;
  changed.reason = "another reason";
  auto refused = store->Commit(Context::Background(), changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "knowledge operation op-1 was already committed with a different manifest");

  // Damage a later commit: the store turns read-only, yet still answers the repeat.
  ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-2", {StoreTestUpsert("source-2")})));
  std::string m2 = StoreTestCommitDir(root, 2) + "/manifest.json";
  // Commit 2's manifest is cut to a single brace, which leaves commit 1 as the part that is
  // served. op-1 lies in that part, so its repeat is still answered from the record, though a new
  // operation would be refused.
  WriteFileOrDie(m2, "{", 0600);
  auto dup = store->Commit(Context::Background(), req);
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_TRUE(dup->duplicate);
  EXPECT_TRUE(store->Status().read_only);
}

TEST(KnowledgeStore, ExpectedSequenceAndPreconditions) {
  TempDir tmp;
  auto store = StoreTestOpen(tmp.Join("store"));
  ASSERT_TRUE(store);
  Mutation m = StoreTestUpsert("source-1");
  ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-1", {m})));
  std::string hash = hashBytes(m.value);
  // The upper-case spelling passes the format check but does not equal the stored hash, so the
  // case below expects a failed precondition and not an invalid hash. Hashes are compared as text,
  // in lower case.
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  CommitRequest stale = StoreTestRequest("op-stale", {StoreTestUpsert("source-2")});
  // The store is at sequence 1, so an expectation of 5 does not fit. The refusal leaves no trace:
  // neither the sequence nor the record of operations changes.
  stale.expected_sequence = 5;
  auto r = store->Commit(Context::Background(), stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "knowledge commit observation is stale");
  EXPECT_EQ(store->Status().sequence, 1u);
  EXPECT_FALSE(store->OperationResult("op-stale"));

  struct Case {
    const char* name;
    ObjectPrecondition pre;
    std::string want;  // empty: commits
  };
  const Case cases[] = {
      {"absent but live", {"source", "source-1", "", true}, "knowledge object precondition failed"},
      {"current hash", {"source", "source-1", hash, false}, ""},
      {"upper-case hash", {"source", "source-1", upper, false},
       "knowledge object precondition failed"},
      {"absent and absent", {"claim", "claim-9", "", true}, ""},
      {"bad identity", {"nope", "x", "", true}, "knowledge commit precondition 0: invalid object identity"},
      {"absent with hash", {"source", "x", hash, true},
       "knowledge commit precondition 0: absent object precondition includes a hash"},
      {"bad hash", {"source", "x", "abc", false}, "knowledge commit precondition 0: object precondition has invalid hash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    CommitRequest req = StoreTestRequest(Sprintf("op-case-%d", n++), {StoreTestUpsert("source-3")});
    req.preconditions = {c.pre};
    // The cases share one store and two of them land, so the expected sequence is read anew for
    // each: it is 1 for the first two cases, 2 for the next two and 3 after that.
    req.expected_sequence = store->Status().sequence;
    auto got = store->Commit(Context::Background(), req);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }

  const ObjectPrecondition holds[] = {{"source", "source-1", hash, false}, {"claim", "claim-9", "", true}};
  auto verified = store->VerifyPreconditions(Context::Background(), holds);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->sequence, store->Status().sequence);
  const ObjectPrecondition broken[] = {{"source", "source-1", "", true}};
  auto unmet = store->VerifyPreconditions(Context::Background(), broken);
  ASSERT_FALSE(unmet);
  EXPECT_EQ(unmet.error().Text(), "knowledge object precondition failed");
  const ObjectPrecondition invalid[] = {{"source", "source-1", "", false}};
  auto bad_pre = store->VerifyPreconditions(Context::Background(), invalid);
  ASSERT_FALSE(bad_pre);
  EXPECT_EQ(bad_pre.error().Text(), "knowledge precondition 0: object precondition has invalid hash");

  auto missing = store->Get("source", "source-404");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(kErrObjectNotFound));
  EXPECT_TRUE(isNotFound(missing.error()));

  auto none = store->Commit(Context::Background(), StoreTestRequest("op-none", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "knowledge commit op-none has no mutations");
  // Operation ids become part of folder names under commits, as the .tmp- staging folders show, so
  // one holding two dots in a row is refused.
  auto bad_op = store->Commit(Context::Background(), StoreTestRequest("a..b", {m}));
  ASSERT_FALSE(bad_op);
  EXPECT_EQ(bad_op.error().Text(), "knowledge operation id: knowledge identifier \"a..b\" is unsafe");
}

// A commit refuses a payload that a reader parsing it into a tree could not read back:
// bad syntax, and a number no double holds even where no field of the record names it.
TEST(KnowledgeStore, PayloadsNoTreeReadsAreRefused) {
  TempDir tmp;
  auto store = StoreTestOpen(tmp.Join("store"));
  ASSERT_TRUE(store);
  const std::string good = StoreTestUpsert("source-9").value;
  ASSERT_TRUE(good.ends_with("}"));
  // Puts a member in front of the closing brace of a valid source, so the rest of the payload
  // stays good and a refusal can only be due to what was added.
  auto with = [&](const std::string& member) { return good.substr(0, good.size() - 1) + "," + member + "}"; };
  // A double holds up to about 1.8e308: 1e300 lands, while 1e999, -1e309 and a 1 followed by 400
  // zeros do not, though no field of a source reads them. The last cases have a comma too many,
  // text after the object, and a zero byte after it; the whole payload has to be read for those to
  // show.
  struct Case {
    std::string payload;
    bool commits;
  } cases[] = {
      {with(R"("extra":1e300)"), true},
      {with(R"("extra":[-1.5e-400,0])"), true},  // an underflow reads as zero
      {with(R"("extra":1e999)"), false},
      {with(R"("extra":{"deep":[-1e309]})"), false},
      {with("\"extra\":1" + std::string(400, '0')), false},
      {with(R"("extra":1,)"), false},
      {good + " x", false},
      {good + std::string(1, '\0'), false},
  };
  uint64_t sequence = store->Status().sequence;
  int op = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(good.size() - 1));
    auto r = store->Commit(Context::Background(),
                           StoreTestRequest("op-payload-" + std::to_string(++op),
                                            {Mutation{"upsert", "source", "source-9", c.payload}}));
    EXPECT_EQ(r.has_value(), c.commits) << (r ? "" : r.error().Text());
    // Only the two good payloads move the sequence, from 0 to 2; after each refusal it must stand
    // where it was.
    if (c.commits) ++sequence;
    if (!r) {
      EXPECT_NE(r.error().Text().find("source/source-9"), std::string::npos) << r.error().Text();
    }
    EXPECT_EQ(store->Status().sequence, sequence);
  }
}

TEST(KnowledgeStore, RequestHashIsGolden) {
  CommitRequest req;
  // The text holds what encoders treat in different ways: outer blanks, a less-than sign and an
  // ampersand, a line separator and a byte that is no UTF-8. The hash must stay the same between
  // builds, since a recorded operation is told from a changed one by it; another value would turn
  // an honest retry into a conflict.
  req.reason = "  a<b&c\u2028d\xff  ";
  req.mutations = {Mutation{"upsert", "source", "source-1", "{\"id\":\"source-1\",\"title\":\"a<b&c\u2028d\xff\"}"},
                   Mutation{"purge", "claim", "claim-1", ""}};
  req.preconditions = {{"source", "source-1", std::string(64, 'a'), false}, {"claim", "claim-1", "", true}};
  req.expected_sequence = 7;
  EXPECT_EQ(commitRequestManifestHash(req), "231afaa9f09921645d0885267a66a412c30da05fc9e07fc941a53ae400179485");
  CommitRequest only_sequence;
  only_sequence.mutations = {Mutation{"purge", "claim", "claim-1", ""}};
  only_sequence.expected_sequence = 3;
  EXPECT_EQ(commitRequestManifestHash(only_sequence),
            "fbdbee2bcf3a2ed1aa514246bc788c523a138c775062d86f9bb619e28c2791b3");
}

// The manifest decoder reads the store's own text without a JSON tree and hands
// everything else to the tree decoder: for every text, store-written or altered by
// hand, both give the same manifest or the same error.
TEST(KnowledgeStore, ManifestDecoderAgreesWithTheTreeDecoder) {
  detail::commitManifest full;
  full.sequence = 12;
  full.previous_hash = std::string(64, 'b');
  full.operation_id = "op-12";
  full.reason = "import notes";
  full.request_hash = std::string(64, 'c');
  full.committed_at = testing::kFixtureT1;
  full.mutations = {{"upsert", "source", "source-1", std::string(64, 'd')}, {"purge", "claim", "claim-1", ""}};
  detail::commitManifest bare = full;  // as compaction writes its empty commits
  bare.reason.clear();
  bare.request_hash.clear();
  bare.mutations.clear();
  detail::commitManifest escaped = full;
  escaped.reason = "a<b&c\u2028d\xff é";
  const std::string canonical = *detail::encodeManifest(full);
  // Swaps the first match in the store's own text for something else. A pattern that is not found
  // is a failure, since the case would otherwise test the unchanged text and pass for nothing.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string out = canonical;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // Besides the store's own texts come numbers in other spellings (012, 12.0, 1.2e1), one beyond
  // 64 bits and one negative, keys in another case, a key given twice or left out, an escape for a
  // plain digit, values of a wrong kind, text after the end and texts cut short. For each of them
  // the quick decoder has to end where the tree decoder ends.
  const std::string texts[] = {
      canonical,
      *detail::encodeManifest(bare),
      *detail::encodeManifest(escaped),
      [&] {
        // The encoder writes an empty list of mutations as null; this variant puts [] in its
        // place, so both spellings are compared.
        std::string empty = *detail::encodeManifest(bare);
        return empty.replace(empty.find("null"), 4, "[]");
      }(),
      edit("\n}", ",\n  \"extra\": 1\n}"),
      edit("\"sequence\": 12", "\"sequence\": 012"),
      edit("\"sequence\": 12", "\"sequence\": 12.0"),
      edit("\"sequence\": 12", "\"sequence\": 1.2e1"),
      edit("\"sequence\": 12", "\"sequence\": 99999999999999999999"),
      edit("\"sequence\": 12", "\"sequence\": -12"),
      edit("\"sequence\": 12", "\"sequence\": \"12\""),
      edit("\"schemaVersion\": 1", "\"schemaVersion\": 4294967297"),
      edit("\"sequence\"", "\"Sequence\""),
      edit("\"operationId\": \"op-12\"", "\"operationId\": \"op-\\u0031\""),
      edit("\"committedAt\": \"", "\"committedAt\": \"x"),
      edit("\"committedAt\": \"", "\"committedAt\": null, \"x\": \""),
      edit("\"objectHash\"", "\"objecthash\""),
      edit("  \"reason\": \"import notes\",\n", ""),
      edit("\"reason\": \"import notes\",\n", "\"reason\": \"import notes\",\n  \"reason\": \"other\",\n"),
      edit("\"action\": \"upsert\"", "\"action\": 7"),
      canonical + "\n",
      canonical + "x",
      " " + canonical,
      canonical.substr(0, canonical.size() - 1),
      canonical.substr(0, canonical.size() / 2),
      "null",
      "[]",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto fast = detail::decodeManifest(text);
    auto tree = detail::decodeManifestTree(text);
    // Both must take or both must refuse a text; on refusal the error texts have to match as well,
    // so a caller cannot tell which decoder ran.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << (fast ? tree.error().Text() : fast.error().Text());
    if (!fast) {
      EXPECT_EQ(fast.error().Text(), tree.error().Text());
      continue;
    }
    // Manifests are compared through their encoding, and the schema version on its own. One case
    // gives 4294967297, which is 2^32 + 1 and would become 1 if it were cut to 32 bits.
    EXPECT_EQ(*detail::encodeManifest(*fast), *detail::encodeManifest(*tree));
    EXPECT_EQ(fast->schema_version, tree->schema_version);
  }
  EXPECT_EQ(*detail::encodeManifest(*detail::decodeManifest(canonical)), canonical);
}

// The hash of a manifest that records no request hash is written without a JSON
// tree when its texts allow; it is the tree's hash for every byte a text may hold.
TEST(KnowledgeStore, ManifestMutationHashAgreesWithTheTree) {
  const std::vector<detail::manifestMutation> two = {{"upsert", "source", "source-1", std::string(64, 'd')},
                                                     {"purge", "claim", "claim-1", ""}};
  EXPECT_EQ(detail::manifestMutationHash("  import  ", two), detail::manifestMutationHashTree("  import  ", two));
  EXPECT_EQ(detail::manifestMutationHash("", {}), detail::manifestMutationHashTree("", {}));
  EXPECT_EQ(detail::manifestMutationHash(" ", two), detail::manifestMutationHashTree(" ", two));
  // Every byte value goes between two letters, zero included, as the character is appended and not
  // read as the end of a string. It is placed once in the reason and once in a mutation's id, so
  // both texts are tried with it.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string text = std::string("a") + static_cast<char>(c) + "b";
    EXPECT_EQ(detail::manifestMutationHash(text, two), detail::manifestMutationHashTree(text, two));
    std::vector<detail::manifestMutation> odd = two;
    odd[1].id = text;
    EXPECT_EQ(detail::manifestMutationHash("", odd), detail::manifestMutationHashTree("", odd));
  }
  // These need more than one byte to judge: a line separator, two bytes that never occur in UTF-8,
  // a valid accented letter and a three-byte sequence that stops after two.
  const std::string unusual[] = {"a\u2028b", "\xff\xfe", "caf\xc3\xa9", "\xe2\x80"};
  for (const std::string& text : unusual) {
    EXPECT_EQ(detail::manifestMutationHash(text, two), detail::manifestMutationHashTree(text, two));
  }
}

TEST(KnowledgeStore, DamageMakesTheStoreReadOnlyUntilUndone) {
  // prefix is the number of leading commits that stay served and, as commit i brings source-i,
  // also the number of sources that can still be read. An empty issue marks the case whose text
  // holds a hash and is matched by its start.
  struct Case {
    const char* name;
    // Damages the store of three commits; returns what undoes it.
    std::function<std::function<void()>(const std::string& root, Store& store)> damage;
    std::string issue;
    uint64_t prefix;  // sequence still served
  };
  const std::string corrupt = "knowledge store is corrupt";
  const Case cases[] = {
      {"flipped byte in an object file",
       [](const std::string&, Store& store) {
         std::string path = store.objectPath(hashBytes(StoreTestUpsert("source-3").value));
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         bad[5] ^= 1;
         ::chmod(path.c_str(), 0600);
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       "", 2},
      {"wrong previous hash",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 3) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         // 17 is the length of the searched text, so at lands on the first digit of the hash.
         // Swapping in 0 or 1 keeps it a well-formed hash, which leaves the mismatch with commit
         // 2's chain hash as the only thing to find.
         size_t at = bad.find("\"previousHash\": \"") + 17;
         bad[at] = bad[at] == '0' ? '1' : '0';
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       corrupt + ": invalid chain at commit 3", 2},
      // A commit's issue is the first a reader in chain order meets: a broken link
      // before the commit's own changes, and any commit before the objects after it.
      {"unsupported type in a change",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 3) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         // Commit 3 is the last, so no later link covers the edited manifest and the unsupported
         // type is what gets reported. In an earlier commit the edit would also break the link
         // that follows.
         bad.replace(bad.find("\"type\": \"source\""), 16, "\"type\": \"sourcex\"");
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       corrupt + ": commit 3: unsupported object type \"sourcex\"", 2},
      {"wrong previous hash beside an unsupported type",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 3) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         bad.replace(bad.find("\"type\": \"source\""), 16, "\"type\": \"sourcex\"");
         size_t at = bad.find("\"previousHash\": \"") + 17;
         bad[at] = bad[at] == '0' ? '1' : '0';
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       corrupt + ": invalid chain at commit 3", 2},
      {"wrong previous hash before a removed object",
       [](const std::string& root, Store& store) {
         std::string path = StoreTestCommitDir(root, 2) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         size_t at = bad.find("\"previousHash\": \"") + 17;
         // Two kinds of damage at once: the link of commit 2 is broken and the object of commit 3
         // is gone. The report is commit 2 with a prefix of 1, whatever order the files are read
         // in.
         bad[at] = bad[at] == '0' ? '1' : '0';
         WriteFileOrDie(path, bad, 0600);
         std::string object = store.objectPath(hashBytes(StoreTestUpsert("source-3").value));
         std::string payload = ReadFileOrDie(object);
         std::filesystem::remove(object);
         return std::function<void()>([path, good, object, payload] {
           WriteFileOrDie(path, good, 0600);
           WriteFileOrDie(object, payload, 0600);
         });
       },
       corrupt + ": invalid chain at commit 2", 1},
      {"sequence of another commit",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 2) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         // 13 characters are replaced by as many, so only the number changes: the manifest in
         // folder 2 now claims sequence 7.
         bad.replace(bad.find("\"sequence\": 2"), 13, "\"sequence\": 7");
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       corrupt + ": invalid chain at commit 2", 1},
      {"missing sequence directory",
       [](const std::string& root, Store&) {
         std::string dir = StoreTestCommitDir(root, 2);
         std::filesystem::rename(dir, root + "/moved-aside");
         return std::function<void()>([root, dir] { std::filesystem::rename(root + "/moved-aside", dir); });
       },
       corrupt + ": commit sequence gap before 3", 1},
      {"oversized manifest",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 3) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         // Blanks after the JSON change nothing in its meaning, so the text, one byte over the
         // bound, can be refused for its size alone.
         std::string bad = good + std::string(kMaxManifestBytes + 1 - good.size(), ' ');
         WriteFileOrDie(path, bad, 0600);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       corrupt + ": commit 3: knowledge manifest exceeds 67108864 bytes", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string root = tmp.Join("store");
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    for (int i = 1; i <= 3; ++i) {
      std::string id = Sprintf("source-%d", i);
      ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-" + id, {StoreTestUpsert(id)})));
    }
    std::string head_before = ReadFileOrDie(root + "/HEAD");
    auto undo = c.damage(root, *store);
    auto damaged = Store::Open(root);
    ASSERT_TRUE(damaged) << damaged.error().Text();
    StoreStatus st = (*damaged)->Status();
    EXPECT_TRUE(st.read_only);
    if (!c.issue.empty()) {
      EXPECT_EQ(st.issue, c.issue);
    } else {
      EXPECT_TRUE(st.issue.starts_with(corrupt + ": commit 3 object: " + corrupt + ": object ")) << st.issue;
    }
    EXPECT_EQ(st.sequence, c.prefix);
    EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head_before);  // HEAD of a read-only store is left alone
    // The commits before the damage are served, and nothing of those after it.
    for (uint64_t s = 1; s <= 3; ++s) {
      // Commits after the damage are hidden even when their own files are sound, as with source-3
      // when commit 2 is broken. The error is that of an object that does not exist.
      auto got = (*damaged)->Get("source", Sprintf("source-%d", s));
      if (s <= c.prefix) {
        EXPECT_TRUE(got) << s << ": " << got.error().Text();
      } else {
        ASSERT_FALSE(got) << s;
        EXPECT_TRUE(got.error().Is(kErrObjectNotFound)) << s << ": " << got.error().Text();
      }
    }
    auto refused = (*damaged)->Commit(Context::Background(), StoreTestRequest("op-4", {StoreTestUpsert("source-4")}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrStoreReadOnly));
    EXPECT_EQ(refused.error().Text(), "knowledge store is read-only: " + st.issue);
    // Even an empty list of conditions is refused: the answer concerns the store's state as a
    // whole, and a read-only store has only a prefix of it.
    auto verify = (*damaged)->VerifyPreconditions(Context::Background(), {});
    ASSERT_FALSE(verify);
    EXPECT_TRUE(verify.error().Is(kErrStoreReadOnly));

    undo();
    // Refresh on the same Store has to be enough to recover: once the files are whole, the
    // read-only state is lifted, all three commits are served and a fourth lands.
    ASSERT_FALSE((*damaged)->Refresh());
    EXPECT_FALSE((*damaged)->Status().read_only);
    EXPECT_EQ((*damaged)->Status().sequence, 3u);
    EXPECT_TRUE((*damaged)->Commit(Context::Background(), StoreTestRequest("op-4", {StoreTestUpsert("source-4")})));
  }
}

// A chain long enough that its manifests are read on several threads while the load
// lists their objects in order: damage anywhere in it gives the issue and prefix a
// reader going through it commit by commit would find, the earliest damage when there
// are two, and an object every commit names is reported at the first commit.
TEST(KnowledgeStore, DamageInALongChainIsFoundAtItsFirstCommit) {
  constexpr int kCommits = 300;
  const std::string corrupt = "knowledge store is corrupt";
  struct Damage {
    const char* kind;
    int commit;
  };
  struct Case {
    std::vector<Damage> damages;
    std::string issue;  // or, for objects, the issue's start
    uint64_t prefix;
  };
  // A prefix is one less than the first damaged commit. With two kinds of damage the earlier
  // commit wins, not the earlier entry in the list: object 12 and manifest 9 give commit 9, link
  // 33 and object 20 give commit 20.
  const Case cases[] = {
      {{{"object", 1}}, corrupt + ": commit 1 object: " + corrupt + ": object ", 0},
      {{{"object", 30}}, corrupt + ": commit 30 object: " + corrupt + ": object ", 29},
      {{{"object", kCommits}}, Sprintf("%s: commit %d object: %s: object ", corrupt, kCommits, corrupt), kCommits - 1},
      {{{"shared object", 0}}, corrupt + ": commit 1 object: " + corrupt + ": object ", 0},
      {{{"manifest", 17}}, corrupt + ": commit 17: ", 16},
      {{{"link", 40}}, corrupt + ": invalid chain at commit 40", 39},
      {{{"gap", 23}}, corrupt + ": commit sequence gap before 24", 22},
      {{{"object", 12}, {"manifest", 9}}, corrupt + ": commit 9: ", 8},
      {{{"link", 33}, {"object", 20}}, corrupt + ": commit 20 object: " + corrupt + ": object ", 19},
  };
  TempDir tmp;
  const std::string root = tmp.Join("store");
  {
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    // All commits go through one store, and the chain of 300 grows by two new objects each time,
    // which makes 601 live objects in the end with the shared one.
    for (int i = 1; i <= kCommits; ++i) {
      // Two objects of its own and one every commit names again, unchanged.
      ASSERT_TRUE(store->Commit(Context::Background(),
                                StoreTestRequest(Sprintf("op-%d", i), {StoreTestUpsert(Sprintf("source-%d-a", i)),
                                                                       StoreTestUpsert(Sprintf("source-%d-b", i)),
                                                                       StoreTestUpsert("source-shared")})));
    }
  }
  // The file of commit's second object; commit 0 stands for the one every commit names.
  auto object_of = [&](int commit) {
    const std::string hash =
        hashBytes(StoreTestUpsert(commit == 0 ? "source-shared" : Sprintf("source-%d-b", commit)).value);
    return filepath::Join(root, "objects", hash.substr(0, 2), hash + ".json");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issue);
    std::vector<std::function<void()>> undo;
    for (const Damage& d : c.damages) {
      const std::string kind = d.kind;
      std::string path = kind == "object" || kind == "shared object"
                             ? object_of(d.commit)
                             : StoreTestCommitDir(root, static_cast<uint64_t>(d.commit)) + "/manifest.json";
      const std::string good = ReadFileOrDie(path);
      std::string bad = good;
      if (kind == "gap") {
        const std::string dir = StoreTestCommitDir(root, static_cast<uint64_t>(d.commit));
        // The renamed folder stays inside commits, but a name that is not 20 digits is not taken
        // for a commit, so commit 23 is simply missing and the gap is seen before 24.
        ASSERT_EQ(::rename(dir.c_str(), (dir + ".aside").c_str()), 0);
        undo.push_back([dir] { ASSERT_EQ(::rename((dir + ".aside").c_str(), dir.c_str()), 0); });
        continue;
      }
      if (kind == "manifest") bad.resize(bad.size() / 2);
      if (kind == "link") {
        const size_t at = bad.find("\"previousHash\": \"") + 17;
        bad[at] = bad[at] == '0' ? '1' : '0';
      }
      if (kind == "object" || kind == "shared object") bad[5] ^= 1;
      ::chmod(path.c_str(), 0600);
      WriteFileOrDie(path, bad, 0600);
      undo.push_back([path, good] { WriteFileOrDie(path, good, 0600); });
    }
    auto damaged = Store::Open(root);
    ASSERT_TRUE(damaged) << damaged.error().Text();
    const StoreStatus st = (*damaged)->Status();
    EXPECT_TRUE(st.read_only);
    EXPECT_TRUE(st.issue.starts_with(c.issue)) << st.issue;
    EXPECT_EQ(st.sequence, c.prefix);
    // Each served commit brings two objects and the shared one counts once: a prefix of 29 gives
    // 59. With no commit served the shared object is gone too, hence the separate zero.
    EXPECT_EQ(st.object_count, c.prefix == 0 ? 0 : static_cast<int64_t>(2 * c.prefix + 1));
    if (c.prefix > 0) {
      EXPECT_TRUE((*damaged)->Get("source", Sprintf("source-%d-a", c.prefix)));
    }
    // The first object of the next commit is itself undamaged, since the damage goes to its second
    // one, the shared one or a manifest. It must be missing because its commit is outside the
    // prefix.
    EXPECT_FALSE((*damaged)->Get("source", Sprintf("source-%d-a", c.prefix + 1)));
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    ASSERT_FALSE((*damaged)->Refresh());
    EXPECT_FALSE((*damaged)->Status().read_only);
    EXPECT_EQ((*damaged)->Status().sequence, static_cast<uint64_t>(kCommits));
  }
  // Undone, the chain opens whole.
  auto whole = Store::Open(root);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_FALSE((*whole)->Status().read_only);
  EXPECT_EQ((*whole)->Status().object_count, 2 * kCommits + 1);
}

// An open of a store with thousands of objects reads them shard by shard, each shard's
// folder held open; what it finds wrong is what it finds in a small store: the first
// object in chain order that is damaged or gone, named by its whole path, also when
// the whole shard folder is gone or is a file, and the commits before it stay.
TEST(KnowledgeStore, DamageAmongManyObjectsIsFoundAtItsFirstObjectInChainOrder) {
  // 20 x 250 = 5000 objects are spread over at most 256 shards, as a shard is the first two hex
  // digits of the hash. A shard thus holds about twenty objects from different commits, and losing
  // it hits several commits at once.
  constexpr int kCommits = 20, kPerCommit = 250;
  const std::string corrupt = "knowledge store is corrupt";
  TempDir tmp;
  const std::string root = tmp.Join("store");
  std::vector<std::vector<std::string>> hashes(kCommits + 1);  // per commit, its objects' hashes in order
  {
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    for (int c = 1; c <= kCommits; ++c) {
      std::vector<Mutation> upserts;
      for (int i = 0; i < kPerCommit; ++i) {
        upserts.push_back(StoreTestUpsert(Sprintf("source-%d-%d", c, i)));
        hashes[c].push_back(hashBytes(upserts.back().value));
      }
      ASSERT_TRUE(
          store->Commit(Context::Background(), StoreTestRequest(Sprintf("op-%d", c), std::move(upserts))));
    }
  }
  auto path_of = [&](const std::string& hash) {
    return filepath::Join(root, "objects", hash.substr(0, 2), hash + ".json");
  };
  // The first object in chain order whose hash begins with shard, and its commit.
  auto first_in_shard = [&](const std::string& shard) {
    // Chain order is commit by commit and, within one, the order of its mutations. The pair with
    // commit 0 means that none was found, which cannot happen for shards taken from the hashes
    // themselves.
    for (int c = 1; c <= kCommits; ++c) {
      for (const std::string& h : hashes[c]) {
        if (h.starts_with(shard)) return std::pair<int, std::string>(c, h);
      }
    }
    return std::pair<int, std::string>(0, "");
  };
  const std::string flipped = hashes[7][100], removed = hashes[12][3];
  const std::string shard_gone = hashes[5][0].substr(0, 2), shard_file = hashes[15][40].substr(0, 2);
  struct Case {
    const char* damage;
    int commit;        // the commit whose object is named
    std::string hash;  // that object
    std::string issue;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"flip", 7, flipped,
       Sprintf("%s: commit 7 object: %s: object %s failed verification", corrupt, corrupt, flipped)});
  // The expected text stops after the path, as the rest is the system's own reason, which is not
  // the same for a missing folder and for a file in its place.
  cases.push_back({"remove", 12, removed,
                   Sprintf("%s: commit 12 object: knowledge read object %s: open %s: ", corrupt, removed,
                           path_of(removed))});
  for (const auto& [damage, shard] :
       {std::pair<const char*, std::string>{"shard gone", shard_gone}, {"shard is a file", shard_file}}) {
    // The shard was picked from one object's hash, but an earlier commit may have an object in it
    // as well; the report must name that earliest one.
    const auto [c, h] = first_in_shard(shard);
    cases.push_back(
        {damage, c, h,
         Sprintf("%s: commit %d object: knowledge read object %s: open %s: ", corrupt, c, h, path_of(h))});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string path = path_of(c.hash);
    const std::string shard_dir = filepath::Join(root, "objects", c.hash.substr(0, 2));
    const std::string good = ReadFileOrDie(path);
    const std::string damage = c.damage;
    if (damage == "flip") {
      std::string bad = good;
      bad[5] ^= 1;
      WriteFileOrDie(path, bad, 0600);
    } else if (damage == "remove") {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    } else {
      // The folder is set aside, not deleted, so its objects can come back whole. In the second
      // variant a plain file takes its name, so opening anything beneath it fails.
      ASSERT_EQ(::rename(shard_dir.c_str(), (shard_dir + ".aside").c_str()), 0);
      if (damage == "shard is a file") WriteFileOrDie(shard_dir, "not a folder", 0600);
    }
    auto damaged = Store::Open(root);
    ASSERT_TRUE(damaged) << damaged.error().Text();
    const StoreStatus st = (*damaged)->Status();
    EXPECT_TRUE(st.read_only);
    EXPECT_TRUE(st.issue.starts_with(c.issue)) << st.issue;
    // For the flipped object of commit 7 this means sequence 6 and 6 x 250 = 1500 objects. None of
    // commit 7's own 250 count, not even those listed before the damaged one.
    EXPECT_EQ(st.sequence, static_cast<uint64_t>(c.commit - 1));
    EXPECT_EQ(st.object_count, static_cast<int64_t>((c.commit - 1) * kPerCommit));
    if (damage == "flip" || damage == "remove") {
      WriteFileOrDie(path, good, 0600);
    } else {
      // The plain file has to go first, because a folder cannot be renamed onto a file.
      if (damage == "shard is a file") {
        ASSERT_EQ(::unlink(shard_dir.c_str()), 0);
      }
      ASSERT_EQ(::rename((shard_dir + ".aside").c_str(), shard_dir.c_str()), 0);
    }
    ASSERT_FALSE((*damaged)->Refresh());
    EXPECT_FALSE((*damaged)->Status().read_only) << (*damaged)->Status().issue;
    EXPECT_EQ((*damaged)->Status().object_count, kCommits * kPerCommit);
  }
  auto whole = Store::Open(root);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_FALSE((*whole)->Status().read_only);
  EXPECT_EQ((*whole)->Status().object_count, kCommits * kPerCommit);
}

// An object upserted again unchanged names the same file from several commits: among
// thousands of objects, an open checks that file once, gives the object the sequence
// of its last upsert, and a damaged copy is the issue of the first commit that named it.
TEST(KnowledgeStore, AFileNamedByManyCommitsIsCheckedOnceAndBlamesTheFirst) {
  constexpr int kCommits = 20, kPerCommit = 250;
  const std::string corrupt = "knowledge store is corrupt";
  const std::string shared_id = "source-7-100";
  TempDir tmp;
  const std::string root = tmp.Join("store");
  std::string shared;
  {
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    for (int c = 1; c <= kCommits; ++c) {
      std::vector<Mutation> upserts;
      // source-7-100 is made by commit 7 as one of its own and named again in the middle of
      // commits 9 and 15, so three manifests point to one file. Those two later commits hold 251
      // mutations each.
      for (int i = 0; i < kPerCommit; ++i) {
        // The same bytes again, amid the commit's own objects.
        if ((c == 9 || c == 15) && i == kPerCommit / 2) upserts.push_back(StoreTestUpsert(shared_id));
        upserts.push_back(StoreTestUpsert(Sprintf("source-%d-%d", c, i)));
      }
      ASSERT_TRUE(
          store->Commit(Context::Background(), StoreTestRequest(Sprintf("op-%d", c), std::move(upserts))));
    }
    shared = hashBytes(StoreTestUpsert(shared_id).value);
  }
  const std::string path = filepath::Join(root, "objects", shared.substr(0, 2), shared + ".json");
  const std::string good = ReadFileOrDie(path);
  {
    auto whole = Store::Open(root);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_FALSE((*whole)->Status().read_only) << (*whole)->Status().issue;
    // Naming an object again makes no new one, so the count is 5000 and not 5002.
    EXPECT_EQ((*whole)->Status().object_count, kCommits * kPerCommit);
    auto got = (*whole)->Get("source", shared_id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->sequence, 15u);
    EXPECT_EQ(got->object_hash, shared);
  }
  struct Case {
    const char* damage;
    std::string issue;
  };
  const std::vector<Case> cases = {
      {"flip", Sprintf("%s: commit 7 object: %s: object %s failed verification", corrupt, corrupt, shared)},
      {"remove", Sprintf("%s: commit 7 object: knowledge read object %s: open %s: ", corrupt, shared, path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    if (std::string_view(c.damage) == "flip") {
      std::string bad = good;
      bad[5] ^= 1;
      WriteFileOrDie(path, bad, 0600);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    auto damaged = Store::Open(root);
    ASSERT_TRUE(damaged) << damaged.error().Text();
    const StoreStatus st = (*damaged)->Status();
    EXPECT_TRUE(st.read_only);
    EXPECT_TRUE(st.issue.starts_with(c.issue)) << st.issue;
    // Commit 7 is the first that names the file, so six commits and 6 x 250 = 1500 objects remain;
    // blaming 9 or 15 would serve a commit whose object cannot be read.
    EXPECT_EQ(st.sequence, 6u);
    EXPECT_EQ(st.object_count, 6 * kPerCommit);
    WriteFileOrDie(path, good, 0600);
  }
}

// An open clears from the object shards what writers that died left there, whatever
// the store's size (a few objects, checked in order on few threads, or thousands,
// checked shard by shard), and also when it finds the store damaged: a temporary a
// live writer holds locked stays, and so does every file that is no temporary.
TEST(KnowledgeStore, AnOpenSweepsTheShardsOfWhatDeadWritersLeft) {
  struct Case {
    const char* name;
    int commits, per_commit;
  };
  const Case cases[] = {
      {"one commit", 1, 6},
      {"three commits", 3, 2},
      {"some hundred objects", 8, 30},
      {"thousands of objects", 2, 2100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string root = tmp.Join("store");
    std::vector<std::string> hashes;
    {
      auto store = StoreTestOpen(root);
      ASSERT_TRUE(store);
      for (int k = 1; k <= c.commits; ++k) {
        std::vector<Mutation> upserts;
        for (int i = 0; i < c.per_commit; ++i) {
          upserts.push_back(StoreTestUpsert(Sprintf("source-%d-%d", k, i)));
          hashes.push_back(hashBytes(upserts.back().value));
        }
        ASSERT_TRUE(
            store->Commit(Context::Background(), StoreTestRequest(Sprintf("op-%d", k), std::move(upserts))));
      }
    }
    auto shard_of = [&](const std::string& hash) {
      return filepath::Join(root, "objects", hash.substr(0, 2));
    };
    // Three shards of the last objects: the first object is the one damaged.
    std::vector<std::string> shards;
    // Walks the hashes from the end and collects the first three distinct shards. With only six
    // objects this depends on their hashes, which the ids determine, and the ASSERT after the loop
    // stops the test if too few shards turn up.
    for (auto it = hashes.rbegin(); it != hashes.rend() && shards.size() < 3; ++it) {
      if (std::find(shards.begin(), shards.end(), shard_of(*it)) == shards.end())
        shards.push_back(shard_of(*it));
    }
    ASSERT_EQ(shards.size(), 3u);
    const std::string first_object = filepath::Join(shard_of(hashes.front()), hashes.front() + ".json");
    const std::string good = ReadFileOrDie(first_object);
    // The damage is not undone inside the loop, so the round on the whole store has to come first.
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(damaged ? "damaged" : "whole");
      // Two temporaries are left with no lock on them, one named by each of the two naming
      // schemes, and so count as left by a dead writer. The text file matches neither scheme and
      // must survive.
      const std::string object_temp =
          filepath::Join(shards[0], fileutil::detail::StrictTempNames(hashes.back() + ".json").Slot(3));
      const std::string atomic_temp =
          filepath::Join(shards[1], fileutil::detail::AtomicTempNames("x").Slot(0));
      const std::string stranger = filepath::Join(shards[1], "notes.txt");
      WriteFileOrDie(object_temp, "dead writer", 0600);
      WriteFileOrDie(atomic_temp, "dead writer", 0600);
      WriteFileOrDie(stranger, "not a temporary", 0600);
      const int live_dir = ::open(shards[2].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(live_dir, 0);
      // live keeps its lock until Unlock, so this temporary plays the part of a writer at work.
      // The folder's descriptor is needed only for the creation and is closed right after.
      fileutil::detail::CreateTempResult live = fileutil::detail::CreateLockedTemp(
          live_dir, shards[2], fileutil::detail::StrictTempNames(hashes.front() + ".json"), 0600);
      ::close(live_dir);
      ASSERT_FALSE(live.err) << live.err.Text();
      const std::string live_temp = filepath::Join(shards[2], live.temp.name());
      if (damaged) {
        std::string bad = good;
        bad[5] ^= 1;
        WriteFileOrDie(first_object, bad, 0600);
      }

      auto opened = Store::Open(root);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ((*opened)->Status().read_only, damaged) << (*opened)->Status().issue;
      // The damaged object is the first of commit 1, so nothing is served in that round; the sweep
      // must still have removed the two dead temporaries.
      EXPECT_EQ((*opened)->Status().object_count, damaged ? 0 : c.commits * c.per_commit);
      EXPECT_FALSE(Exists(object_temp));
      EXPECT_FALSE(Exists(atomic_temp));
      EXPECT_EQ(ReadFileOrDie(stranger), "not a temporary");
      EXPECT_TRUE(Exists(live_temp));
      live.temp.Unlock();
      ASSERT_EQ(::unlink(live_temp.c_str()), 0);
    }
  }
}

// Overwrites one byte of path in place (same inode, same size) and moves its mtime
// a second on, as a later write would.
void StoreTestFlipInPlace(const std::string& path, size_t at) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  // The new character always differs from the old one: a 0 becomes 1 and everything else becomes
  // 0. Applied to a hash it leaves a valid digit.
  c = c == '0' ? '1' : '0';
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  // The old modification time plus one second is set by hand, because a write soon after the last
  // one can leave the same time on a file system with coarse stamps, and the change would then
  // look like none.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A store that has verified its chain reads again only files whose stamp changed; a
// file damaged behind its back is still found by the next reload of a commit (here
// VerifyPreconditions, which reloads as a commit does), with the issue and prefix a
// fresh Open reports, whether the store kept the payloads or not.
TEST(KnowledgeStore, AWarmStoreFindsFilesChangedBehindIt) {
  // The budget is read when the object is made, so it has to be declared before the test changes
  // the value; the settling time is put back to a fixed two seconds. Both are settings of the
  // whole process.
  struct Restore {
    size_t budget = detail::knowledgeVerifiedPayloadBudget();
    ~Restore() {
      detail::knowledgeStampSettleNanos() = int64_t{2'000'000'000};
      detail::knowledgeVerifiedPayloadBudget() = budget;
    }
  } restore;
  // Every stamp counts as settled at once; the damage below moves the mtime itself.
  detail::knowledgeStampSettleNanos() = -int64_t{3600} * 1'000'000'000;
  struct Case {
    const char* name;
    std::function<std::function<void()>(const std::string& root, Store& store)> damage;
    uint64_t prefix;
  };
  auto object_of = [](Store& store, const std::string& id) {
    return store.objectPath(hashBytes(StoreTestUpsert(id).value));
  };
  const Case cases[] = {
      {"object byte flipped in place",
       [&](const std::string&, Store& store) {
         std::string path = object_of(store, "source-2");
         std::string good = ReadFileOrDie(path);
         StoreTestFlipInPlace(path, 5);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       1},
      {"object replaced by a renamed file",
       [&](const std::string&, Store& store) {
         std::string path = object_of(store, "source-3");
         std::string good = ReadFileOrDie(path);
         std::string bad = good;
         bad[7] ^= 1;
         WriteFileOrDie(path + ".new", bad, 0600);
         // The rename puts another inode under the same name with the same size, the way a file
         // replaced by a writer looks.
         std::filesystem::rename(path + ".new", path);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       2},
      {"object removed",
       [&](const std::string&, Store& store) {
         std::string path = object_of(store, "source-1");
         std::string good = ReadFileOrDie(path);
         std::filesystem::remove(path);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       0},
      {"earlier manifest changed in place",
       [](const std::string& root, Store&) {
         std::string path = StoreTestCommitDir(root, 2) + "/manifest.json";
         std::string good = ReadFileOrDie(path);
         // Changing commit 2's previous hash breaks its link to commit 1, so the prefix is 1,
         // though commit 3 and the objects are untouched.
         StoreTestFlipInPlace(path, good.find("\"previousHash\": \"") + 17);
         return std::function<void()>([path, good] { WriteFileOrDie(path, good, 0600); });
       },
       1},
      {"commit directory moved aside",
       [](const std::string& root, Store&) {
         std::string dir = StoreTestCommitDir(root, 2);
         std::filesystem::rename(dir, root + "/moved-aside");
         return std::function<void()>([root, dir] { std::filesystem::rename(root + "/moved-aside", dir); });
       },
       1},
  };
  // With 256 MiB the verified payloads of this small store fit the budget; with a budget of 0
  // there is no room for any. The findings have to be the same.
  for (size_t budget : {size_t{256} << 20, size_t{0}}) {
    detail::knowledgeVerifiedPayloadBudget() = budget;
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s, payload budget %d", c.name, budget));
      TempDir tmp;
      std::string root = tmp.Join("store");
      auto store = StoreTestOpen(root);
      ASSERT_TRUE(store);
      for (int i = 1; i <= 3; ++i) {
        std::string id = Sprintf("source-%d", i);
        ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-" + id, {StoreTestUpsert(id)})));
      }
      auto reload = [&] { return store->VerifyPreconditions(Context::Background(), {}); };
      ASSERT_TRUE(reload());  // everything read back and verified once
      ASSERT_TRUE(reload());  // and now served from what was verified
      auto undo = c.damage(root, *store);
      auto refused_reload = reload();
      ASSERT_FALSE(refused_reload);
      EXPECT_TRUE(refused_reload.error().Is(kErrStoreReadOnly)) << refused_reload.error().Text();
      // A second store opened on the damaged files has nothing remembered and serves as the
      // reference: the warm store must give the same issue, word for word, and the same sequence.
      auto cold = Store::Open(root);
      ASSERT_TRUE(cold) << cold.error().Text();
      StoreStatus warm = store->Status(), fresh = (*cold)->Status();
      EXPECT_TRUE(warm.read_only);
      EXPECT_TRUE(warm.issue.starts_with("knowledge store is corrupt: ")) << warm.issue;
      EXPECT_EQ(warm.issue, fresh.issue);
      EXPECT_EQ(warm.sequence, c.prefix);
      EXPECT_EQ(fresh.sequence, c.prefix);
      auto refused = store->Commit(Context::Background(), StoreTestRequest("op-4", {StoreTestUpsert("source-4")}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Text(), "knowledge store is read-only: " + warm.issue);

      undo();
      // Where the undo writes a file again, its stamp changes once more, so the warm store has to
      // read it anew instead of holding on to the damage it found.
      auto healed = reload();
      ASSERT_TRUE(healed) << healed.error().Text();
      EXPECT_FALSE(store->Status().read_only) << store->Status().issue;
      EXPECT_EQ(store->Status().sequence, 3u);
      ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-4", {StoreTestUpsert("source-4")})));
      ASSERT_FALSE(store->Refresh());
      auto got = store->Get("source", "source-4");
      ASSERT_TRUE(got) << got.error().Text();
      // A compaction after the repair shows that nothing remembered from the damaged state is left
      // to mislead a write. It keeps the sequence, which is 4 after op-4.
      ASSERT_FALSE(store->Compact(Context::Background(), "op-compact", ""));
      EXPECT_EQ(store->Status().sequence, 4u);
      EXPECT_FALSE(store->Status().read_only) << store->Status().issue;
    }
  }
}

// A warm store's commit reads what other writers did since its last load: their
// commits, a compaction that put new folders in place of the old, or both, with the
// stamps of its own recent files either settled at once or not for a long while.
TEST(KnowledgeStore, AWarmStoreCommitsAfterOtherWritersAndCompactions) {
  struct Restore {
    ~Restore() { detail::knowledgeStampSettleNanos() = int64_t{2'000'000'000}; }
  } restore;
  struct Case {
    const char* name;
    std::function<void(Store& other)> elsewhere;
    std::vector<std::string> live;  // source ids after the warm store's commit
  };
  const Case cases[] = {
      {"another writer commits", [](Store& other) {
         ASSERT_TRUE(other.Commit(Context::Background(), StoreTestRequest("op-other", {StoreTestUpsert("source-9")})));
       }, {"source-1", "source-2", "source-3", "source-4", "source-9"}},
      {"another writer purges and compacts", [](Store& other) {
         ASSERT_TRUE(other.Commit(Context::Background(), StoreTestRequest("op-purge", {*NewPurge("source", "source-2")})));
         ASSERT_FALSE(other.Compact(Context::Background(), "op-compact", ""));
       }, {"source-1", "source-3", "source-4"}},
      {"another writer compacts only", [](Store& other) {
         ASSERT_FALSE(other.Compact(Context::Background(), "op-compact", ""));
       }, {"source-1", "source-2", "source-3", "source-4"}},
  };
  // One hour below zero makes every stamp count at once, one hour above makes none of the recent
  // ones count, so the warm store is tried both when it may rely on stamps and when it has to read
  // files again.
  for (int64_t settle : {-int64_t{3600} * 1'000'000'000, int64_t{3600} * 1'000'000'000}) {
    detail::knowledgeStampSettleNanos() = settle;
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%s, settle %d", c.name, settle));
      TempDir tmp;
      const std::string root = tmp.Join("store");
      auto warm = StoreTestOpen(root);
      ASSERT_TRUE(warm);
      for (int i = 1; i <= 3; ++i) {
        const std::string id = Sprintf("source-%d", i);
        ASSERT_TRUE(warm->Commit(Context::Background(), StoreTestRequest("op-" + id, {StoreTestUpsert(id)})));
      }
      // source-1 gets a second payload, so the first one is named by no live object; a compaction
      // then has an object file to drop and a history to shorten.
      ASSERT_TRUE(warm->Commit(Context::Background(), StoreTestRequest("op-again", {StoreTestUpsert("source-1", "Again")})));
      ASSERT_TRUE(warm->VerifyPreconditions(Context::Background(), {}));  // every file read back
      auto other = StoreTestOpen(root);
      ASSERT_TRUE(other);
      c.elsewhere(*other);
      // The warm store's memory is out of date here, and no Refresh comes before the commit:
      // Commit itself has to read what the other store did.
      auto landed = warm->Commit(Context::Background(), StoreTestRequest("op-source-4", {StoreTestUpsert("source-4")}));
      ASSERT_TRUE(landed) << landed.error().Text();
      // Seeding left sequence 4. After the other writer's commit or purge it is 5 and this commit
      // becomes 6; after a compaction alone it is still 4 and this one becomes 5.
      EXPECT_EQ(landed->sequence, other->Status().sequence + 1);
      auto listed = warm->List("source");
      ASSERT_TRUE(listed) << listed.error().Text();
      std::vector<std::string> ids;
      for (const StoredObject& o : *listed) ids.push_back(o.id);
      EXPECT_EQ(ids, c.live);
      // A store with no memory of the earlier state reads the result and must arrive at the same
      // chain hash, so the warm store's commit was linked to the chain on disk, not to the one it
      // remembered.
      auto cold = Store::Open(root);
      ASSERT_TRUE(cold) << cold.error().Text();
      EXPECT_FALSE((*cold)->Status().read_only) << (*cold)->Status().issue;
      EXPECT_EQ((*cold)->Status().sequence, landed->sequence);
      EXPECT_EQ((*cold)->Status().chain_hash, warm->Status().chain_hash);
      ASSERT_TRUE(warm->VerifyPreconditions(Context::Background(), {}));
    }
  }
}

TEST(KnowledgeStore, ReloadRepairsHeadAndQuarantinesStaging) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  auto r = store->Commit(Context::Background(), StoreTestRequest("op-1", {StoreTestUpsert("source-1")}));
  ASSERT_TRUE(r);
  std::string head = ReadFileOrDie(root + "/HEAD");
  // The three broken heads are no JSON, another schema version and a well-formed head that is
  // behind the commits. Each is rewritten from the commits, which are what counts, and byte for
  // byte as before, so its time is not taken from the clock of the repair.
  for (const std::string& bad : {std::string("not json"), std::string("{\"schemaVersion\": 2}"),
                                 std::string("{\"schemaVersion\":1,\"sequence\":0,\"chainHash\":\"\"}")}) {
    WriteFileOrDie(root + "/HEAD", bad, 0600);
    ASSERT_FALSE(store->Refresh());
    EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head) << bad;
  }
  std::filesystem::remove(root + "/HEAD");
  ASSERT_FALSE(store->Refresh());
  EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head);

  // Ignored entries and an interrupted commit.
  for (const char* name : {"0000000000000000001", "00000000000000000000", "0000000000000000000a"}) {
    std::filesystem::create_directories(root + "/commits/" + name);
  }
  WriteFileOrDie(root + "/commits/00000000000000000002", "plain file", 0600);
  std::filesystem::create_directories(root + "/commits/.tmp-op-1");
  WriteFileOrDie(root + "/commits/.tmp-op-1/manifest.json", "partial", 0600);
  ASSERT_FALSE(store->Refresh());
  EXPECT_FALSE(store->Status().read_only) << store->Status().issue;
  EXPECT_FALSE(Exists(root + "/commits/.tmp-op-1"));
  // The staging folder is moved, not deleted, and its new name keeps the operation id at the end.
  // There is one entry only: the odd names above are ignored and not moved.
  auto quarantined = ListNames(root + "/quarantine");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_TRUE(quarantined[0].starts_with("commit-")) << quarantined[0];
  EXPECT_TRUE(quarantined[0].ends_with("-op-1")) << quarantined[0];
}

// A writer of an operation that stopped before publishing leaves its staging folder;
// a commit of the same operation by a store that is already open (whose reload does not
// list the commits) moves it aside and lands; a file in the next commit's place refuses
// the next commit without being read as one, and once it is gone the commit lands.
TEST(KnowledgeStore, ACommitOfAnOperationWhoseStagingWasLeftLandsInAnOpenStore) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-0", {StoreTestUpsert("source-0")})));
  // The leftover has the very name the commit of op-1 will want for its own staging, so it has to
  // be moved out of the way first.
  std::filesystem::create_directories(root + "/commits/.tmp-op-1");
  WriteFileOrDie(root + "/commits/.tmp-op-1/manifest.json", "partial", 0600);
  auto r = store->Commit(Context::Background(), StoreTestRequest("op-1", {StoreTestUpsert("source-1")}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sequence, 2u);
  // The text /commits/ has 9 characters, so the substr leaves the bare folder names. The exact
  // list shows that both commits are there and no staging folder remains.
  EXPECT_EQ(ListNames(root + "/commits"), (std::vector<std::string>{StoreTestCommitDir(root, 1).substr(root.size() + 9),
                                                                     StoreTestCommitDir(root, 2).substr(root.size() + 9)}));
  auto quarantined = ListNames(root + "/quarantine");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_TRUE(quarantined[0].ends_with("-op-1")) << quarantined[0];
  // The file sits where commit 3 would be published. The commit must fail and leave the sequence
  // at 2; the same operation id can be used again afterwards, as nothing was recorded under it.
  WriteFileOrDie(StoreTestCommitDir(root, 3), "plain file", 0600);
  auto next = store->Commit(Context::Background(), StoreTestRequest("op-2", {StoreTestUpsert("source-2")}));
  ASSERT_FALSE(next);
  EXPECT_EQ(store->Status().sequence, 2u);
  std::filesystem::remove(StoreTestCommitDir(root, 3));
  next = store->Commit(Context::Background(), StoreTestRequest("op-2", {StoreTestUpsert("source-2")}));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->sequence, 3u);
  auto reopened = StoreTestOpen(root);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->Status().read_only) << reopened->Status().issue;
  EXPECT_EQ(reopened->Status().sequence, 3u);
}

// A store whose manifests are just over 8 MiB, the bound stores were once read with:
// its commit, its compaction and its reopening all work, and the store stays
// writable. The reason enters a manifest whole, so a long one makes the manifest
// large with a few objects: the bound is on the manifest's bytes, whatever fills
// them, and the 27,000 live objects that would fill one take minutes to write.
TEST(KnowledgeStore, ManifestsJustOverTheOldBoundCommitCompactAndReopen) {
  constexpr size_t kOldBound = size_t{8} << 20;
  const std::string reason(kOldBound, 'r');
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  auto first = store->Commit(Context::Background(),
                             StoreTestRequest("op-large", {StoreTestUpsert("source-1"), StoreTestUpsert("source-2")}, reason));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(std::filesystem::file_size(StoreTestCommitDir(root, 1) + "/manifest.json"), kOldBound);
  {
    auto reopened = StoreTestOpen(root);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->Status().read_only) << reopened->Status().issue;
    EXPECT_EQ(reopened->Status().sequence, 1u);
    EXPECT_TRUE(reopened->Get("source", "source-2"));
  }
  auto next = store->Commit(Context::Background(), StoreTestRequest("op-next", {StoreTestUpsert("source-3")}));
  ASSERT_TRUE(next) << next.error().Text();
  // The compaction gets the same long reason, and the sizes show where it goes: commit 1 shrinks
  // to an almost empty manifest below 1 KiB, while commit 2 carries the long text. The sequence
  // stays 2, so the next commit is 3.
  ASSERT_FALSE(store->Compact(Context::Background(), "op-compact", reason));
  EXPECT_LT(std::filesystem::file_size(StoreTestCommitDir(root, 1) + "/manifest.json"), 1024u);
  EXPECT_GT(std::filesystem::file_size(StoreTestCommitDir(root, 2) + "/manifest.json"), kOldBound);

  auto reopened = StoreTestOpen(root);
  ASSERT_TRUE(reopened);
  StoreStatus status = reopened->Status();
  EXPECT_FALSE(status.read_only) << status.issue;
  EXPECT_EQ(status.sequence, 2u);
  EXPECT_EQ(status.object_count, 3);
  EXPECT_TRUE(reopened->OperationResult("op-large"));
  auto after = reopened->Commit(Context::Background(), StoreTestRequest("op-after", {StoreTestUpsert("source-4")}));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->sequence, 3u);
}

TEST(KnowledgeStore, OversizedManifestIsRefusedBeforeAnyWrite) {
  StoreTestOpsGuard guard;
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  // 200 bytes is less than a manifest with a single mutation needs, as its request hash and object
  // hash alone take 128. The smallest commit thus trips the bound without a huge text being built.
  detail::knowledgeManifestWriteBound() = 200;
  Mutation m = StoreTestUpsert("source-1");
  auto r = store->Commit(Context::Background(), StoreTestRequest("op-big", {m}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "knowledge commit op-big manifest exceeds 200 bytes");
  // The size is checked before the object is written, so a refused commit leaves neither an object
  // file nor a commit folder that would have to be cleared away.
  EXPECT_FALSE(Exists(store->objectPath(hashBytes(m.value))));
  EXPECT_EQ(ListNames(root + "/commits").size(), 0u);
  EXPECT_EQ(store->Status().sequence, 0u);
}

// Fails each of the three writes of a commit with ENOSPC: the step's error, a store
// that opens, and a retry of the same operation that succeeds.
TEST(KnowledgeStore, DiskFullAtEachWriteLeavesARetryableStore) {
  struct Case {
    const char* name;
    std::function<void(detail::KnowledgeStoreFileOps&)> inject;
    std::string prefix;
  };
  auto enospc = [] { return Error::New(std::strerror(ENOSPC)); };
  const Case cases[] = {
      {"object",
       [&](detail::KnowledgeStoreFileOps& ops) {
         // The real function is copied before the member is replaced, and the lambda holds that
         // copy. Calling through ops instead would make the new function call itself.
         auto real = ops.atomic_write;
         ops.atomic_write = [=](const std::string& path, std::string_view data, mode_t perm) {
           if (path.find("/objects/") != std::string::npos) return enospc();
           return real(path, data, perm);
         };
       },
       "knowledge write object "},
      {"manifest",
       [&](detail::KnowledgeStoreFileOps& ops) { ops.write = [=](int, std::string_view) { return enospc(); }; },
       "knowledge write manifest: "},
      {"HEAD",
       [&](detail::KnowledgeStoreFileOps& ops) {
         auto real = ops.rewrite;
         ops.rewrite = [=](const std::string& path, std::string_view data, mode_t perm) {
           if (path.ends_with("/HEAD")) return enospc();
           return real(path, data, perm);
         };
       },
       "knowledge commit persisted but HEAD update failed; retry operation op-full: "},
      {"commits flush",
       [&](detail::KnowledgeStoreFileOps& ops) {
         // The two lambdas are copied into the operations and outlive this function, so the flag
         // they share lives on the heap. Syncs succeed until the first rename, which publishes the
         // commit; the sync after it is the one that fails.
         auto published = std::make_shared<bool>(false);
         auto real_rename = ops.rename;
         auto real_sync = ops.sync_dir;
         ops.rename = [=](const std::string& a, const std::string& b) {
           *published = true;
           return real_rename(a, b);
         };
         ops.sync_dir = [=](const std::string& dir) {
           if (*published) return enospc();
           return real_sync(dir);
         };
       },
       "knowledge sync commits: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreTestOpsGuard guard;
    TempDir tmp;
    std::string root = tmp.Join("store");
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    CommitRequest req = StoreTestRequest("op-full", {StoreTestUpsert("source-1")});
    c.inject(detail::knowledgeStoreFileOps());
    auto r = store->Commit(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("No space left on device"), std::string::npos) << r.error().Text();
    // When the commit folder is already in place, the error carries a CommitResult, so the caller
    // learns that the commit exists as sequence 1 and that a retry will be answered as done. For
    // the two earlier steps there is nothing to report, and the pointer is null.
    const CommitResult* persisted = r.error().As<CommitResult>();
    bool published = std::string(c.name) == "HEAD" || std::string(c.name) == "commits flush";
    EXPECT_EQ(persisted != nullptr, published);
    if (persisted != nullptr) {
      EXPECT_EQ(persisted->sequence, 1u);
      EXPECT_EQ(persisted->operation_id, "op-full");
    }
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    EXPECT_EQ(ListNames(root + "/commits").size(), published ? 1u : 0u);
    auto reopened = StoreTestOpen(root);
    ASSERT_TRUE(reopened);
    auto retry = reopened->Commit(Context::Background(), req);
    ASSERT_TRUE(retry) << retry.error().Text();
    EXPECT_EQ(retry->sequence, 1u);
    // A commit that had been published is recognised and returned as a duplicate; one that had not
    // is made now. Both ways it has sequence 1, and HEAD says so afterwards.
    EXPECT_EQ(retry->duplicate, published);
    EXPECT_NE(ReadFileOrDie(root + "/HEAD").find("\"sequence\": 1"), std::string::npos);
    EXPECT_TRUE(reopened->Get("source", "source-1"));
  }
}

// Ends the process with _exit(40) at the n-th call of the store's file operations.
void StoreTestCrashAt(int crash_at) {
  // Static, so the copies of count inside the different lambdas share one counter. It is set to
  // zero separately because a static variable would keep its value over a second call.
  static int calls = 0;
  calls = 0;
  auto& ops = detail::knowledgeStoreFileOps();
  auto count = [crash_at] {
    // The count comes before the real call, so with crash_at 3 two operations have been carried
    // out and the third has not begun. _exit runs no destructors, so the store gets no chance to
    // tidy up.
    if (++calls == crash_at) ::_exit(40);
  };
  auto real = detail::defaultKnowledgeStoreFileOps();
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) { count(); return real.atomic_write(p, d, m); };
  ops.mkdir = [=](const std::string& p, mode_t m) { count(); return real.mkdir(p, m); };
  ops.rename = [=](const std::string& a, const std::string& b) { count(); return real.rename(a, b); };
  ops.remove_all = [=](const std::string& p) { count(); return real.remove_all(p); };
  ops.sync_dir = [=](const std::string& p) { count(); return real.sync_dir(p); };
  ops.create_exclusive = [=](const std::string& p, mode_t m) { count(); return real.create_exclusive(p, m); };
  ops.write = [=](int fd, std::string_view d) { count(); return real.write(fd, d); };
  ops.fsync = [=](int fd) { count(); return real.fsync(fd); };
  ops.close = [=](int fd) { count(); return real.close(fd); };
}

// A child is ended with _exit at the n-th file operation of a commit; a fresh process
// then finds the old state or the new one, never a mix, and reopening changes nothing.
TEST(KnowledgeStore, CrashAtEveryFileOperationOfACommit) {
  // Each round starts from a new store and lets one more operation through. The loop ends when the
  // child finishes its commit, which means that every counted operation has been a crash point;
  // the limit of 100 catches a loop that would not end.
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    TempDir tmp;
    std::string root = tmp.Join("store");
    {
      auto store = StoreTestOpen(root);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-1", {StoreTestUpsert("source-1")})));
    }
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      // The store is opened before the crash is armed, so only operations of the commit count. The
      // swap happens in the child process and leaves the parent's operations as they are.
      auto store = Store::Open(root);
      if (!store) return 2;
      StoreTestCrashAt(crash_at);
      auto r = (*store)->Commit(Context::Background(),
                                StoreTestRequest("op-2", {StoreTestUpsert("source-2"), StoreTestUpsert("source-1", "B")}));
      fileutil::testing::Report(out, r ? "committed" : r.error().Text());
      return r ? 0 : 3;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    bool finished = outcomes[0].exited_zero();
    // Exit codes 2 and 3 mean a failed open or a refused commit; neither is a crash at the chosen
    // place, so the round accepts only 0 and 40.
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);

    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    StoreStatus st = store->Status();
    EXPECT_FALSE(st.read_only) << st.issue;
    Source one;
    ASSERT_TRUE(store->Get("source", "source-1", &one));
    // The commit both adds source-2 and retitles source-1, so a mixture would show: at sequence 1
    // there must be the old title and no source-2, at sequence 2 both changes.
    if (st.sequence == 1) {
      EXPECT_FALSE(finished);
      EXPECT_EQ(one.title, "Notes");
      EXPECT_FALSE(store->Get("source", "source-2"));
    } else {
      ASSERT_EQ(st.sequence, 2u);
      EXPECT_EQ(one.title, "B");
      EXPECT_TRUE(store->Get("source", "source-2"));
    }
    // There are as many entries as commits, so the open has cleared away the staging folder of the
    // dead child.
    EXPECT_TRUE(ListNames(root + "/commits").size() == st.sequence);
    std::string head = ReadFileOrDie(root + "/HEAD");
    auto again = StoreTestOpen(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status().sequence, st.sequence);
    EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head);
    // A retry of the operation settles on the new state either way.
    auto retry = again->Commit(Context::Background(),
                               StoreTestRequest("op-2", {StoreTestUpsert("source-2"), StoreTestUpsert("source-1", "B")}));
    // From the old state this makes commit 2, from the new one it is a repeat of it, so the caller
    // can retry without knowing how far the dead process got.
    ASSERT_TRUE(retry) << retry.error().Text();
    EXPECT_EQ(retry->sequence, 2u);
    if (finished) break;
    ASSERT_LT(crash_at, 100);
  }
}

// A child is ended at the n-th file operation of a compaction; a fresh Open finds the
// store as it was or as compacted (the same live objects and sequence either way, the
// old payloads gone once compacted), with no journal or staging left, and reopening
// changes nothing more.
TEST(KnowledgeStore, CrashAtEveryFileOperationOfACompaction) {
  std::set<std::string> outcomes_seen;
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    TempDir tmp;
    std::string root = tmp.Join("store");
    std::string before_chain;
    {
      auto store = StoreTestOpen(root);
      ASSERT_TRUE(store);
      // Two titles under one id leave payload A without a live object, which is the file a
      // compaction has to drop and the one looked for below.
      ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-1", {StoreTestUpsert("source-1", "A")})));
      ASSERT_TRUE(store->Commit(Context::Background(), StoreTestRequest("op-2", {StoreTestUpsert("source-1", "B")})));
      before_chain = store->Status().chain_hash;
    }
    std::string old_payload = filepath::Join(root, "objects") + "/" +
                              hashBytes(StoreTestUpsert("source-1", "A").value).substr(0, 2) + "/" +
                              hashBytes(StoreTestUpsert("source-1", "A").value) + ".json";
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto store = Store::Open(root);
      if (!store) return 2;
      StoreTestCrashAt(crash_at);
      Error err = (*store)->Compact(Context::Background(), "op-compact", "tidy");
      fileutil::testing::Report(out, err ? err.Text() : "compacted");
      return err ? 3 : 0;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    bool finished = outcomes[0].exited_zero();
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);
    // Looked at before the parent opens the store, since that open finishes or clears the
    // compaction and removes the journal.
    outcomes_seen.insert(Exists(root + "/COMPACTION.json") ? "journal" : "no journal");

    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    StoreStatus st = store->Status();
    EXPECT_FALSE(st.read_only) << st.issue;
    EXPECT_EQ(st.sequence, 2u);
    EXPECT_EQ(st.object_count, 1);
    Source one;
    ASSERT_TRUE(store->Get("source", "source-1", &one));
    EXPECT_EQ(one.title, "B");
    // A compaction writes the chain anew but keeps the sequence, so the chain hash is what tells
    // the two states apart.
    bool compacted = st.chain_hash != before_chain;
    // The old payload must exist exactly as long as the old chain does. A child that finished has
    // to leave the compacted state, while one that died may leave either.
    EXPECT_EQ(Exists(old_payload), !compacted);
    EXPECT_TRUE(compacted || !finished);
    EXPECT_FALSE(Exists(root + "/COMPACTION.json"));
    // Besides commits and objects themselves, a name with a dot after either word is a leftover of
    // the switch from old folders to new ones, and the open must leave none.
    for (const std::string& name : ListNames(root)) {
      EXPECT_FALSE(name.starts_with("commits.") || name.starts_with("objects.")) << name;
    }
    std::string head = ReadFileOrDie(root + "/HEAD");
    auto again = StoreTestOpen(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Status().chain_hash, st.chain_hash);
    EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head);
    if (finished) break;
    ASSERT_LT(crash_at, 200);
  }
  // Some crashes came after the journal was durable and were finished forward.
  EXPECT_EQ(outcomes_seen.size(), 2u);
}

// Two processes commit 200 operations each with expected sequences, retrying stale
// observations, while a third compacts five times; every operation lands once and
// the chain verifies.
TEST(KnowledgeStore, TwoProcessesCommitWithoutLosingAnything) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  ASSERT_TRUE(StoreTestOpen(root));
  constexpr int kPerChild = 200;
  auto outcomes = fileutil::testing::RunChildren(
      3,
      [&](int index, int out) -> int {
        auto store = Store::Open(root);
        if (!store) return 2;
        if (index == 2) {
          // The compactions wait for sequences 60, 120, 180, 240 and 300. The writers reach 400
          // together and a compaction does not lower the sequence, so each of these is met in the
          // end.
          for (int k = 1; k <= 5; ++k) {
            // Status speaks of the last load only, so the loop needs the Refresh to see what the
            // other processes have committed.
            while ((*store)->Status().sequence < static_cast<uint64_t>(k) * 60) {
              ::usleep(20000);  // pacing only: the loop waits for the sequence
              if (Error err = (*store)->Refresh()) {
                fileutil::testing::Report(out, err.Text());
                return 5;
              }
            }
            if (Error err = (*store)->Compact(Context::Background(), Sprintf("op-compact-%d", k), "tidy")) {
              fileutil::testing::Report(out, err.Text());
              return 6;
            }
          }
          return 0;
        }
        for (int n = 0; n < kPerChild; ++n) {
          // Seven ids per child, written over and over, give the compactor old payloads to drop.
          // The child's index in the id keeps the children apart, so they contend for the sequence
          // and not for objects.
          std::string id = Sprintf("source-%d-%d", index, n % 7);
          CommitRequest req = StoreTestRequest(Sprintf("op-%d-%d", index, n), {StoreTestUpsert(id, Sprintf("t%d", n))});
          // The same request, with its operation id, is sent again with a newer expected sequence.
          // Another error ends the child with code 3, and the bound on attempts keeps an endless
          // refusal from hanging the test.
          for (int attempt = 0;; ++attempt) {
            req.expected_sequence = (*store)->Status().sequence;
            auto r = (*store)->Commit(Context::Background(), req);
            if (r) break;
            if (r.error().Text() != "knowledge commit observation is stale" || attempt > 10000) {
              fileutil::testing::Report(out, r.error().Text());
              return 3;
            }
            // The failed commit reloaded the store, so its status is current again.
          }
        }
        return 0;
      },
      // Only a bound for a hung child: under the sanitizers on a loaded machine the
      // run takes minutes, so it stays just inside ctest's own limit of 600 s.
      std::chrono::seconds(560));
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero()) << o.status << (o.lines.empty() ? "" : o.lines[0]);
  }
  auto store = StoreTestOpen(root);
  ASSERT_TRUE(store);
  StoreStatus st = store->Status();
  EXPECT_FALSE(st.read_only) << st.issue;
  // 400 commits and 400 operations: none lost, none made twice, and the five compactions add no
  // number and forget no operation.
  EXPECT_EQ(st.sequence, 2u * kPerChild);
  EXPECT_EQ(st.operation_count, 2 * kPerChild);
  for (int index = 0; index < 2; ++index) {
    for (int n = 0; n < kPerChild; ++n) EXPECT_TRUE(store->OperationResult(Sprintf("op-%d-%d", index, n)));
  }
}

// A reader that keeps its own index of the sources follows the store through
// PointersSince and holds what a listing holds after every kind of change: commits of
// this store, a purge, commits of another store on the same root read by a reload, and
// a compaction that writes the chain anew. The commits it saw one by one come as
// changes, not as a whole listing.
TEST(KnowledgeStore, PointersSinceBringsAFollowingIndexToTheListing) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = StoreTestOpen(root);
  auto other = StoreTestOpen(root);
  ASSERT_TRUE(store && other);
  std::map<std::string, std::string> index;  // id -> object hash
  // A position the store has never had: the first call can only be answered with the whole
  // listing, which is how an index starts from nothing.
  uint64_t sequence = UINT64_MAX;
  std::string chain;
  // Applies one answer to index the way a reader would, then compares it with a fresh listing.
  // expect_whole tells whether the store should send everything; in that case the old entries are
  // cleared first, since the answer replaces them and does not build on them.
  auto follow = [&](bool expect_whole) {
    Store::PointerChanges c = store->PointersSince("source", sequence, chain);
    EXPECT_EQ(c.whole, expect_whole);
    if (c.whole) index.clear();
    for (const std::string& id : c.purged) index.erase(id);
    for (const ObjectPointer& p : c.changed) {
      EXPECT_EQ(p.type, "source");
      index[p.id] = p.object_hash;
    }
    sequence = c.sequence;
    chain = c.chain_hash;
    std::map<std::string, std::string> listed;
    const std::vector<std::string> types = {"source"};
    auto pointers = store->ListPointers(types);
    ASSERT_TRUE(pointers);
    for (const ObjectPointer& p : *pointers) listed[p.id] = p.object_hash;
    EXPECT_EQ(index, listed);
    EXPECT_EQ(sequence, store->Status().sequence);
  };
  auto commit = [&](Store& s, const std::string& op, std::vector<Mutation> mutations) {
    auto r = s.Commit(Context::Background(), StoreTestRequest(op, std::move(mutations)));
    ASSERT_TRUE(r) << r.error().Text();
  };
  follow(true);
  follow(false);  // nothing changed
  commit(*store, "op-1", {StoreTestUpsert("source-a"), StoreTestUpsert("source-b")});
  follow(false);
  commit(*store, "op-2", {StoreTestUpsert("source-a", "Renamed")});
  commit(*store, "op-3", {*NewPurge("source", "source-b"), StoreTestUpsert("source-c")});
  // One call covers op-2 and op-3 together: source-a with a new hash, source-b purged, source-c
  // new.
  follow(false);
  // Another store's commits, then this one's, which reloads and resumes on them.
  commit(*other, "op-4", {StoreTestUpsert("source-d")});
  commit(*other, "op-5", {*NewPurge("source", "source-a")});
  // Committing to store makes it load op-4 and op-5 first, so the next call has to bring all
  // three: source-a gone, source-d and source-e new.
  commit(*store, "op-6", {StoreTestUpsert("source-e")});
  follow(false);
  ASSERT_FALSE(store->Compact(Context::Background(), "op-compact", "tidy"));
  // The sequence is still 6, but the chain hash has changed, so the kept position no longer
  // matches and the listing comes whole.
  follow(true);
  commit(*store, "op-7", {StoreTestUpsert("source-f")});
  follow(false);
  // A state the store never had is answered with the whole listing.
  sequence = 2;
  chain = "not a chain";
  follow(true);
}

// A store can hold a rule's violation in files that verify: commits written by another
// program, an older build or by hand. Whether this process has checked the state before
// or has only just opened the store, the commit after such a commit is checked against
// every live object, so it is refused unless it removes the violation, and the store
// itself is still opened and served.
TEST(KnowledgeStore, TheFirstCommitAfterAnOpenMeetsAViolationAlreadyInTheStore) {
  const std::string stray = "knowledge commit violates invariant: entity/entity-2 references missing source/source-9";
  Entity mended = testing::ValidEntity("entity-2");
  mended.source_ids = {"source-1"};
  Entity naming_missing = testing::ValidEntity("entity-3");
  naming_missing.source_ids = {"source-8"};
  struct Case {
    std::string name;
    bool foreign;  // the violation is written by hand after the checked commits
    std::vector<Mutation> mutations;
    std::string refused;  // empty: it lands
  };
  // Of the three foreign cases two change entity-2 itself and land, while the one that only adds
  // source-4 is refused for an object it never touched.
  const std::vector<Case> cases = {
      {"a good commit on a whole store", false, {StoreTestUpsert("source-4")}, ""},
      {"a commit that brings a violation", false, {*NewUpsert("entity", "entity-3", naming_missing)},
       "knowledge commit violates invariant: entity/entity-3 references missing source/source-8"},
      {"a commit that keeps the stored violation", true, {StoreTestUpsert("source-4")}, stray},
      {"a commit that purges the violating object", true, {*NewPurge("entity", "entity-2")}, ""},
      {"a commit that mends the violating object", true, {*NewUpsert("entity", "entity-2", mended)}, ""},
  };
  for (const Case& c : cases) {
    for (bool reopened : {true, false}) {
      SCOPED_TRACE(c.name + (reopened ? ", just opened" : ", kept open"));
      TempDir tmp;
      const std::string root = tmp.Join("store");
      auto writer = StoreTestOpen(root);
      ASSERT_TRUE(writer);
      std::string chain;
      for (int i = 1; i <= 3; ++i) {
        const std::string id = Sprintf("source-%d", i);
        auto r = writer->Commit(Context::Background(), StoreTestRequest("op-" + id, {StoreTestUpsert(id)}));
        ASSERT_TRUE(r) << r.error().Text();
        chain = r->chain_hash;
      }
      uint64_t head = 3;
      if (c.foreign) {
        Entity e = testing::ValidEntity("entity-2");
        e.source_ids = {"source-9"};
        const std::string payload = NewUpsert("entity", "entity-2", e)->value;
        const std::string hash = hashBytes(payload);
        const std::string shard = filepath::Join(root, "objects", hash.substr(0, 2));
        std::filesystem::create_directories(shard);
        WriteFileOrDie(filepath::Join(shard, hash + ".json"), payload, 0600);
        // The manifest meets what the files are checked by: the next sequence, the right previous
        // hash, a request hash over its reason and mutations, and an object file under its hash.
        // It therefore loads without complaint, and the missing source-9 is left for the commit
        // check to find. The request hash is computed last, once the mutations are in.
        detail::commitManifest m;
        m.sequence = 4;
        m.previous_hash = chain;
        m.operation_id = "op-by-hand";
        m.committed_at = testing::kFixtureT1;
        m.mutations.push_back({std::string(kMutationUpsert), "entity", "entity-2", hash});
        m.request_hash = detail::manifestMutationHash(m.reason, m.mutations);
        const std::string dir = StoreTestCommitDir(root, 4);
        std::filesystem::create_directories(dir);
        WriteFileOrDie(dir + "/manifest.json", *detail::encodeManifest(m), 0600);
        head = 4;
      }
      std::unique_ptr<Store> fresh;
      if (reopened) {
        fresh = StoreTestOpen(root);
        ASSERT_TRUE(fresh);
      }
      Store& store = reopened ? *fresh : *writer;
      ASSERT_FALSE(store.Refresh());
      // Broken references are not damage: the store loads them and stays writable, or the commit
      // that mends them could not be made.
      ASSERT_FALSE(store.Status().read_only) << store.Status().issue;
      ASSERT_EQ(store.Status().sequence, head);
      auto got = store.Commit(Context::Background(), StoreTestRequest("op-checked", c.mutations));
      if (!c.refused.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.refused);
        EXPECT_EQ(store.Status().sequence, head);
        // No folder for the next sequence may appear, so the rules are checked before anything is
        // published.
        EXPECT_FALSE(Exists(StoreTestCommitDir(root, head + 1)));
        // Refused again at the next try: the refusal left nothing behind that a later
        // check trusts.
        auto again = store.Commit(Context::Background(), StoreTestRequest("op-again", c.mutations));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().Text(), c.refused);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->sequence, head + 1);
      // The state it leaves keeps every rule, so a commit that brings a violation is
      // still refused after it.
      auto bad = store.Commit(Context::Background(),
                              StoreTestRequest("op-bad", {*NewUpsert("entity", "entity-3", naming_missing)}));
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Text(),
                "knowledge commit violates invariant: entity/entity-3 references missing source/source-8");
      EXPECT_TRUE(store.Commit(Context::Background(), StoreTestRequest("op-after", {StoreTestUpsert("source-5")})));
    }
  }
}

// A store large enough that the first commit after an open reads and decodes its live
// objects on several threads (four batches of 64 and more, of several types, and a
// snapshot too large to be read in one go): what the threads decode gives the rules'
// verdicts, so a stored payload that does not decode and stored violations are refused
// with the texts the check always gave, whatever the commit brings, and a good commit
// lands.
TEST(KnowledgeStore, TheFirstCommitOverManyObjectsDecodesThemOnThreads) {
  Entity stray = testing::ValidEntity("entity-stray");
  stray.source_ids = {"source-9999"};
  // 40 KiB of x put the word needle at the end of the large text: 40 << 10 = 40960, so the good
  // span is 40960 to 40966. The other one starts one earlier and covers xneedle, while its hash is
  // still that of needle.
  Snapshot big = testing::ValidSnapshot("snapshot-big", "source-0000");
  big.content = std::string(40 << 10, 'x') + "needle";
  big.content_hash = hashBytes(big.content);
  EvidenceSpan needle = testing::ValidEvidenceSpan("evidence-needle", big.id);
  needle.start = 40 << 10;
  needle.end = needle.start + 6;
  needle.span_hash = hashBytes("needle");
  EvidenceSpan off = needle;
  off.id = "evidence-off";
  off.start -= 1;
  struct Case {
    std::string name;
    std::string type, id, payload;  // written by hand after the checked commit, when given
    std::string refused;            // empty: it lands
  };
  const std::vector<Case> cases = {
      {"nothing wrong", "", "", "", ""},
      {"a source that does not decode", "source", "source-bad", R"({"id":"source-bad","title":7})",
       R"(knowledge commit violates invariant: decode object/source-bad: json: cannot unmarshal number 7 into field "title" of type string)"},
      {"an entity naming a missing source", "entity", stray.id, *EncodePayload(stray),
       "knowledge commit violates invariant: entity/entity-stray references missing source/source-9999"},
      {"a span that does not match the large snapshot", "evidence_span", off.id, *EncodePayload(off),
       "knowledge commit violates invariant: evidence_span/evidence-off hash does not match snapshot range"},
  };
  // One seeded store, copied for each case.
  TempDir tmp;
  const std::string seeded = tmp.Join("seeded");
  std::string chain;
  {
    auto writer = StoreTestOpen(seeded);
    ASSERT_TRUE(writer);
    std::vector<Mutation> seed;
    // 300 sources, 60 entities, a snapshot and a span make 362 live objects, more than the 4 x 64
    // = 256 that put several threads to work.
    for (int i = 0; i < 300; ++i) seed.push_back(StoreTestUpsert(Sprintf("source-%04d", i)));
    for (int i = 0; i < 60; ++i) {
      Entity e = testing::ValidEntity(Sprintf("entity-%04d", i));
      // i runs from 0 to 59 and 299 - i from 299 down to 240, so the two references are never the
      // same and all of them exist in the seed.
      e.source_ids = {Sprintf("source-%04d", i), Sprintf("source-%04d", 299 - i)};
      seed.push_back(*NewUpsert("entity", e.id, e));
    }
    seed.push_back(*NewUpsert("snapshot", big.id, big));
    seed.push_back(*NewUpsert("evidence_span", needle.id, needle));
    auto r = writer->Commit(Context::Background(), StoreTestRequest("op-seed", std::move(seed)));
    ASSERT_TRUE(r) << r.error().Text();
    chain = r->chain_hash;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp.Join("store-" + std::to_string(&c - cases.data()));
    std::filesystem::copy(seeded, root, std::filesystem::copy_options::recursive);
    uint64_t head = 1;
    if (!c.type.empty()) {
      const std::string hash = hashBytes(c.payload);
      const std::string shard = filepath::Join(root, "objects", hash.substr(0, 2));
      std::filesystem::create_directories(shard);
      WriteFileOrDie(filepath::Join(shard, hash + ".json"), c.payload, 0600);
      // Commit 2 is linked to the seed's chain hash and has a matching object and request hash, so
      // the store opens writable and only the content of the payload is wrong.
      detail::commitManifest m;
      m.sequence = 2;
      m.previous_hash = chain;
      m.operation_id = "op-by-hand";
      m.committed_at = testing::kFixtureT1;
      m.mutations.push_back({std::string(kMutationUpsert), c.type, c.id, hash});
      m.request_hash = detail::manifestMutationHash(m.reason, m.mutations);
      std::filesystem::create_directories(StoreTestCommitDir(root, 2));
      WriteFileOrDie(StoreTestCommitDir(root, 2) + "/manifest.json", *detail::encodeManifest(m), 0600);
      head = 2;
    }
    auto store = StoreTestOpen(root);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Status().read_only) << store->Status().issue;
    ASSERT_EQ(store->Status().sequence, head);
    // The commit brings a source that has nothing to do with the stored object, yet it is refused:
    // the first check after an open covers all live objects.
    auto got = store->Commit(Context::Background(), StoreTestRequest("op-checked", {StoreTestUpsert("source-new")}));
    if (c.refused.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->sequence, head + 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.refused);
    EXPECT_FALSE(Exists(StoreTestCommitDir(root, head + 1)));
    // Removing the object is the one way on.
    auto mended = store->Commit(Context::Background(), StoreTestRequest("op-mended", {*NewPurge(c.type, c.id)}));
    // The purge is checked against the state it leaves behind, where the bad object is no longer
    // live, so it lands as commit 3 even when that object could not be decoded.
    ASSERT_TRUE(mended) << mended.error().Text();
    EXPECT_EQ(mended->sequence, head + 1);
  }
}

// Snapshots' texts are kept by no check: a span is matched against the text decoded
// from its snapshot's bytes, and a span already matched against the same snapshot
// bytes passes again without it. Spans brought later on snapshots an earlier check
// read, by commits checked for their changes alone and by whole checks (after another
// process committed, and after an open), get the verdicts the texts give; so does a
// span whose snapshot was purged and made again with another text under its id. The
// snapshot has enough spans that a whole check matches them on several threads, and
// of two bad spans the first in id order is the one reported.
TEST(KnowledgeStore, SpansAreMatchedAgainstTheirSnapshotsTextsAfterEveryKindOfCheck) {
  TempDir tmp;
  const std::string root = tmp.Join("store");
  Snapshot snap = testing::ValidSnapshot("snapshot-a", "source-1");
  // Letters are counted from 0: alpha is 0 to 5, beta 6 to 10 and gamma 11 to 16, with the end not
  // included, and the text is 16 long.
  snap.content = "alpha beta gamma";
  snap.content_hash = hashBytes(snap.content);
  // The hash is taken from text and not from the range, so a case can ask for a range and a hash
  // that do not belong together.
  auto span_of = [](std::string id, int64_t start, int64_t end, std::string_view text) {
    EvidenceSpan e = testing::ValidEvidenceSpan(std::move(id), "snapshot-a");
    e.start = start;
    e.end = end;
    e.span_hash = hashBytes(text);
    auto m = NewUpsert("evidence_span", e.id, e);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? *m : Mutation{};
  };
  const std::string kExceeds = "knowledge commit violates invariant: evidence_span/evidence-x range exceeds snapshot content";
  const std::string kMismatch =
      "knowledge commit violates invariant: evidence_span/evidence-x hash does not match snapshot range";
  int ops = 0;
  // Every commit needs an operation id of its own, or the store would compare it with the earlier
  // one instead of committing it.
  auto op = [&ops] { return Sprintf("op-%d", ++ops); };
  auto writer = StoreTestOpen(root);
  ASSERT_TRUE(writer);
  std::vector<Mutation> seed = {StoreTestUpsert("source-1"), *NewUpsert("snapshot", snap.id, snap),
                                span_of("evidence-beta", 6, 10, "beta")};
  // The fill spans take the positions in turn, k % 16, so every single-letter range of the text is
  // used twelve or thirteen times.
  for (int k = 0; k < 200; ++k) {
    const int start = k % 16;
    seed.push_back(span_of(Sprintf("evidence-fill-%03d", k), start, start + 1, snap.content.substr(start, 1)));
  }
  ASSERT_TRUE(writer->Commit(Context::Background(), StoreTestRequest("op-seed", std::move(seed))));
  // The span commits against the snapshot the checks before them read.
  struct Case {
    std::string name;
    std::vector<Mutation> mutations;
    std::string refused;  // empty: it lands (and is purged again)
  };
  // In the range cases the hash may well fit: 11 to 17 goes one past the end but carries the hash
  // of gamma, and it is the range that gets reported. In the last case evidence-x comes first in
  // the commit and evidence-w is reported, because the order is by id.
  const std::vector<Case> cases = {
      {"a good span", {span_of("evidence-x", 11, 16, "gamma")}, ""},
      {"the last letter", {span_of("evidence-x", 15, 16, "a")}, ""},
      {"a range past the end", {span_of("evidence-x", 11, 17, "gamma")}, kExceeds},
      {"a start past the end", {span_of("evidence-x", 17, 18, "a")}, kExceeds},
      {"another text's hash", {span_of("evidence-x", 0, 5, "gamma")}, kMismatch},
      {"the hash of the span before", {span_of("evidence-x", 6, 10, "alpha")}, kMismatch},
      {"two bad spans", {span_of("evidence-x", 0, 5, "gamma"), span_of("evidence-w", 11, 17, "gamma")},
       "knowledge commit violates invariant: evidence_span/evidence-w range exceeds snapshot content"},
  };
  auto run_cases = [&](Store& store, const std::string& when) {
    // A case that lands purges its span in a second commit, so the next case finds the same live
    // objects and evidence-x is new each time.
    for (const Case& c : cases) {
      SCOPED_TRACE(when + ": " + c.name);
      auto got = store.Commit(Context::Background(), StoreTestRequest(op(), c.mutations));
      if (!c.refused.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.refused);
        continue;
      }
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_TRUE(store.Commit(Context::Background(),
                               StoreTestRequest(op(), {*NewPurge("evidence_span", "evidence-x")})));
    }
  };
  run_cases(*writer, "checked for their changes");
  // Another process's commit: the writer's next commit checks the whole state again.
  for (const Case& c : cases) {
    SCOPED_TRACE("after another process committed: " + c.name);
    // The other store's commit moves the chain on behind the writer, so what the writer had
    // checked is no longer the present state. source-2 has the same payload each round, but the
    // operation id is new, and so is the commit.
    auto other = StoreTestOpen(root);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Commit(Context::Background(), StoreTestRequest(op(), {StoreTestUpsert("source-2")})));
    ASSERT_FALSE(writer->Refresh());
    auto got = writer->Commit(Context::Background(), StoreTestRequest(op(), c.mutations));
    if (!c.refused.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.refused);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(writer->Commit(Context::Background(),
                               StoreTestRequest(op(), {*NewPurge("evidence_span", "evidence-x")})));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("after an open: " + c.name);
    auto reopened = StoreTestOpen(root);
    ASSERT_TRUE(reopened);
    auto got = reopened->Commit(Context::Background(), StoreTestRequest(op(), c.mutations));
    if (!c.refused.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.refused);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(reopened->Commit(Context::Background(),
                                 StoreTestRequest(op(), {*NewPurge("evidence_span", "evidence-x")})));
  }
  // The snapshot made again under its id with another text: the span that matched
  // the first text, brought back byte for byte, no longer does.
  writer = StoreTestOpen(root);
  ASSERT_TRUE(writer);
  // The spans, beta and the 200 fills, go in the same commit as the snapshot, so that none is left
  // naming a snapshot that no longer exists.
  std::vector<Mutation> drop = {*NewPurge("evidence_span", "evidence-beta"), *NewPurge("snapshot", snap.id)};
  for (int k = 0; k < 200; ++k) drop.push_back(*NewPurge("evidence_span", Sprintf("evidence-fill-%03d", k)));
  ASSERT_TRUE(writer->Commit(Context::Background(), StoreTestRequest("op-drop", std::move(drop))));
  // The id is the same, the text is not. Range 6 to 10 now reads delt, so the old span with the
  // hash of beta must fail; a verdict remembered by the snapshot's id alone would let it pass.
  // Range 6 to 11 reads delta and lands.
  Snapshot again = snap;
  again.content = "alpha delta gamma";
  again.content_hash = hashBytes(again.content);
  ASSERT_TRUE(writer->Commit(Context::Background(), StoreTestRequest("op-again", {*NewUpsert("snapshot", again.id, again)})));
  auto stale = writer->Commit(Context::Background(), StoreTestRequest("op-stale", {span_of("evidence-beta", 6, 10, "beta")}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(),
            "knowledge commit violates invariant: evidence_span/evidence-beta hash does not match snapshot range");
  EXPECT_TRUE(writer->Commit(Context::Background(), StoreTestRequest("op-delta", {span_of("evidence-beta", 6, 11, "delta")})));
}

}  // namespace
}  // namespace kestrune::knowledge
