// The whole road of an AI compilation as the desktop bridge plays it: real captures,
// the manifest and its windows, a run, material, a dispatch through the program's
// OpenAI-compatible client against a model service on loopback, the sealed raw
// answer, the output decision, the apply, the move to "committed", the receipts and
// the rollback.
#include <gtest/gtest.h>

#include "knowledge/compile/apply_test_world.h"
#include "knowledge/compile/compilation_rollback.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::knowledge::compile {
namespace {

using provider::testing::Data;
using provider::testing::Reply;
using provider::testing::SSEServer;
using testing::ApplyClaim;
using testing::ApplyWorld;
using testing::ApplyErrorText;
using testing::WorldMust;

// Plays one compilation from captured sources to rollback, with a loopback server standing in for
// the model. RoadAnswer wraps a text as a stream of a content chunk, a stop chunk and the end
// mark, and RoadCallback reads such a stream back into a string. The test then feeds each step
// with ids from the one before: the dispatch decision goes into the audit, and both go into the
// apply request. The run moves through confirmed, running, validating and committed as the work
// advances.
Reply RoadAnswer(std::string_view text) {
  Reply r;
  r.pieces = {Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}},
                                                                  {"finish_reason", nullptr}}})}})) +
              Data(MustMarshal(
                  Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}})) +
              "data: [DONE]\n\n"};
  return r;
}

// Streams the model as the desktop's callback does and collects the text.
TrustedProviderCallback RoadCallback(std::string url, std::string user) {
  // Both strings are captured by value because the callback outlives the parameters of
  // RoadCallback.
  return [url, user](const Context& ctx, const PolicyDecision&) -> Result<std::string> {
    provider::Config config;
    config.name = "openai";
    config.base_url = url;
    config.model = "gpt-test";
    config.api_key = "sk-test";
    provider::ProviderPtr client = TRY(provider::New("openai", config));
    provider::Request request;
    request.messages.resize(2);
    request.messages[0].role = provider::kRoleSystem;
    request.messages[0].content = "sys";
    request.messages[1].role = provider::kRoleUser;
    request.messages[1].content = user;
    provider::ChunkStream stream = TRY(client->Stream(ctx, request));
    std::string text;
    for (;;) {
      auto chunk = stream->RecvResult(ctx);
      if (!chunk) {
        // A closed channel is the normal end of the stream. Another receive error fails the call,
        // and the text collected so far is dropped.
        if (chunk.error().Is(kErrChannelClosed)) break;
        return Fail(chunk.error());
      }
      // A chunk can arrive well and still carry an error of its own, so both places are checked.
      if (chunk->err) return Fail(chunk->err);
      if (chunk->type == provider::ChunkType::kText) text += chunk->text;
    }
    return text;
  };
}

TEST(ApplyAIWikiChangeSetRoad, FromCaptureThroughTheModelToRollback) {
  // The provider kind must be registered before the callback asks for a client by the name
  // "openai".
  provider::openai::RegisterKind();
  ApplyWorld w(false);
  const CompilationInputManifest& manifest = w.manifest();
  // The manifest cut into two windows, each unit's text read back.
  ASSERT_EQ(manifest.inputs->size(), 2u);
  // The larger of the two estimates lets either unit fit alone but not both. With estimates of 8
  // and 6 the budget is 8, while both together need 14.
  const int64_t budget = std::max(manifest.inputs->at(0).token_estimate, manifest.inputs->at(1).token_estimate);
  const CompilationInputWindow first =
      WorldMust(SelectCompilationInputWindow(budget, std::nullopt, w.clock().Now(), manifest));
  // The cursor of the first window makes the second start where the first ended.
  const CompilationInputWindow second =
      WorldMust(SelectCompilationInputWindow(budget, first.next_cursor, w.clock().Now(), manifest));
  EXPECT_TRUE(first.partial);
  EXPECT_FALSE(second.partial);
  EXPECT_EQ(WorldMust(ReadCompilationTextInput(w.service(), first.inputs.at(0))), "Deploys run at noon on Fridays.");
  EXPECT_EQ(WorldMust(ReadCompilationTextInput(w.service(), second.inputs.at(0))),
            "Logs are kept under the app folder.");

  // One organisation of the whole manifest.
  const CompilationInputWindow window =
      WorldMust(SelectCompilationInputWindow(0, std::nullopt, w.clock().Now(), manifest));
  KnowledgeCompilationRun run = WorldMust(PrepareKnowledgeCompilationRun(w.ctx(), w.service(), manifest, window));
  run = WorldMust(w.Move(run, "confirmed"));
  run = WorldMust(w.Move(run, "running"));
  std::vector<std::string> sources;
  // The sources come from the window, so the material covers just what the run was prepared with.
  for (const CompilationSourceInput& unit : window.inputs) sources.push_back(unit.source_id);
  const AISynthesisMaterial material = WorldMust(w.Material(sources, std::string(testing::kApplyProject)));
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  SSEServer server;
  // The answer is queued before the dispatch asks for it. It is the encoded change set, which is
  // parsed again from the response below.
  server.Push(RoadAnswer(WorldMust(EncodeAIWikiChangeSet(set))));
  // The hash is made from the same provider, model, prompts and material that the dispatch
  // receives; a change to one call has to be made in the other.
  const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "organise", material);
  const AISynthesisDispatch sent = DispatchAISynthesisInput(w.ctx(), w.service(), "openai", "gpt-test", "sys",
                                                            material, "organise", hash,
                                                            RoadCallback(server.url(), "organise"));
  ASSERT_FALSE(sent.error) << sent.error.Text();
  // One request reached the server, and its body carries the user prompt.
  ASSERT_EQ(server.count(), 1u);
  EXPECT_NE(server.received()[0].body.find("organise"), std::string::npos);
  const AIWikiChangeSet parsed = WorldMust(ParseAIWikiChangeSet(sent.response, manifest));
  const AIRawAudit audit = w.Audit(sent.decision.id, run.id, 1, sent.response);
  run = WorldMust(w.Move(run, "validating"));

  ApplyChangeSetRequest r;
  // The operation id joins the run id with the first 12 characters of the manifest hash.
  r.operation_id = "op-compile-" + run.id + "-" + manifest.manifest_hash.substr(0, 12);
  r.run_id = run.id;
  r.actor = "ai";
  r.assertion = "ai_synthesized";
  r.manifest = manifest;
  r.provider = "openai";
  r.model = "gpt-test";
  r.prompt_template_hash = manifest.prompt_hash;
  r.input_policy_decision_id = sent.decision.id;
  r.raw_audit_id = audit.id;
  // The output decision is made over the request itself, so the fields above are filled first. Its
  // id is the last one the request needs.
  r.output_policy_decision_id = WorldMust(AuthorizeAIWikiChangeSetOutput(w.ctx(), w.service(), parsed, r)).id;
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(parsed, r));
  ASSERT_EQ(receipt.page_ids.size(), 1u);
  // Once the change set is applied, the run may not be marked failed. The refused move leaves run
  // as it was, so it can still go to "committed" below.
  EXPECT_EQ(ApplyErrorText(w.Move(run, "failed", {.error_code = "knowledge_commit_failed"})),
            Sprintf("knowledge compilation run %s has an applied change set; roll it back before marking it failed",
                    run.id));
  std::vector<std::string> outputs = {receipt.id};
  outputs.insert(outputs.end(), receipt.page_ids.begin(), receipt.page_ids.end());
  outputs.insert(outputs.end(), receipt.candidate_ids.begin(), receipt.candidate_ids.end());
  // One page was created, so the sum is above zero and the run records that knowledge changed.
  run = WorldMust(w.Move(run, "committed",
                         {.knowledge_changed = receipt.pages_created + receipt.pages_updated > 0, .output_ids = outputs}));
  EXPECT_TRUE(run.knowledge_changed);
  // The change set holds a single page, yet both sources of the manifest count as compiled.
  for (const std::string& source : {w.deploys(), w.logs()})
    EXPECT_EQ(w.Get<Source>("source", source).processing_status, "compiled");
  const std::vector<KnowledgeCompilationReceipt> receipts = WorldMust(ListKnowledgeCompilationReceipts(w.service(), 12));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].id, receipt.id);

  const RollbackCompilationResult rolled = WorldMust(RollbackCompilation(w.ctx(), w.service(), run.id));
  EXPECT_TRUE(rolled.rolled_back);
  // This apply created the page, so the rollback removes it from the store.
  EXPECT_FALSE(w.store().Get("wiki_page", receipt.page_ids.at(0)));
  // The run, its receipt and the compiled coverage stay as they were.
  EXPECT_EQ(w.Get<KnowledgeCompilationRun>("compilation_run", run.id).state, "committed");
  EXPECT_EQ(w.Get<Source>("source", w.logs()).processing_status, "compiled");
  // A limit of 0 still lists the receipt, so it does not mean an empty list.
  EXPECT_EQ(WorldMust(ListKnowledgeCompilationReceipts(w.service(), 0)).size(), 1u);
  // The rollback leaves a record of its own beside the kept receipt.
  EXPECT_EQ(WorldMust(ListCompilationRollbacks(w.service(), 12)).size(), 1u);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
