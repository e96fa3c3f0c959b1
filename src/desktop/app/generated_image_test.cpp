// A reply of an image-generation model through the App's own tab build: the image the
// loopback images endpoint returns lands in the workspace's attachment store under a
// name of ours, the conversation keeps its reference, and the page reaches the file
// only through a media address that the back end hands out for such a reference.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/hash.h"
#include "boot/test_util.h"
#include "desktop/app/app.h"
#include "desktop/bound_services.h"
#include "desktop/settings/media_route.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using provider::testing::Reply;

// The images endpoint's answer carrying bytes as the generated image.
Reply ImageReply(const std::string& bytes, const std::string& revised = "") {
  Reply r;
  r.content_type = "application/json";
  r.body = MustMarshal(
      Json{{"data", Json::array({Json{{"b64_json", Base64StdEncode(bytes)}, {"revised_prompt", revised}}})},
           {"usage", Json{{"input_tokens", 7}, {"output_tokens", 9}, {"total_tokens", 16}}}});
  return r;
}

// Whether ref is a name the attachment store gives a PNG it writes:
// ".kestrune/attachments/clipboard-YYYYMMDD-HHMMSS.ffffff-NNNNNN.png".
bool OurName(std::string_view ref) {
  constexpr std::string_view kHead = ".kestrune/attachments/clipboard-", kTail = ".png";
  if (!ref.starts_with(kHead) || !ref.ends_with(kTail)) return false;
  std::string_view mid = ref.substr(kHead.size(), ref.size() - kHead.size() - kTail.size());
  std::string_view shape = "dddddddd-dddddd.dddddd-dddddd";
  if (mid.size() < shape.size()) return false;
  for (size_t i = 0; i < mid.size(); ++i) {
    char want = i < shape.size() ? shape[i] : 'd';
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(mid[i])) : mid[i] != want) return false;
  }
  return true;
}

class GeneratedImage : public boot::testing::BootTest {
 protected:
  GeneratedImage() {
    boot::testing::WriteFile(home_.Join("config/config.toml"),
                             "default_model = \"img/gpt-image-1\"\n" + ProviderTable("img", "gpt-image-1"));
  }
  ~GeneratedImage() override {
    app_.tab_steps().WaitTabTasks();
    for (const auto& tab : app_.tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }

  // A project tab on the workspace whose model makes images, built by the App.
  std::shared_ptr<WorkspaceTab> ImageTab(const std::string& id) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "img/gpt-image-1";
    app_.tab_steps().AddTab(tab);
    windows_.push_back(std::make_unique<shell::RecordingWindow>());
    tab->sink = TabEventSink::ForTab(tab.get(), &app_, windows_.back().get());
    app_.controllers().builds().BuildTabController(tab);
    return tab;
  }

  // The page's events of the newest tab, once its turn ended.
  std::vector<Json> TurnEvents() {
    std::vector<Json> got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      got.clear();
      for (const auto& e : windows_.back()->Events())
        if (e.name == "agent:event") got.push_back(e.payload);
      return !got.empty() && got.back()["kind"] == "turn_done";
    })) << "the turn did not end";
    return got;
  }
  static Json Kind(const std::vector<Json>& events, const std::string& kind) {
    for (const auto& e : events)
      if (e["kind"] == kind) return e;
    return nullptr;
  }
  std::vector<std::string> Attachments() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(work_.Join(".kestrune/attachments"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  fileutil::testing::TempDir outside_;
  // One page per tab, each kept while a late event of its tab may still reach it.
  std::vector<std::unique_ptr<shell::RecordingWindow>> windows_;
  App app_{WithBoundServices(AppServices::StandIns())};
};

TEST_F(GeneratedImage, LandsInTheWorkspaceAndTheConversation) {
  const std::string png = testing::TinyPNG();
  server_.Push(ImageReply(png, "  a lighthouse, at dusk  "));
  auto tab = ImageTab("tab_img");
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  tab->ctrl->Submit("a lighthouse at dusk");

  std::vector<Json> events = TurnEvents();
  Json done = Kind(events, "turn_done");
  EXPECT_FALSE(done.contains("err")) << done.dump();
  Json message = Kind(events, "message");
  ASSERT_TRUE(message.is_object()) << "no message event";
  ASSERT_EQ(message["images"].size(), 1u) << message.dump();
  const std::string ref = message["images"][0];
  EXPECT_TRUE(OurName(ref)) << ref;
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(work_.Join(ref)), png);
  EXPECT_EQ(message["imageGeneration"]["revisedPrompt"], "a lighthouse, at dusk") << message.dump();

  auto sent = server_.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/images/generations");
  EXPECT_EQ(ParseJson(sent[0].body).value()["prompt"], "a lighthouse at dusk");

  // The transcript keeps the reference with the assistant's message.
  bool kept = false;
  for (const auto& m : tab->ctrl->History())
    if (m.role == provider::kRoleAssistant) kept = m.images == std::vector<std::string>{ref};
  EXPECT_TRUE(kept);

  // The page asks for the reference and gets an address the media route serves.
  shell::Methods methods = app_.Methods();
  ASSERT_TRUE(methods.count("ConversationImageForTab"));
  auto shown = methods.at("ConversationImageForTab")(Context::Background(), Json::array({tab->id, ref}));
  ASSERT_TRUE(shown) << shown.error().Text();
  const std::string url = (*shown)["url"];
  EXPECT_TRUE(url.starts_with(kWorkspaceMediaPrefix)) << url;
  EXPECT_EQ((*shown)["mime"], "image/png");
  shell::Response served = ServeWorkspaceMedia(app_.workspace_files().MediaTokens(), {"GET", url, {}, ""});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
}

// What the model service sends, or what the workspace holds, never chooses where an
// image goes; a refused image fails the turn and leaves nothing behind.
TEST_F(GeneratedImage, NeitherTheModelNorTheWorkspaceChoosesWhereAnImageGoes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string revised;
    bool link_store_outside;
    bool stored;
  };
  const std::string png = testing::TinyPNG();
  std::vector<Case> cases = {
      {"a revised prompt that reads like a path", png, "../../../outside/evil.png", false, true},
      {"a revised prompt with a slash and a NUL", png, std::string("a/b\0c.svg", 9), false, true},
      {"a workspace whose .kestrune leads outside", png, "", true, false},
  };
  // The service answers the cases' requests in order.
  for (const Case& c : cases) server_.Push(ImageReply(c.bytes, c.revised));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work_.Join(".kestrune"));
    if (c.link_store_outside) {
      std::filesystem::create_directories(outside_.Join("attachments"));
      ASSERT_EQ(::symlink(outside_.path().c_str(), work_.Join(".kestrune").c_str()), 0);
    }
    auto tab = ImageTab("tab_case" + std::to_string(n++));
    ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    tab->ctrl->Submit("draw");
    std::vector<Json> events = TurnEvents();
    Json done = Kind(events, "turn_done");
    if (c.stored) {
      EXPECT_FALSE(done.contains("err")) << done.dump();
      Json message = Kind(events, "message");
      ASSERT_TRUE(message.is_object());
      ASSERT_EQ(message["images"].size(), 1u);
      EXPECT_TRUE(OurName(message["images"][0].get<std::string>())) << message["images"][0];
      EXPECT_EQ(Attachments().size(), 1u);
    } else {
      // The page is told the turn failed; the store's own reasons are read where it
      // is built (the control package's tests).
      EXPECT_EQ(done.value("runOutcome", ""), "failed") << done.dump();
      EXPECT_TRUE(Attachments().empty());
    }
    std::vector<std::string> outside;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside_.path()))
      if (!e.is_directory()) outside.push_back(e.path().string());
    EXPECT_TRUE(outside.empty()) << outside.front();
    tab->ctrl->Close();
  }
}

// The page names a reference; only an image the attachment store of the tab's
// workspace could have written gets an address, and the address serves that file.
TEST_F(GeneratedImage, ThePageIsShownOnlyWhatTheStoreWrote) {
  auto tab = ImageTab("tab_refs");
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const std::string png = testing::TinyPNG();
  const std::string store = work_.Join(".kestrune/attachments");
  std::filesystem::create_directories(store + "/sub");
  std::filesystem::create_directories(store + "/folder.png");
  auto put = [](const std::string& path, const std::string& bytes) {
    fileutil::testing::WriteFileOrDie(path, bytes);
  };
  put(store + "/ok.png", png);
  put(store + "/sub/deep.png", png);
  put(work_.Join("secret.png"), png);
  put(outside_.Join("outside.png"), png);
  put(store + "/fake.png", "not an image at all");
  put(store + "/script.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  put(store + "/jpeg-named.jpg", png);
  put(store + "/big.png", png + std::string((10 << 20) + 1 - png.size(), '\0'));
  ASSERT_EQ(::symlink(outside_.Join("outside.png").c_str(), (store + "/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.path().c_str(), (store + "/linked").c_str()), 0);

  struct Case {
    std::string ref;
    bool shown;
  } cases[] = {
      {".kestrune/attachments/ok.png", true},
      {".kestrune/attachments/sub/deep.png", true},
      {"./.kestrune/attachments/ok.png", true},
      {"secret.png", false},
      {"../" + filepath::Base(outside_.path()) + "/outside.png", false},
      {outside_.Join("outside.png"), false},
      {work_.Join(".kestrune/attachments/ok.png"), false},
      {".kestrune/attachments/../../secret.png", false},
      {".kestrune/attachments/../attachments/../../secret.png", false},
      {".kestrune/attachments", false},
      {".kestrune/attachments/folder.png", false},
      {".kestrune/attachments/missing.png", false},
      {".kestrune/attachments/fake.png", false},
      {".kestrune/attachments/script.svg", false},
      {".kestrune/attachments/jpeg-named.jpg", false},
      {".kestrune/attachments/big.png", false},
      {".kestrune/attachments/link.png", false},
      {".kestrune/attachments/linked/outside.png", false},
      {"", false},
  };
  shell::Methods methods = app_.Methods();
  ASSERT_TRUE(methods.count("ConversationImageForTab"));
  size_t tokens = app_.workspace_files().MediaTokens().Size();
  for (const Case& c : cases) {
    auto shown = methods.at("ConversationImageForTab")(Context::Background(), Json::array({tab->id, c.ref}));
    if (!c.shown) {
      EXPECT_FALSE(shown) << c.ref << " was shown as " << shown->dump();
      continue;
    }
    ASSERT_TRUE(shown) << c.ref << ": " << shown.error().Text();
    tokens++;
    shell::Response served =
        ServeWorkspaceMedia(app_.workspace_files().MediaTokens(), {"GET", (*shown)["url"], {}, ""});
    EXPECT_EQ(served.status, 200) << c.ref;
    EXPECT_EQ(served.body, png) << c.ref;
  }
  EXPECT_EQ(app_.workspace_files().MediaTokens().Size(), tokens) << "a refused reference registered a file";

  // A tab the App does not know is no way in either.
  auto unknown = methods.at("ConversationImageForTab")(
      Context::Background(), Json::array({"tab_unknown", ".kestrune/attachments/ok.png"}));
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace kestrune::desktop
