/*
 * Runs hosts against the fake MCP server and checks how prompts and resources are gathered,
 * announced, fetched and dropped. FAKE_CAPS chooses which kinds the server offers, and it is set
 * before the launch in each test. Gathering happens in the background, so tests poll the host with
 * Gathered, or end the host to join the work, before they look at results. What the server saw is
 * read back from the files it records.
 */
#include "plugin/prompts.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "event/event.h"
#include "plugin/host.h"
#include "plugin/names.h"
#include "plugin/plugin_test_util.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

// Adds to PluginTest a sink that collects event texts, a bounded wait for the host's lists, and a
// count of server starts taken from the fake server's record.
class SurfacesTest : public testing::PluginTest {
 protected:
  // Events as the sink got them.
  struct Heard {
    // Guards texts, which background gathering may append to while the test is running.
    std::mutex mu;
    std::vector<std::string> texts;
  };
  // The sink shares ownership of heard, so an event that comes late still has somewhere to go.
  event::SinkPtr Sink(std::shared_ptr<Heard> heard) {
    return std::make_shared<event::FuncSink>([heard](const event::Event& e) {
      EXPECT_EQ(e.kind, event::Kind::kMCPSurfaceReady);
      std::lock_guard lock(heard->mu);
      heard->texts.push_back(e.text);
    });
  }
  // Waits, bounded, until the host lists n prompts and m resources.
  static bool Gathered(const HostPtr& host, size_t prompts, size_t resources) {
    // 12000 rounds of 5 ms bound the wait at about 60 s. The comparison is "at least", so exact
    // counts need their own check afterwards.
    for (int i = 0; i < 12000; ++i) {
      if (host->Prompts().size() >= prompts && host->Resources().size() >= resources) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Counts one line per start; if nothing was recorded, Recorded gives an empty string and the
  // count is 0.
  size_t Starts(std::string dir = "") const {
    std::string s = Recorded("starts", dir);
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST_F(SurfacesTest, GatheredOverASecondProcessOnceAndAnnounced) {
  ScopedEnv caps("FAKE_CAPS", R"({"tools":{},"prompts":{},"resources":{}})");
  auto started = testing::StartRoomy({Fake("my server")});
  ASSERT_TRUE(started.host->Failures().empty());
  auto heard = std::make_shared<Heard>();
  started.host->StartPhaseB(Context::Background(), Sink(heard));
  started.host->StartPhaseB(Context::Background(), Sink(heard));  // adds nothing
  ASSERT_TRUE(Gathered(started.host, 1, 3));
  {
    HostPtr host = started.host;
    host->Close();  // joins nothing yet: the tasks end on their own
  }
  // Gathered stops at the first moment the counts are reached. This pause gives duplicates from
  // the second StartPhaseB time to show up before the exact checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.host->Prompts().size(), 1u);
  EXPECT_EQ(started.host->Resources().size(), 3u);
  EXPECT_EQ(Starts(), 3u);  // the main connection and one second one per kind
  std::vector<Prompt> prompts = started.host->Prompts();
  EXPECT_EQ(prompts[0].name, toolName("my server", "review"));
  // The space in "my server" makes the normalised name carry a hash, while server and raw below
  // keep the plain spellings.
  EXPECT_EQ(prompts[0].name, "mcp__my_server_" + shortNameHash("my server") + "__review");
  EXPECT_EQ(prompts[0].server, "my server");
  EXPECT_EQ(prompts[0].raw, "review");
  EXPECT_EQ(prompts[0].args, (std::vector<PromptArg>{{"pr", "number", true}, {"style", "", false}}));
  EXPECT_EQ(started.host->Resources()[0], (Resource{"my server", "fake://blob", "blob", "d", "text/plain"}));
  std::lock_guard lock(heard->mu);
  // The two kinds are gathered independently and may finish in either order, so the texts are
  // sorted before comparing.
  std::sort(heard->texts.begin(), heard->texts.end());
  EXPECT_EQ(heard->texts, (std::vector<std::string>{"my server: prompts ready (1 items)",
                                                    "my server: resources ready (3 items)"}));
}

TEST_F(SurfacesTest, PromptTextAndArguments) {
  ScopedEnv caps("FAKE_CAPS", R"({"prompts":{}})");
  HostPtr host = Host::NewHost(testing::Roomy());
  ASSERT_TRUE(host->Add(Context::Background(), Fake()).has_value());
  // StartPhaseB is not called here: Add alone must lead to the prompts being listed.
  ASSERT_TRUE(Gathered(host, 1, 0));
  // This is a copy, and it can still send requests because it holds the client pointer.
  Prompt p = host->Prompts()[0];
  auto none = p.Get(Context::Background(), {});
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, "A\n\nB");  // empty texts and images add nothing
  ASSERT_TRUE(p.Get(Context::Background(), {{"pr", "7"}}).has_value());
  const std::string requests = Recorded("requests");
  // The two closing braces right after the name matter: they match only a request that has no
  // "arguments" member.
  EXPECT_NE(requests.find(R"("method":"prompts/get","params":{"name":"review"}})"), std::string::npos);
  EXPECT_NE(requests.find(R"("params":{"name":"review","arguments":{"pr":"7"}})"), std::string::npos)
      << requests;
  host->Close();
}

TEST_F(SurfacesTest, ResourceTextsJoinItemByItem) {
  ScopedEnv caps("FAKE_CAPS", R"({"resources":{}})");
  HostPtr host = Host::NewHost(testing::Roomy());
  ASSERT_TRUE(host->Add(Context::Background(), Fake("files")).has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"fake://two", "a\n\nb"},
      {"fake://blob", "t\n\n[binary resource fake://blob, image/png \u2014 12 base64 bytes omitted]"},
      {"fake://gap", "a\n\n\n\nb"},
      {"fake://unlisted", ""},
  };
  for (const auto& [uri, want] : cases) {
    auto text = host->ReadResource(Context::Background(), "files", uri);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, want) << uri;
  }
  // An unknown server name, unlike an unknown address, is an error.
  auto missing = host->ReadResource(Context::Background(), "github", "x://y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), R"(no MCP server named "github")");
  // Removed: its resources go with it.
  ASSERT_TRUE(Gathered(host, 0, 3));
  EXPECT_EQ(host->Servers()[0].resources, 3);
  host->Remove("files");
  EXPECT_TRUE(host->Resources().empty());
  host->Close();
}

TEST_F(SurfacesTest, SlowListingContributesNothing) {
  ScopedEnv env({{"FAKE_CAPS", R"({"prompts":{}})"}, {"FAKE_LIST_DELAY", "60"}});
  ClientOptions options;
  options.auxiliary_timeout = 15s;  // room for the second start; the listing takes 60 s
  auto started = testing::StartRoomy({Fake()}, options);
  auto heard = std::make_shared<Heard>();
  // Capture must start before the gathering does, or the warning could be missed.
  log::ScopedCapture logs(log::Level::kWarn);
  started.host->StartPhaseB(Context::Background(), Sink(heard));
  // Joining first makes the checks below final: no event or log line from the gathering can come
  // after them.
  started.host.reset();  // the host's end joins its gathering, which ends with its limit
  std::lock_guard lock(heard->mu);
  EXPECT_TRUE(heard->texts.empty());
  // The match stops at "err=", so the wording of the timeout error itself is left open.
  EXPECT_NE(logs.Text().find("level=WARN msg=\"plugin: listPrompts failed\" server=fake err="),
            std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace kestrune::plugin
