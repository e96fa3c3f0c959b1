// The knowledge owners of the import and backup tests, as the App composes them
// without the App: a real knowledge service under the test's state home, a recording window whose dialogs answer as the test says, one project
// tab, and views of what the imports left on disk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_sources.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "knowledge/capture/pipeline.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

class KnowledgeSourcesTest : public boot::testing::BootTest {
 protected:
  KnowledgeSourcesTest() {
    WriteUserConfig();
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_k";
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->session_path = home_.Join("sessions/k.jsonl");
    tab->settings.model = "loop/m";
    app_->tab_steps().AddTab(tab);
    // The real capture, with each request kept for the test to read.
    KnowledgeDesktopSeams seams;
    seams.capture = [this](const Context& ctx, knowledge::Service& s,
                           knowledge::capture::CaptureRequest r) -> Result<knowledge::capture::CaptureResult> {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      if (capture_error_) return Fail(capture_error_);
      return knowledge::capture::Capture(ctx, s, std::move(r));
    };
    EXPECT_FALSE(Bridge().ReplaceSeamsForTesting(std::move(seams)));
  }
  knowledge::capture::CaptureRequest LastRequest() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? knowledge::capture::CaptureRequest{} : requests_.back();
  }
  ~KnowledgeSourcesTest() override {
    if (started_) app_->ShutdownForExit();
  }

  KnowledgeDesktop& Bridge() { return *app_->knowledge(); }
  knowledge::Service& Service() {
    auto s = Bridge().OrvelKnowledge();
    EXPECT_TRUE(s) << s.error().Text();
    return **s;
  }
  void Start() {
    app_->Startup(window_);
    started_ = true;
  }
  void Answer(shell::RecordingWindow::Answers answers) { window_.SetAnswers(std::move(answers)); }

  // Writes bytes to a new file below the work folder; its path.
  std::string Put(const std::string& rel, std::string_view bytes) {
    std::filesystem::path p = std::filesystem::path(files_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // A file of size bytes without writing them (a hole).
  std::string Sparse(const std::string& rel, int64_t size) {
    std::string p = Put(rel, "");
    std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
    return p;
  }

  // The managed assets now stored.
  std::vector<std::string> Assets() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_.Join("state"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "source.bin") out.push_back(it->path().string());
    }
    return out;
  }

  // The "knowledge:changed" events so far, waiting until at least want arrived.
  std::vector<shell::RecordedEvent> Changes(size_t want) {
    using namespace std::chrono_literals;
    std::vector<shell::RecordedEvent> out;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      out.clear();
      for (auto& e : window_.Events()) {
        if (e.name == "knowledge:changed") out.push_back(e);
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }

  // The kinds and ids of the changes announced so far: a marker is announced and
  // awaited, so that an event the call under test raised would have come before it.
  std::vector<std::string> ChangesSoFar() {
    Bridge().EmitKnowledgeChanged("marker", std::to_string(++markers_));
    std::vector<std::string> out;
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      out.clear();
      bool marked = false;
      for (auto& e : window_.Events()) {
        if (e.name != "knowledge:changed") continue;
        std::string kind = e.payload["kind"].get<std::string>();
        if (kind == "marker") {
          marked = e.payload["id"] == std::to_string(markers_);
          continue;
        }
        out.push_back(kind + " " + e.payload["id"].get<std::string>());
      }
      if (marked) return out;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the marker event never arrived";
    return out;
  }

  int markers_ = 0;
  std::mutex mu_;
  std::vector<knowledge::capture::CaptureRequest> requests_;
  Error capture_error_;
  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<KnowledgeOwners> app_ = std::make_unique<KnowledgeOwners>();
  fileutil::testing::TempDir files_;
  bool started_ = false;
};

}  // namespace kestrune::desktop::testing
