/*
 * Exercises the input hash, the authorisation, the dispatch and the audit record against a test
 * world holding one compiled source. Most tests take a hash from the scene, pass it back as the
 * user's confirmation, and then compare both the error text and the number of stored grants and
 * decisions, since a refusal is judged by what it leaves behind as much as by its words. Time
 * moves by explicit steps of the world's clock, which is why expiry and decision times can be
 * compared exactly.
 */
#include "knowledge/compile/ai_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/strings.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/material_test_world.h"
#include "knowledge/policy.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::MaterialWorld;
using testing::WorldMust;

// Shared by Hash and Authorize below; if the two used different prompts, no confirmation would
// match.
constexpr std::string_view kAuditSystem = "You organise knowledge.";
constexpr std::string_view kAuditUser = "Organise the material.";

// A world with one compiled source and the material of it.
struct AuditScene {
  MaterialWorld w;
  capture::CaptureResult captured;
  AISynthesisMaterial material;
  AuditScene() {
    captured = w.Compiled("Deploys run at noon on Fridays.", "Deploys", "p1");
    material = WorldMust(w.Material({captured.source_id}, "p1"));
  }
  // The default provider here has no blanks, while that of Authorize is " openai ". The two agree
  // only through trimming, so each authorisation with the defaults tests that as well.
  std::string Hash(const AISynthesisMaterial& m, std::string_view provider = "openai") const {
    return AISynthesisInputManifestHash(provider, "gpt-test", kAuditSystem, kAuditUser, m);
  }
  // The clock moves a second before each authorisation, as a real one would between
  // two of them; a revocation then never falls on the instant of a decision.
  Result<PolicyDecision> Authorize(const AISynthesisMaterial& m, std::string_view confirmed,
                                   std::string_view provider = " openai ") {
    w.clock().Advance(std::chrono::seconds(1));
    return AuthorizeAISynthesisInput(w.ctx(), w.service(), provider, "gpt-test", kAuditSystem, m, kAuditUser, confirmed);
  }
  // How many records of one type are stored; compared before and after a step, it shows whether
  // the step wrote anything.
  size_t Count(std::string_view type) { return WorldMust(w.store().List(type)).size(); }
};

// Turns success into text too, so one comparison covers both outcomes and an unexpected success
// shows up as "no error".
std::string AuditErrorText(const Result<PolicyDecision>& got) { return got ? "no error" : got.error().Text(); }

TEST(SynthesisInput, TheManifestHashCoversPromptsAndMaterialButNotBlanksAroundNames) {
  AuditScene s;
  const std::string h = s.Hash(s.material);
  EXPECT_EQ(AISynthesisInputManifestHash(" openai\t", " gpt-test ", kAuditSystem, kAuditUser, s.material), h);
  EXPECT_NE(AISynthesisInputManifestHash("openai", "gpt-test", kAuditSystem, std::string(kAuditUser) + " ", s.material), h);
  EXPECT_NE(AISynthesisInputManifestHash("openai", "gpt-test", std::string(kAuditSystem) + " ", kAuditUser, s.material), h);
  AISynthesisMaterial changed = s.material;
  // The material's own manifest_hash is left as it was, so the difference must come from the span
  // content being hashed itself.
  changed.spans[0].content += "!";
  EXPECT_NE(s.Hash(changed), h);
  changed = s.material;
  // The reverse case: content unchanged, one character of the stored hash swapped. An 'a' becomes
  // 'b' and anything else becomes 'a', so the character is sure to differ.
  changed.manifest_hash[0] = changed.manifest_hash[0] == 'a' ? 'b' : 'a';
  EXPECT_NE(s.Hash(changed), h);
}

TEST(SynthesisInput, OnlyTheConfirmedManifestIsGrantedAndDecided) {
  AuditScene s;
  const std::string h = s.Hash(s.material);
  std::string one_off = h;
  // Same length and one different last character: '0' becomes '1', anything else becomes '0'.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  // A near miss, no confirmation at all, and the right hash in capitals: the comparison is exact,
  // including letter case.
  for (const std::string& confirmed : {one_off, std::string(), strings::ToUpper(h)}) {
    EXPECT_EQ(AuditErrorText(s.Authorize(s.material, confirmed)), "AI synthesis input was not confirmed for this exact manifest");
  }
  // The confirmation is compared before the grant is made, so three refusals leave both counts at
  // zero.
  EXPECT_EQ(s.Count("policy_grant"), 0u);
  EXPECT_EQ(s.Count("policy_decision"), 0u);

  PolicyDecision d = WorldMust(s.Authorize(s.material, h));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.operation, "send");
  // Authorize passed " openai "; the decision holds the trimmed name.
  EXPECT_EQ(d.provider, "openai");
  EXPECT_EQ(d.manifest_hash, h);
  EXPECT_EQ(d.source_ids, s.material.source_ids);
  EXPECT_EQ(d.evidence_ids, s.material.evidence_ids);
  EXPECT_EQ(d.project_id, "p1");
  EXPECT_EQ(d.purpose, "organize knowledge");
  auto grants = WorldMust(listDecoded<PolicyGrant>(s.w.store(), "policy_grant"));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].source_ids, s.material.source_ids);
  EXPECT_EQ(grants[0].project_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(*grants[0].operations, (std::vector<std::string>{"send", "derive"}));
  EXPECT_EQ(grants[0].granted_by, "user");
  ASSERT_TRUE(grants[0].expires_at);
  // Exact equality works because the clock stands still after the step inside Authorize: the grant
  // ends 600 seconds after the present moment.
  EXPECT_EQ(*grants[0].expires_at, s.w.clock().Now().Add(std::chrono::seconds(600)));
  EXPECT_EQ(d.decided_at, s.w.clock().Now());
  // The decision names the grant made in the same call, which shows that the grant was committed
  // before the policy was evaluated.
  EXPECT_EQ(d.grant_ids, std::vector<std::string>{grants[0].id});
  EXPECT_EQ(s.Count("policy_decision"), 1u);
}

// Each step breaks one condition while the earlier ones hold, so the error text shows which check
// answered. The store is shared by all steps, hence the counts taken along the way.
TEST(SynthesisInput, RefusalsComeInOrderAndRecordNothing) {
  AuditScene s;
  // A stale compilation manifest is refused before anything else.
  AISynthesisMaterial compiled = s.material;
  compiled.compilation_manifest = WorldMust(s.w.Prepare(testing::WorldRequest({s.captured.source_id})));
  // A change of policy after the manifest was prepared is what makes it stale. The empty
  // confirmation in the next call would be refused as well, so the message proves which check runs
  // first.
  s.w.AddGrant(5);
  EXPECT_EQ(AuditErrorText(s.Authorize(compiled, "")),
            "compilation preview is stale because model policy or manifest identity changed");
  // AddGrant has stored something itself, so later refusals are measured against this count and
  // not against zero.
  const size_t grants = s.Count("policy_grant");

  const std::string identity = "AI synthesis input authorization requires trusted model identity and exact material manifest";
  // The confirmed hashes below are taken over the altered input, so the confirmation would match
  // and the refusal can come only from the check of identity and form.
  AISynthesisMaterial short_hash = s.material;
  short_hash.manifest_hash.pop_back();
  AISynthesisMaterial no_source = s.material;
  no_source.source_ids.clear();
  EXPECT_EQ(AuditErrorText(s.Authorize(short_hash, s.Hash(short_hash))), identity);
  EXPECT_EQ(AuditErrorText(s.Authorize(no_source, s.Hash(no_source))), identity);
  // Two blanks trim to an empty provider, the same input that the hash for "" stands for.
  EXPECT_EQ(AuditErrorText(s.Authorize(s.material, s.Hash(s.material, ""), "  ")), identity);
  EXPECT_EQ(s.Count("policy_grant"), grants);
  EXPECT_EQ(s.Count("policy_decision"), 0u);
  AISynthesisMaterial upper = s.material;
  // The confirmation is computed after this change, so it matches. This call succeeds and records
  // a grant and a decision, which is why decisions are counted afresh further down.
  upper.manifest_hash = strings::ToUpper(upper.manifest_hash);
  EXPECT_TRUE(s.Authorize(upper, s.Hash(upper))) << "only the form of the material hash counts";

  // A source named by the material but stopped: the span checks pass, the decision
  // is denied and stays recorded.
  const std::string stopped = s.w.Compiled("Another note, soon stopped.", "Stopped", "p1").source_id;
  s.w.clock().Advance(std::chrono::seconds(1));
  WorldMust(SetSourceAuthorization(s.w.ctx(), s.w.service(), stopped, false));
  // Only the source list grows; the spans still point at the first source, which is readable. The
  // material check therefore passes, and the policy evaluation is what finds the stopped source.
  AISynthesisMaterial widened = s.material;
  widened.source_ids.push_back(stopped);
  const size_t decisions = s.Count("policy_decision");
  EXPECT_EQ(AuditErrorText(s.Authorize(widened, s.Hash(widened))),
            std::string("AI synthesis input denied: ") + std::string(kPolicyReasonSourceStopped));
  // Unlike the refusals above, a denial by policy leaves its decision in the store.
  EXPECT_EQ(s.Count("policy_decision"), decisions + 1);

  // A span whose source was stopped, and one behind the barrier.
  AISynthesisMaterial of_stopped = WorldMust(s.w.Material({s.captured.source_id}, "p1"));
  // Blocks an id from the material's evidence list, so the check of the lists reports it before
  // any span is looked at. The copy for the next step was made while its source could still be
  // read.
  s.w.Block({s.material.evidence_ids[0]});
  EXPECT_EQ(AuditErrorText(s.Authorize(s.material, s.Hash(s.material))),
            Sprintf("AI synthesis material object %s is behind an active deletion barrier", s.material.evidence_ids[0]));
  s.w.clock().Advance(std::chrono::seconds(1));
  WorldMust(SetSourceAuthorization(s.w.ctx(), s.w.service(), s.captured.source_id, false));
  // Takes the blocked evidence id out of both the list and the span. Otherwise the barrier would
  // answer first and the test of the source's rights would not be reached.
  of_stopped.evidence_ids.clear();
  of_stopped.spans[0].evidence_id = "evidence-unblocked";
  EXPECT_EQ(AuditErrorText(s.Authorize(of_stopped, s.Hash(of_stopped))),
            Sprintf("AI synthesis material source %s is no longer readable", s.captured.source_id));
}

// The scene's material as an organisation sends it: with the compilation manifest
// of its source, prepared at the present epoch, that the material comes from.
AISynthesisMaterial AuditManifestMaterial(AuditScene& s) {
  // The epoch is read when the request is made, so grants added before this call are already
  // counted in the manifest; later ones are what the tests examine.
  CompilationManifestRequest request =
      testing::WorldRequest({s.captured.source_id}, CurrentPolicyEpoch(s.w.service()));
  request.project_id = "p1";
  AISynthesisMaterial m = s.material;
  m.compilation_manifest = WorldMust(s.w.Prepare(request));
  // Computed last, once the compilation manifest is in place, so that it is the hash of the
  // material as returned.
  m.manifest_hash = aiSynthesisMaterialHash(m);
  return m;
}

// Gives the verdict as text, "current" or the error. The material must carry a compilation
// manifest, since the optional is dereferenced unchecked.
std::string AuditManifestCurrent(AuditScene& s, const AISynthesisMaterial& m) {
  Error err = ValidateCompilationInputManifestCurrent(s.w.service(), *m.compilation_manifest);
  return err ? err.Text() : "current";
}

// Each authorisation records a grant for what it sends at the next epoch. Those of
// the manifest's own organisation (the first answer and its repair) leave the
// manifest current; any other change of policy since it was made leaves it stale.
TEST(SynthesisInput, AnOrganisationsOwnGrantsLeaveItsManifestCurrent) {
  {
    AuditScene s;
    s.w.AddGrant(1);  // granted before, so that the organisation's grants raise the epoch
    const AISynthesisMaterial m = AuditManifestMaterial(s);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      // Authorize validates the manifest too, so the second pass could not succeed if the first
      // grant had made it stale.
      ASSERT_TRUE(s.Authorize(m, s.Hash(m)));
      EXPECT_EQ(AuditManifestCurrent(s, m), "current");
    }
    // Epoch 1 from the grant added at the start, then one more for each of the two authorisations:
    // 1 + 1 + 1 = 3.
    EXPECT_EQ(CurrentPolicyEpoch(s.w.service()), 3u);
  }
  // Builds a grant with the same sources, project, operations, model, purpose and lifetime as an
  // authorisation records. The cases using it thus differ from an organisation's own grant by what
  // is done with it, not by its form.
  auto road_grant = [](AuditScene& s, const AISynthesisMaterial& m) {
    GrantRequest g;
    g.source_ids = m.source_ids;
    g.project_ids = {"p1"};
    g.operations = {"send", "derive"};
    g.provider = "openai";
    g.model = "gpt-test";
    g.purpose = std::string(kOrganizeKnowledgePurpose);
    g.expires_at = s.w.clock().Now().Add(kSynthesisGrantLifetime);
    return g;
  };
  // A change is applied to a scene whose manifest has just been found current.
  struct Case {
    std::string name;
    std::function<void(AuditScene&, const AISynthesisMaterial&)> change;
  };
  const std::vector<Case> cases = {
      {"a grant of the same form that no send decision names",
       [&](AuditScene& s, const AISynthesisMaterial& m) {
         // Granted directly, without Authorize, so no decision follows that would name this grant.
         WorldMust(GrantPolicy(s.w.ctx(), s.w.service(), road_grant(s, m)));
       }},
      {"a lasting grant that a later send decision names",
       [&](AuditScene& s, const AISynthesisMaterial& m) {
         GrantRequest lasting = road_grant(s, m);
         // Without an end time the grant has the right scope but not the ten-minute form.
         lasting.expires_at.reset();
         WorldMust(GrantPolicy(s.w.ctx(), s.w.service(), lasting));
         // Sent without the manifest, which is no longer checked: its decision covers
         // the lasting grant too.
         const PolicyDecision d = WorldMust(s.Authorize(s.material, s.Hash(s.material)));
         // The grant of the scene's first authorisation, the lasting one, and the one this
         // authorisation has just recorded.
         EXPECT_EQ(d.grant_ids.size(), 3u);
       }},
      {"its own grant revoked",
       [](AuditScene& s, const AISynthesisMaterial&) {
         auto grants = WorldMust(listDecoded<PolicyGrant>(s.w.store(), "policy_grant"));
         // Each grant raises the epoch, so the highest belongs to the authorisation made just
         // before, not to the grant added at the start.
         const auto own = std::ranges::max_element(grants, {}, &PolicyGrant::epoch);
         s.w.clock().Advance(std::chrono::seconds(1));
         WorldMust(RevokePolicy(s.w.ctx(), s.w.service(), own->id));
       }},
      {"the manifest's material sent to another model",
       [](AuditScene& s, const AISynthesisMaterial& m) {
         // The hash must be taken for "another" as well, or the confirmation would be refused. The
         // manifest is still current when this call begins; the grant it records for a different
         // model makes it stale.
         WorldMust(s.Authorize(m, s.Hash(m, "another"), "another"));
       }},
  };
  // Each case gets its own scene, as changes of policy would otherwise add up. The manifest is
  // asserted current right before the change, so the stale verdict afterwards is due to that
  // change alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditScene s;
    s.w.AddGrant(1);
    const AISynthesisMaterial m = AuditManifestMaterial(s);
    ASSERT_TRUE(s.Authorize(m, s.Hash(m)));
    ASSERT_EQ(AuditManifestCurrent(s, m), "current");
    c.change(s, m);
    EXPECT_EQ(AuditManifestCurrent(s, m),
              "compilation preview is stale because model policy or manifest identity changed");
  }
}

TEST(SynthesisDispatch, TheCallbackRunsOnceUnderTheLockAfterTheDecision) {
  AuditScene s;
  const std::string h = s.Hash(s.material);
  // One confirmed hash serves every dispatch here: it covers neither time nor earlier grants, so
  // the same input can be authorised again.
  auto dispatch = [&](const TrustedProviderCallback& cb) {
    s.w.clock().Advance(std::chrono::seconds(1));
    return DispatchAISynthesisInput(s.w.ctx(), s.w.service(), "openai", "gpt-test", kAuditSystem, s.material, kAuditUser,
                                    h, cb);
  };
  // nullptr becomes an empty std::function, which is refused before anything is recorded.
  AISynthesisDispatch none = dispatch(nullptr);
  EXPECT_EQ(none.error.Text(), "AI synthesis dispatch requires a trusted provider callback");
  EXPECT_EQ(s.Count("policy_grant") + s.Count("policy_decision"), 0u);

  int calls = 0;
  AISynthesisDispatch ok = dispatch([&](const Context&, const PolicyDecision& d) -> Result<std::string> {
    ++calls;
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(s.Count("policy_decision"), 1u) << "the decision is recorded before the call";
    bool locked = false;
    // Tried from a second thread, because a thread must not try a standard mutex that it already
    // owns. If the lock is obtained after all, it is given back, and the join makes locked
    // readable without a race.
    std::thread([&] {
      locked = !s.w.service().mu().try_lock();
      if (!locked) s.w.service().mu().unlock();
    }).join();
    EXPECT_TRUE(locked) << "the service lock is held across the call";
    // The callback runs on the thread that holds the lock; it gets an error back here and does not
    // wait on itself.
    EXPECT_FALSE(s.w.service().lockOperation()) << "a call back into a locking operation is refused";
    return std::string("  {\"pages\": []}\n");
  });
  ASSERT_FALSE(ok.error) << ok.error.Text();
  EXPECT_EQ(calls, 1);
  // The blanks and the line end around the answer come through unchanged.
  EXPECT_EQ(ok.response, "  {\"pages\": []}\n");
  EXPECT_EQ(ok.decision.manifest_hash, h);
  // The dispatch has returned, so its lock must be free again; this thread no longer owns it and
  // may try it directly.
  ASSERT_TRUE(s.w.service().mu().try_lock());
  s.w.service().mu().unlock();

  const Error down = Error::New("model service answered 500");
  AISynthesisDispatch failed = dispatch([&](const Context&, const PolicyDecision&) -> Result<std::string> { return Fail(down); });
  // The callback's error is passed on as itself, without wrapping: same identity, same text.
  EXPECT_TRUE(failed.error.Is(down));
  EXPECT_EQ(failed.error.Text(), down.Text());
  EXPECT_TRUE(failed.decision.allowed);
  EXPECT_TRUE(failed.response.empty());
  // One grant and one decision for the answered call and one of each for the failed call; the
  // dispatch without a callback added none.
  EXPECT_EQ(s.Count("policy_grant"), 2u);
  EXPECT_EQ(s.Count("policy_decision"), 2u);

  AISynthesisDispatch thrown = dispatch([](const Context&, const PolicyDecision&) -> Result<std::string> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(thrown.error.Text(), "AI synthesis provider callback failed: boom");
  // The exception is caught inside the dispatch, which then returns normally and lets go of the
  // lock.
  ASSERT_TRUE(s.w.service().mu().try_lock()) << "released after a throwing callback";
  s.w.service().mu().unlock();
}

// A model call that throws in place of answering is said in the reader's language;
// what was thrown stays in the English text, which the log writes.
TEST(SynthesisDispatch, ACallbackThatThrowsIsSaidInEachLanguage) {
  AuditScene s;
  const std::string h = s.Hash(s.material);
  struct Case {
    const char* name;
    std::function<Result<std::string>()> call;
    // The whole English text expected: the fixed phrase, followed by what() if the thrown object
    // has one. A thrown int offers no words, so the phrase stands alone.
    std::string english;
  } cases[] = {
      {"a standard exception", []() -> Result<std::string> { throw std::runtime_error("boom: socket gone"); },
       "AI synthesis provider callback failed: boom: socket gone"},
      {"anything else thrown", []() -> Result<std::string> { throw 42; },
       "AI synthesis provider callback failed"},
  };
  for (const Case& c : cases) {
    s.w.clock().Advance(std::chrono::seconds(1));
    AISynthesisDispatch thrown = DispatchAISynthesisInput(
        s.w.ctx(), s.w.service(), "openai", "gpt-test", kAuditSystem, s.material, kAuditUser, h,
        [&](const Context&, const PolicyDecision&) { return c.call(); });
    ASSERT_TRUE(thrown.error) << c.name;
    EXPECT_EQ(thrown.error.Text(), c.english) << c.name;
    // Only the English row depends on the case. The Chinese sentences are fixed and leave out what
    // was thrown.
    const std::pair<const i18n::Messages*, std::string> said[] = {
        {&i18n::English(), c.english},
        {&i18n::SimplifiedChinese(), "调用 AI 整理模型时程序出错，没有得到答复"},
        {&i18n::TraditionalChinese(), "呼叫 AI 整理模型時程式出錯，沒有得到答覆"},
    };
    for (const auto& [messages, want] : said) {
      // Sets the interface language for one pass of the loop. The error was made once, before any
      // of these languages was chosen, and is put into words anew for each.
      i18n::testing::ScopedInterface in(*messages);
      EXPECT_EQ(i18n::SayAgain(thrown.error), want) << c.name;
      // The page that turns its words later is given the same forms.
      auto forms = i18n::KeptForms(thrown.error, want);
      // Stops the test here if no forms were kept, since the lines below dereference them.
      ASSERT_TRUE(forms) << c.name;
      EXPECT_EQ(forms->zh, said[1].second) << c.name;
      EXPECT_EQ(forms->tw, said[2].second) << c.name;
    }
  }
}

// Starts from a real allowed "send" decision and varies either the record or the decision it
// names. Refused records are not stored, so the same audit id can still be used for the first one
// that is accepted.
TEST(SynthesisRawAudit, AuditsAreBoundToAnAllowedSendDecision) {
  AuditScene s;
  PolicyDecision send = WorldMust(s.Authorize(s.material, s.Hash(s.material)));
  AIRawAudit audit;
  audit.id = "ai-audit-0123456789abcdef0123456789abcdef";
  audit.input_policy_decision_id = send.id;
  // Differs in case from the "openai" that the decision holds; the accepted records below rely on
  // that being ignored.
  audit.provider = "OpenAI";
  audit.model = "gpt-test";
  // Nothing in this test decrypts the answer; these values only have to pass the check of the
  // record's form.
  audit.nonce = "bm9uY2U";
  audit.ciphertext = "Y2lwaGVydGV4dA";
  audit.plaintext_hash = std::string(64, 'a');
  audit.algorithm = "AES-256-GCM";
  audit.created_at = s.w.clock().Now();
  auto record = [&](const AIRawAudit& a) { return RecordAIRawAudit(s.w.ctx(), s.w.service(), a); };
  auto text = [](const Result<AIRawAudit>& got) { return got ? std::string("no error") : got.error().Text(); };

  // The decision id is wrong here too, yet the complaint is about the attempt: the record is
  // validated before the store is asked.
  AIRawAudit bad = audit;
  bad.attempt = 3;
  bad.run_id = "compilation-1";
  bad.input_policy_decision_id = "missing";
  EXPECT_EQ(text(record(bad)), "AI raw audit has invalid compilation run attempt identity");
  // An attempt number without a run id is refused as well, while the base record, which sets
  // neither, passes.
  bad.attempt = 1;
  bad.run_id.clear();
  EXPECT_EQ(text(record(bad)), "AI raw audit has invalid compilation run attempt identity");
  bad = audit;
  // The record itself is well formed now, so the lookup of the decision is what fails; the cause
  // follows the fixed prefix.
  bad.input_policy_decision_id = "decision-missing";
  EXPECT_TRUE(text(record(bad)).starts_with("AI raw audit input policy decision is unavailable: ")) << text(record(bad));

  // A derive decision, and a denied one, are no boundary for an answer.
  PolicyCheckRequest derive;
  // Evaluated directly, without an authorisation. The grant from the Authorize call above also
  // names "derive" for this model.
  derive.source_ids = s.material.source_ids;
  derive.project_id = "p1";
  derive.operation = "derive";
  derive.provider = "openai";
  derive.model = "gpt-test";
  derive.purpose = "organize knowledge";
  derive.manifest_hash = std::string(64, 'c');
  PolicyDecision derived = WorldMust(EvaluatePolicy(s.w.ctx(), s.w.service(), derive));
  // The same request turned into a "send" to a provider that no grant covers. It is denied, but
  // the decision is stored and has an id an audit can name.
  derive.operation = "send";
  derive.provider = "another";
  PolicyDecision denied = WorldMust(EvaluatePolicy(s.w.ctx(), s.w.service(), derive));
  ASSERT_FALSE(denied.allowed);
  for (const PolicyDecision* d : {&derived, &denied}) {
    bad = audit;
    bad.input_policy_decision_id = d->id;
    EXPECT_EQ(text(record(bad)), "AI raw audit does not match its authorized model boundary") << d->operation;
  }

  AIRawAudit spaced = audit;
  spaced.provider = "OPENAI";
  spaced.model = "GPT-test";
  // The record comes back and is stored in the caller's spelling, not in that of the decision.
  EXPECT_EQ(WorldMust(record(spaced)), spaced);
  // An unchanged sequence shows that the repeated call reports success without committing
  // anything.
  const uint64_t sequence = s.w.store().Status().sequence;
  EXPECT_TRUE(record(spaced));
  EXPECT_EQ(s.w.store().Status().sequence, sequence) << "the same record twice commits once";
  EXPECT_EQ(s.Count("ai_raw_audit"), 1u);

  // A provider whose name has an inner blank, named with other case and a run of blanks.
  PolicyDecision local = WorldMust(s.Authorize(s.material, s.Hash(s.material, "Local Model"), "Local Model"));
  AIRawAudit runs = audit;
  // A new id, so that this counts as a second record and not as a repeat of the first.
  runs.id = "ai-audit-fedcba9876543210fedcba9876543210";
  runs.input_policy_decision_id = local.id;
  // Case is ignored and blank, tab, blank counts as one blank, so this equals "Local Model".
  runs.provider = "local \t MODEL";
  EXPECT_EQ(text(record(runs)), "no error");
  EXPECT_EQ(s.Count("ai_raw_audit"), 2u);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
