/*
 * Runs captures through the whole pipeline and checks what they leave behind: the returned ids,
 * the last commit's manifest, the stored objects, the vault items and the files. Expected ids are
 * mostly recomputed with stableID and hashBytes, so a change in the parts of a key or in their
 * order breaks the tests. Each test builds its own world, with the store at sequence 0. The last
 * manifest belongs to the latest commit, so it has to be read before another capture is made.
 */
#include "knowledge/capture/pipeline.h"

#include <gtest/gtest.h>

#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::capture {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsPipeline =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::CaptureWorld;
using testing::FileRequest;
using testing::kWorldOtherSecret;
using testing::kWorldSecret;
using testing::kWorldWeakToken;

// Keeps the manifest's order and its repeats, so comparing the list checks the order of the writes
// as well as their kinds.
std::vector<std::string> PipelineMutationTypes(const detail::commitManifest& m) {
  std::vector<std::string> out;
  for (const auto& mu : m.mutations) out.push_back(mu.type);
  return out;
}

// Unwraps a capture that is expected to succeed. It uses EXPECT because an ASSERT cannot be used
// in a function that returns a value; after a failure the test goes on with an empty result. The
// error text is read only when the check fails.
CaptureResult PipelineMust(Result<CaptureResult> got) {
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? std::move(*got) : CaptureResult{};
}

// Follows one plain capture from its ids to the stored objects. Each id is built on the one
// before: the source from its locator, the snapshot from the source and the content hash, the
// evidence from the snapshot and the byte range.
TEST(CapturePipeline, ABareFileCaptureWritesSourceSnapshotSpanAndEvent) {
  CaptureWorld w;
  const std::string content = "Alpha beta gamma.\nDelta epsilon.";
  CaptureResult r = PipelineMust(w.Capture(FileRequest(content, " Notes ")));
  // With no location given, the trimmed title and the content hash identify the file. The zero
  // byte between them is added as a char, since a string literal would end at it.
  const std::string locator = std::string("Notes") + '\0' + hashBytes(content);
  EXPECT_EQ(r.source_id, stableID("source", {"file", locator}));
  EXPECT_EQ(r.snapshot_id, stableID("snapshot", {r.source_id, hashBytes(content)}));
  // The whole content is the evidence: 17 bytes, a newline and 14 bytes make 32, and the end
  // offset is exclusive.
  EXPECT_EQ(r.evidence_id, stableID("evidence", {r.snapshot_id, "0:32"}));
  EXPECT_EQ(r.processing_status, "saved");
  EXPECT_EQ(r.text_status, "available");
  // The third count stays 0 for a plain save; the literal compile test below expects 1 there.
  EXPECT_EQ(r.coverage, (SourceCoverage{1, 1, 0, {}}));
  EXPECT_TRUE(r.knowledge_id.empty() && r.wiki_page_id.empty() && r.claim_ids.empty());
  EXPECT_FALSE(r.commit.duplicate);
  detail::commitManifest m = w.LastManifest();
  EXPECT_EQ(m.reason, kCaptureReason);
  EXPECT_EQ(PipelineMutationTypes(m),
            (std::vector<std::string>{"source", "snapshot", "evidence_span", "knowledge_event"}));
  EXPECT_EQ(m.operation_id, r.commit.operation_id);
  // The operation id is made from what is captured, which is how a repeat of the same request
  // finds its earlier commit. The compile flag is one of the parts, so a save and a compile of the
  // same text are different operations. The plain form ends with one more part than the compile
  // form checked further down; it is empty here.
  EXPECT_EQ(r.commit.operation_id, stableID("op", {"capture", stableID("knowledge", {r.source_id}),
                                                   r.snapshot_id, r.evidence_id, "false", ""}));
  auto source = w.Get<Source>("source", r.source_id);
  EXPECT_EQ(source.title, "Notes");
  EXPECT_EQ(source.lineage_id, stableID("lineage", {"file", locator}));
  EXPECT_EQ(source.authorized_ops, (std::vector<std::string>{"read", "index"}));
  auto span = w.Get<EvidenceSpan>("evidence_span", r.evidence_id);
  EXPECT_EQ(span.start, 0);
  EXPECT_EQ(span.end, 32);
  // Line numbers start at 1, while the byte offsets start at 0.
  EXPECT_EQ(span.line_start, 1);
  EXPECT_EQ(span.line_end, 2);
  EXPECT_EQ(span.span_hash, hashBytes(content));
  auto event =
      w.Get<KnowledgeEvent>("knowledge_event", stableID("event", {"ingest", r.source_id, r.snapshot_id}));
  EXPECT_EQ(event.summary, "保存来源并建立不可变快照");
  EXPECT_EQ(event.object_ids, (std::vector<std::string>{r.snapshot_id}));
  EXPECT_EQ(w.Get<Snapshot>("snapshot", r.snapshot_id).mime, "text/plain");
}

// The same request again is a replay that returns the first commit's sequence and writes nothing.
// A new selection from the same text is a new operation, yet it shares the stored snapshot.
TEST(CapturePipeline, RepeatsReplayAndNewSelectionsReuseTheSnapshot) {
  CaptureWorld w;
  const std::string content = "First line here.\nSecond line there.";
  CaptureResult first = PipelineMust(w.Capture(FileRequest(content)));
  const uint64_t sequence = w.store().Status().sequence;
  CaptureResult again = PipelineMust(w.Capture(FileRequest(content)));
  EXPECT_TRUE(again.commit.duplicate);
  EXPECT_EQ(again.commit.sequence, first.commit.sequence);
  EXPECT_EQ(again.evidence_id, first.evidence_id);
  EXPECT_EQ(w.store().Status().sequence, sequence) << "nothing committed by the replay";

  CaptureRequest other = FileRequest(content);
  other.selection = "Second line";
  CaptureResult selected = PipelineMust(w.Capture(other));
  EXPECT_EQ(selected.snapshot_id, first.snapshot_id);
  // The evidence id includes the byte range, 17:28 here against 0:35 for the whole text.
  EXPECT_NE(selected.evidence_id, first.evidence_id);
  EXPECT_NE(selected.commit.operation_id, first.commit.operation_id);
  EXPECT_FALSE(selected.commit.duplicate);
  auto snap = w.Get<Snapshot>("snapshot", first.snapshot_id);
  // Reusing the snapshot does not raise its version.
  EXPECT_EQ(snap.version, 1);
  auto span = w.Get<EvidenceSpan>("evidence_span", selected.evidence_id);
  // The first line takes 16 bytes and its newline one more, so the selection starts at 17; its 11
  // bytes end at 28.
  EXPECT_EQ(span.start, 17);
  EXPECT_EQ(span.end, 28);
  EXPECT_EQ(span.line_start, 2);
}

// The blanks around the session path and message id are deliberate: the tests expect them to be
// trimmed before the values enter an id.
CaptureRequest PipelineMessage(std::string role, std::string selection = "") {
  CaptureRequest r;
  r.source_type = "message";
  r.session_path = " /sessions/a.jsonl ";
  r.message_id = " m-1 ";
  r.role = std::move(role);
  r.content = "Use the staging cluster. Deploys run at noon.";
  r.selection = std::move(selection);
  return r;
}

// Roles are matched after trimming and without regard to case, and anything but user or assistant
// is refused. A message is identified by its session path and message id, so capturing a part of
// it stays with the same source.
TEST(CapturePipeline, MessageRolesAndIdentity) {
  CaptureWorld w;
  CaptureRequest assistant = PipelineMessage(" Assistant ");
  CaptureResult a = PipelineMust(w.Capture(assistant));
  EXPECT_EQ(a.source_id, stableID("source", {"message", std::string("/sessions/a.jsonl") + '\0' + "m-1"}));
  auto span = w.Get<EvidenceSpan>("evidence_span", a.evidence_id);
  EXPECT_EQ(span.speaker_role, "assistant");
  EXPECT_EQ(span.message_id, "m-1");

  auto refused = w.Capture(PipelineMessage("system"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "knowledge message capture requires authoritative user or assistant role");

  // The same message saved whole and in part, compiled: one source, two items, and
  // the ingest event of their one snapshot is kept as first written.
  CaptureRequest whole = PipelineMessage("user");
  // A different message id from the assistant's above, so the user captures start with a source of
  // their own.
  whole.message_id = "m-2";
  whole.compile_literal = true;
  CaptureRequest part = PipelineMessage("user", "Deploys run at noon.");
  part.message_id = "m-2";
  part.compile_literal = true;
  CaptureResult one = PipelineMust(w.Capture(whole));
  CaptureResult two = PipelineMust(w.Capture(part));
  EXPECT_EQ(one.source_id, two.source_id);
  EXPECT_NE(one.knowledge_id, two.knowledge_id);
  // The byte range is part of the knowledge id, which gives two passages of one message separate
  // items. The first sentence takes 24 bytes and a space follows, so the second runs from 25 to
  // 45.
  EXPECT_EQ(two.knowledge_id, stableID("knowledge", {two.source_id + ":25:45"}));
}

// Several requests are wrong in more than one way, and the message they get shows which check
// comes first. The order here is the operation id, then blank content, then the source type.
TEST(CapturePipeline, ValidationMessagesInStepOrder) {
  CaptureWorld w;
  struct Case {
    const char* name;
    CaptureRequest request;
    std::string want;
  };
  CaptureRequest blank_unknown = FileRequest("   ");
  blank_unknown.source_type = "tarball";
  CaptureRequest unknown = FileRequest("text");
  unknown.source_type = "tarball";
  CaptureRequest no_session = PipelineMessage("user");
  no_session.session_path = "  ";
  CaptureRequest no_message_id = PipelineMessage("user");
  no_message_id.message_id = "";
  // Wrong in three ways at once: blank content, an unknown type and a secret in the operation id.
  // The last must win, and its message does not repeat the id.
  CaptureRequest secret_op = FileRequest("   ");
  secret_op.source_type = "tarball";
  secret_op.operation_id = "op-" + kWorldSecret;
  CaptureRequest hash_op = FileRequest("text");
  // Sixty-four hex digits have the shape of a 256-bit digest, which is refused as an operation id
  // even though it contains no secret.
  hash_op.operation_id = std::string(64, 'e');
  CaptureRequest absent = FileRequest("Some text");
  absent.selection = "missing passage";
  // The byte 0xc3 opens a two-byte UTF-8 sequence, and the text ends before the second byte.
  CaptureRequest bad_utf8 = FileRequest("caf\xc3");
  CaptureRequest empty_conversation;
  empty_conversation.source_type = "conversation";
  empty_conversation.session_path = "/s";
  // The list is not empty, but a system message is not visible, so nothing is left to store.
  empty_conversation.messages = {{"m1", "system", "hidden"}};
  const std::vector<Case> cases = {
      {"blank content before the type", blank_unknown, "knowledge capture requires non-empty content"},
      {"unknown type", unknown, "knowledge capture has unsupported source type"},
      {"no session path", no_session,
       "knowledge capture requires exact sessionPath for conversation sources"},
      {"no message id", no_message_id, "knowledge message capture requires messageId"},
      {"secret operation id first", secret_op, "invalid protected knowledge request"},
      {"hash operation id", hash_op, "invalid protected knowledge request"},
      {"selection absent", absent, "selected text is not present in the message snapshot"},
      {"content not UTF-8", bad_utf8, "invalid protected knowledge request"},
      {"conversation without visible messages", empty_conversation,
       "knowledge conversation requires authoritative visible user or assistant messages"},
  };
  for (const Case& c : cases) {
    auto got = w.Capture(c.request);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // The cases share one world, so a single commit by any of them would show here.
  EXPECT_EQ(w.store().Status().sequence, 0u);
}

// The messages are rendered into one text, and the evidence spans point into that text. The system
// message appears neither in the text nor among the spans.
TEST(CapturePipeline, AConversationIsStoredAsItsCanonicalText) {
  CaptureWorld w;
  CaptureRequest r;
  r.source_type = "conversation";
  r.title = "Planning";
  r.session_path = "/sessions/b.jsonl";
  r.messages = {
      {"m1", "User", "When do we ship?"}, {"m2", "system", "hidden"}, {"m3", "assistant", "On Friday."}};
  CaptureResult got = PipelineMust(w.Capture(r));
  auto snap = w.Get<Snapshot>("snapshot", got.snapshot_id);
  EXPECT_EQ(snap.content, "# Planning\n\n## User\n\nWhen do we ship?\n\n## Assistant\n\nOn Friday.\n\n");
  auto span = w.Get<EvidenceSpan>("evidence_span", got.evidence_id);
  // The returned evidence covers the whole conversation, so it has no single speaker.
  EXPECT_TRUE(span.aggregate);
  EXPECT_EQ(span.speaker_role, "mixed");
  detail::commitManifest m = w.LastManifest();
  // Three spans are written: the one for the whole conversation, then one for each of the two
  // visible messages in order. After the source and the snapshot, these take positions 2, 3 and 4.
  EXPECT_EQ(PipelineMutationTypes(m),
            (std::vector<std::string>{"source", "snapshot", "evidence_span", "evidence_span", "evidence_span",
                                      "knowledge_event"}));
  auto first = w.Get<EvidenceSpan>("evidence_span", m.mutations[3].id);
  EXPECT_EQ(first.message_id, "m1");
  EXPECT_EQ(first.speaker_role, "user");
  auto second = w.Get<EvidenceSpan>("evidence_span", m.mutations[4].id);
  // The offsets count bytes in the stored snapshot, headings included, so cutting the snapshot
  // with them must give back exactly the message.
  EXPECT_EQ(snap.content.substr(second.start, second.end - second.start), "On Friday.");
}

// The checks build on each other: without a vault the capture reports it as unavailable, with a
// vault but ordinary access it is denied, and protected access must be right in every field tried.
// None of these attempts may reach the vault or the store.
TEST(CapturePipeline, SecretsNeedTheVaultAndProtectedAccess) {
  CaptureWorld w;
  const std::string content = "deploy key " + kWorldSecret + " keep it";
  auto no_vault = w.Capture(FileRequest(content));
  ASSERT_FALSE(no_vault.has_value());
  EXPECT_TRUE(no_vault.error().Is(kErrProtectedVaultUnavailable));
  auto vault = w.AttachVault();
  auto denied = w.Capture(FileRequest(content));
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Is(kErrProtectedAccessDenied));
  using knowledge::testing::ChangedAccess;
  const ProtectedAccessContext save = knowledge::testing::TrustedSaveAccess();
  // Each context differs from a valid one in a single field, so each refusal can be traced to that
  // field.
  for (const ProtectedAccessContext& wrong :
       {ChangedAccess(save, [](auto& f) { f.purpose = "copy"; }),
        ChangedAccess(save, [](auto& f) { f.host_verified = false; }),
        ChangedAccess(save, [](auto& f) { f.actor = "model"; })}) {
    EXPECT_TRUE(w.CaptureProtected(FileRequest(content), wrong).error().Is(kErrProtectedAccessDenied));
  }
  EXPECT_EQ(vault->SaveCalls(), 0);
  EXPECT_EQ(w.store().Status().sequence, 0u);
}

// Two of the three tokens count as secrets and go to the vault; the third stays in the text. What
// is stored, hashed and compiled is the redacted text.
TEST(CapturePipeline, ProtectedCapturesStorePlaceholdersOnly) {
  CaptureWorld w;
  auto vault = w.AttachVault();
  const std::string content =
      "keys: " + kWorldSecret + " and " + kWorldOtherSecret + " and " + kWorldWeakToken;
  CaptureRequest r = FileRequest(content, "Deploy keys");
  r.location = "/docs/keys.md";
  r.tags = {"ops", " "};
  r.compile_literal = true;
  CaptureResult got = PipelineMust(w.CaptureProtected(r));
  ASSERT_EQ(got.protected_item_ids.size(), 2u);
  auto items = vault->Items();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    // The capture's title becomes the item's service, and the blank tag is dropped.
    EXPECT_EQ(item.service, "Deploy keys");
    EXPECT_EQ(item.tags, (std::vector<std::string>{"ops"}));
  }
  auto snap = w.Get<Snapshot>("snapshot", got.snapshot_id);
  // The ids come back in the order of the secrets in the text, so the first placeholder replaces
  // the first secret.
  EXPECT_EQ(snap.content, "keys: " + protectedCapturePlaceholder(got.protected_item_ids[0]) + " and " +
                              protectedCapturePlaceholder(got.protected_item_ids[1]) + " and " +
                              kWorldWeakToken);
  // The hash covers the redacted text. A hash of the original could not be checked against the
  // stored content.
  EXPECT_EQ(snap.content_hash, hashBytes(snap.content));
  auto source = w.Get<Source>("source", got.source_id);
  EXPECT_EQ(source.protected_span_count, 2);
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
  EXPECT_FALSE(w.AnyFileHolds(kWorldOtherSecret));
  EXPECT_TRUE(w.AnyFileHolds(kWorldWeakToken)) << "a 0.89 token is no secret";

  // Without an operation id every protected capture is new: it is never replayed.
  r.selection = "";
  // The same secrets are saved again as two more items, so the vault goes from 2 to 4. The
  // source's span count rises by the same two and is not reset by the new snapshot.
  CaptureResult second = PipelineMust(w.CaptureProtected(r));
  EXPECT_FALSE(second.commit.duplicate);
  EXPECT_NE(second.commit.operation_id, got.commit.operation_id);
  EXPECT_EQ(vault->ItemCount(), 4u);
  EXPECT_EQ(w.Get<Source>("source", got.source_id).protected_span_count, 4);
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
}

// A secret in the content can be replaced by a placeholder, but the title is not redacted, so a
// title that holds one refuses the capture.
TEST(CapturePipeline, AProtectedTitleIsRefusedWhileTheSameTokenInContentIsVaulted) {
  CaptureWorld w;
  auto vault = w.AttachVault();
  auto refused = w.CaptureProtected(FileRequest("plain body", "title " + kWorldSecret));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrInvalidProtectedRequest));
  auto saved = w.CaptureProtected(FileRequest("body " + kWorldSecret, "plain title"));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  // The single item comes from the second capture; the refused one left nothing in the vault.
  EXPECT_EQ(vault->ItemCount(), 1u);
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
}

// Without a classifier nothing can tell harmless text from a secret, so even harmless text is
// refused. The error is the same kind that a capture with a secret gets when there is no vault.
TEST(CapturePipeline, NoClassifierMeansNoCapture) {
  ServiceHooks hooks;
  FillServiceHooks(hooks);
  CaptureWorld w(hooks);
  auto got = w.Capture(FileRequest("harmless text"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrProtectedVaultUnavailable));
}

TEST(CapturePipeline, AStoppedSourceAndAChangedMimeAreRefused) {
  CaptureWorld w;
  CaptureRequest r = FileRequest("Version one of the doc.");
  r.location = "/docs/a.md";
  CaptureResult first = PipelineMust(w.Capture(r));
  CaptureRequest mime = r;
  // The content is unchanged, so the snapshot id is too, and the stored snapshot's type no longer
  // matches the request.
  mime.mime = "text/markdown";
  // The mime type is not part of the operation id. Without a new selection this request would have
  // the id of the first capture and be replayed before the mismatch could show.
  mime.selection = "one";
  auto changed = w.Capture(mime);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), "existing immutable snapshot does not match the requested source bytes");

  Source stopped = w.Get<Source>("source", first.source_id);
  // Leaving out "index" is what marks the source as stopped.
  stopped.authorized_ops = {"read"};
  ASSERT_TRUE(w.store().Save(Context::Background(), "", "stop", "source", stopped.id, stopped));
  CaptureRequest next = r;
  next.content = "Version two of the doc.";
  auto refused = w.Capture(next);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "source " + first.source_id + " is stopped; re-enable it before capturing another snapshot");
  // The earlier capture itself still replays.
  EXPECT_TRUE(PipelineMust(w.Capture(r)).commit.duplicate);
}

// Files with the same text share a lineage, unless a managed asset is attached. The second half
// swaps assets on one source and checks which of them are listed as superseded.
TEST(CapturePipeline, LineageAndManagedAssets) {
  CaptureWorld w;
  const std::string content = "Shared text of two files.";
  CaptureRequest a = FileRequest(content);
  a.location = "/a.txt";
  CaptureResult ra = PipelineMust(w.Capture(a));
  CaptureRequest b = FileRequest(content);
  b.location = "/b.txt";
  CaptureResult rb = PipelineMust(w.Capture(b));
  const std::string lineage_a = w.Get<Source>("source", ra.source_id).lineage_id;
  EXPECT_EQ(w.Get<Source>("source", rb.source_id).lineage_id, lineage_a)
      << "identical content joins the lineage";

  auto asset1 =
      w.service().StoreSourceAsset(knowledge::testing::BytesReader("asset one"), "text/plain", 1 << 20);
  auto asset2 =
      w.service().StoreSourceAsset(knowledge::testing::BytesReader("asset two"), "text/plain", 1 << 20);
  ASSERT_TRUE(asset1 && asset2);
  CaptureRequest c = FileRequest(content);
  c.location = "/c.txt";
  c.managed_asset = *asset1;
  CaptureResult rc = PipelineMust(w.Capture(c));
  Source sc = w.Get<Source>("source", rc.source_id);
  EXPECT_EQ(sc.lineage_id, stableID("lineage", {"file", "/c.txt"})) << "an asset keeps its own lineage";
  EXPECT_EQ(rc.managed_asset, *asset1);
  // The text and the location stay the same, so the asset is the only thing that can change the
  // snapshot id.
  c.managed_asset = *asset2;
  CaptureResult rc2 = PipelineMust(w.Capture(c));
  EXPECT_NE(rc2.snapshot_id, rc.snapshot_id) << "the asset digest enters the snapshot key";
  EXPECT_EQ(w.Get<Source>("source", rc.source_id).superseded_managed_asset_ids,
            (std::vector<std::string>{asset1->id}));
  // Going back to the first asset reverses the list: that asset is current again and drops out,
  // and the second takes its place.
  c.managed_asset = *asset1;
  // The new selection makes this a separate operation; otherwise it would replay the first capture
  // with this asset and leave the list as it was.
  c.selection = "two files";
  PipelineMust(w.Capture(c));
  EXPECT_EQ(w.Get<Source>("source", rc.source_id).superseded_managed_asset_ids,
            (std::vector<std::string>{asset2->id}));

  ManagedSourceAsset altered = *asset1;
  // A well-formed digest that does not belong to the stored asset, so the request passes the
  // format check and fails against the asset itself.
  altered.content_digest = hashBytes("something else");
  c.managed_asset = altered;
  auto bad = w.Capture(c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("managed source asset is unavailable or invalid: "))
      << bad.error().Text();
  // This digest is not hex at all, so the metadata check refuses it with a message of its own.
  altered.content_digest = "nothex";
  c.managed_asset = altered;
  EXPECT_EQ(w.Capture(c).error().Text(), "managed source asset metadata is invalid");
}

// The capture and its compile share one manifest, so the source and the knowledge derived from it
// are stored together or not at all.
TEST(CapturePipeline, TheLiteralCompileLandsInTheSameCommit) {
  CaptureWorld w;
  CaptureRequest r = FileRequest("The launch is on Monday. The budget is ten units.", "Launch");
  r.location = "/plan.md";
  r.project_id = "proj-1";
  // The repeated tag must be stored once.
  r.tags = {"plan", "plan"};
  r.compile_literal = true;
  CaptureResult got = PipelineMust(w.Capture(r));
  EXPECT_FALSE(got.knowledge_id.empty());
  EXPECT_FALSE(got.wiki_page_id.empty());
  EXPECT_FALSE(got.revision_id.empty());
  EXPECT_FALSE(got.derivation_id.empty());
  EXPECT_FALSE(got.claim_ids.empty());
  EXPECT_EQ(got.processing_status, "compiled");
  EXPECT_EQ(got.coverage, (SourceCoverage{1, 1, 1, {}}));
  EXPECT_EQ(got.commit.operation_id,
            stableID("op", {"capture", got.knowledge_id, got.snapshot_id, got.evidence_id, "true"}))
      << "the project stays out of a compile's operation id";
  detail::commitManifest m = w.LastManifest();
  EXPECT_EQ(m.reason, kCaptureCompileReason);
  std::vector<std::string> types = PipelineMutationTypes(m);
  // An ASSERT, because the positions read below must exist. Source, snapshot and evidence come
  // first as in a plain save, so the compile's own writes start at position 3.
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types[3], "knowledge_schema") << "the schema is written with the first compile";
  EXPECT_EQ(types[4], "knowledge_item");
  EXPECT_EQ(types.back(), "knowledge_event");
  auto item = w.Get<KnowledgeItem>("knowledge_item", got.knowledge_id);
  EXPECT_EQ(item.title, "Launch");
  EXPECT_EQ(item.tags, (std::vector<std::string>{"plan"}));
  EXPECT_EQ(item.project_ids, (std::vector<std::string>{"proj-1"}));
  EXPECT_EQ(item.evidence_ids, (std::vector<std::string>{got.evidence_id}));
  // The compile event is keyed by the page and its revision, not by the snapshot as the ingest
  // event is.
  auto compiled_event = w.Get<KnowledgeEvent>(
      "knowledge_event", stableID("event", {"compile", got.wiki_page_id, got.revision_id}));
  EXPECT_EQ(compiled_event.summary, "Kestrune 已整理为可用知识");
  EXPECT_EQ(compiled_event.derivation_id, got.derivation_id);

  CaptureRequest next = r;
  next.content = "The launch is on Tuesday.";
  CaptureResult later = PipelineMust(w.Capture(next));
  EXPECT_EQ(PipelineMutationTypes(w.LastManifest())[3], "knowledge_item")
      << "the stored schema is not written again";
  // The page belongs to the source, so new text at the same location updates it and does not open
  // another page.
  EXPECT_EQ(later.wiki_page_id, got.wiki_page_id);
}

// The ingest event of a snapshot is immutable: compiling material that was saved
// before keeps the stored event rather than failing the commit on its rewrite.
TEST(CapturePipeline, ACompileAfterAPlainSaveOfTheSameSnapshot) {
  CaptureWorld w;
  CaptureRequest r = FileRequest("Saved first, compiled later.");
  r.location = "/later.md";
  CaptureResult plain = PipelineMust(w.Capture(r));
  const std::string event_id = stableID("event", {"ingest", plain.source_id, plain.snapshot_id});
  KnowledgeEvent before = w.Get<KnowledgeEvent>("knowledge_event", event_id);
  // The flag changes the operation id, so this is a new commit on the same snapshot and not a
  // replay of the save.
  r.compile_literal = true;
  CaptureResult compiled = PipelineMust(w.Capture(r));
  EXPECT_EQ(compiled.snapshot_id, plain.snapshot_id);
  EXPECT_FALSE(compiled.knowledge_id.empty());
  // Compares the whole event, so a rewrite that changed any compared field would be noticed.
  EXPECT_EQ(w.Get<KnowledgeEvent>("knowledge_event", event_id), before);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
