// The world of the tests of a tab's knowledge: the knowledge owners as the App
// composes them, without the App, with their knowledge bridge over a store in the
// test's state home, a project tab whose controller runs against the scripted model
// service on loopback, the recording window that hears "knowledge:changed", and the
// page's bound methods.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_capture.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "knowledge/capture/pipeline.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

class KnowledgeTabWorld : public RealTabTestOver<KnowledgeOwners> {
 protected:
  KnowledgeTabWorld() {
    app_ = std::make_unique<KnowledgeOwners>(KnowledgeOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
    NewProjectTab("tab_k");
    Build();
    app_->Startup(window_);
    methods_ = app_->Methods();
  }
  ~KnowledgeTabWorld() override { app_->ShutdownForExit(); }

  KnowledgeDesktop& Bridge() { return *app_->knowledge(); }
  std::string SessionPath() { return app_->tab_registry().TabByID(tab_->id)->session_path; }

  // A bound method, called as the page calls it.
  Result<Json> Call(const std::string& name, Json args) {
    auto it = methods_.find(name);
    if (it == methods_.end()) return Fail(Error::New("not bound: " + name));
    return it->second(Context::Background(), args);
  }
  // Its error text, "" on success.
  std::string CallError(const std::string& name, Json args) {
    auto r = Call(name, std::move(args));
    return r ? "" : r.error().Text();
  }

  // Waits until the controller of tab_ is idle after one more finished turn.
  void WaitTurnEnded(size_t done_before) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         (TurnsDone() == done_before || tab_->ctrl->Running()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(TurnsDone(), done_before) << "the turn never ended";
  }
  // One turn of the user answered by the model with answer.
  void Turn(const std::string& text, const std::string& answer) {
    server_.Script({boot::testing::TextReply(answer)});
    size_t done = TurnsDone();
    ASSERT_FALSE(app_->turns().SubmitDisplayToTab(tab_->id, text, text));
    WaitTurnEnded(done);
    app_->tab_steps().WaitTabTasks();  // the topic's title asks the model too
  }
  // Keeps the assistant's answer as a knowledge item of the tab's project: the
  // program's capture request of that message, compiled literally by the real
  // pipeline so that it is searchable at once.
  std::string KeepAnswer(const std::string& answer, const std::string& scope = "") {
    auto prepared = PrepareKnowledgeMessageCapture(Bridge(), {.role = "assistant", .content = answer, .scope = scope});
    EXPECT_TRUE(prepared) << prepared.error().Text();
    if (!prepared) return "";
    prepared->hold.Release();
    prepared->request.compile_literal = true;
    auto service = Bridge().OrvelKnowledge();
    EXPECT_TRUE(service) << service.error().Text();
    auto kept = knowledge::capture::Capture(Context::Background(), **service, prepared->request);
    EXPECT_TRUE(kept) << kept.error().Text();
    return kept ? kept->knowledge_id : "";
  }

  // The kinds and ids of "knowledge:changed" so far.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& e : window_.Events())
      if (e.name == "knowledge:changed")
        out.push_back(e.payload.value("kind", "") + " " + e.payload.value("id", ""));
    return out;
  }
  // Waits until change (kind and id) has been announced.
  bool AwaitChange(const std::string& change) const {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      for (const std::string& c : Changes())
        if (c == change) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  shell::RecordingWindow window_;
  shell::Methods methods_;
};

}  // namespace kestrune::desktop::testing
