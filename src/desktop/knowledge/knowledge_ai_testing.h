// The world of the tests of AI organisation through the real App: a project tab
// whose person said one fact worth keeping, the user's keyring (a private test
// keyring, or one in memory), no PDF renderer, the page's two bound methods, and the
// scripted model service on loopback that answers with change sets made from what a
// preview showed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/knowledge/knowledge_ai_app.h"
#include "desktop/knowledge/knowledge_capture.h"
#include "desktop/knowledge/knowledge_protected_testing.h"
#include "desktop/knowledge/knowledge_tab_testing.h"
#include "desktop/tabs/tab.h"
#include "knowledge/capture/pipeline.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::desktop::testing {

class KnowledgeOrganiseWorld : public KnowledgeTabWorld {
 protected:
  void SetUp() override {
    if (memory_keyring_) {
      store_ = std::make_shared<MemoryKeychain>();
    } else {
      keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
      if (keyring.error()) GTEST_SKIP() << "no test keyring: " << keyring.error().Text();
      ASSERT_FALSE(keyring.Reset());
      store_ = keychain::NewSecretServiceStore();
    }
    ASSERT_FALSE(Bridge().ReplaceSeamsForTesting({.protected_credential_store = [s = store_] { return s; }}));
    Bridge().ReplaceAIOrganizationSeamsForTesting({.renderer = [] { return nullptr; }});
    // What the person said, not what the model answered: only that may become
    // organised knowledge.
    KeepFact("The release train leaves every second Tuesday; hotfixes ride the next one.");
  }

  // One more thing the person said, kept as the page keeps a message, so that its
  // source waits to be organised.
  void KeepFact(const std::string& fact) {
    Turn(fact, "Noted.");
    auto prepared = PrepareKnowledgeMessageCapture(Bridge(), {.role = "user", .content = fact});
    ASSERT_TRUE(prepared) << prepared.error().Text();
    prepared->hold.Release();
    auto kept = knowledge::capture::Capture(Context::Background(), Service(), prepared->request);
    ASSERT_TRUE(kept) << kept.error().Text();
  }

  Json Request(Json extra = Json::object()) {
    Json r{{"tabId", tab_->id}, {"sessionPath", SessionPath()}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Json Preview(Json extra = Json::object()) {
    auto got = Call("KnowledgePreviewAIOrganization", Json::array({Request(std::move(extra))}));
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : Json::object();
  }
  Result<Json> Organise(const std::string& hash, Json extra = Json::object()) {
    extra["expectedPreviewManifestHash"] = hash;
    return Call("KnowledgeOrganizeTabKnowledgeWithAI", Json::array({Request(std::move(extra))}));
  }

  knowledge::Service& Service() { return **Bridge().OrvelKnowledge(); }
  template <class T>
  std::vector<T> Stored(std::string_view type) {
    std::vector<T> out;
    auto listed = Service().store().List(type);
    EXPECT_TRUE(listed) << listed.error().Text();
    if (!listed) return out;
    for (const auto& object : *listed) {
      T value;
      EXPECT_FALSE(FromJson(ParseJson(object.value).value(), &value));
      out.push_back(std::move(value));
    }
    return out;
  }

  // A change set that the manifest of preview admits: one page whose one claim
  // cites the first evidence, and the window sent (the manifest's units from start,
  // where the request's cursor pointed, up to the preview's next cursor or the end)
  // as its coverage. A "decision" page is held back for review whole.
  static std::string ValidAnswer(const Json& preview, const std::string& title = "Release train", size_t start = 0,
                                 const std::string& kind = "topic") {
    const Json& inputs = preview["compilationManifest"]["inputs"];
    const size_t end =
        preview.contains("nextCursor") ? preview["nextCursor"]["nextInputIndex"].get<size_t>() : inputs.size();
    Json sources = Json::array(), evidence = Json::array();
    for (size_t i = start; i < end; ++i) {
      if (std::find(sources.begin(), sources.end(), inputs[i]["sourceId"]) == sources.end())
        sources.push_back(inputs[i]["sourceId"]);
      for (const Json& id : inputs[i]["evidenceIds"]) evidence.push_back(id);
    }
    const std::string first = evidence.at(0).get<std::string>();
    Json doc{
        {"pages", Json::array({Json{
                      {"action", "create"},
                      {"pageKind", kind},
                      {"title", title},
                      {"summary", "When releases leave"},
                      {"blocks", Json::array({Json{{"kind", "paragraph"},
                                                   {"text", "Releases leave every second Tuesday."},
                                                   {"claimIndexes", {0}}}})},
                      {"claims", Json::array({Json{{"subject", "release train"},
                                                   {"predicate", "leaves"},
                                                   {"value", "every second Tuesday"},
                                                   {"evidenceIds", {first}}}})}}})},
        {"relations", Json::array()},
        {"coverage", Json{{"sourceIds", sources},
                          {"evidenceIds", evidence},
                          {"processedUnits", end - start},
                          {"totalUnits", end - start},
                          {"failedUnits", Json::array()}}}};
    return MustMarshal(doc);
  }

  std::shared_ptr<keychain::SecretStore> store_;
  // The keyring's bus library is not instrumented: ThreadSanitizer tests keep the
  // audit key in memory instead.
  bool memory_keyring_ = false;
};

}  // namespace kestrune::desktop::testing
