// The reference sources alone: real folders on disk, the read-only tools' real path
// resolver, and a stand-in for the connected MCP servers.
#include "control/ref_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Servers and their resources; a uri it does not know fails as a server would. on_read
// runs inside each read, as a server's answer may reach back into the session.
class SourcesServers : public MCPResourceReader {
 public:
  explicit SourcesServers(std::map<std::string, std::map<std::string, std::string>> servers)
      : servers_(std::move(servers)) {}
  std::vector<std::string> ConnectedServers() const override {
    std::vector<std::string> out;
    for (const auto& [name, _] : servers_) out.push_back(name);
    return out;
  }
  Result<std::string> ReadResource(const Context&, std::string_view server, std::string_view uri) override {
    reads.push_back(std::string(server) + " " + std::string(uri));
    if (on_read) on_read();
    auto s = servers_.find(std::string(server));
    if (s == servers_.end()) return Fail(Error::New("no such server"));
    auto r = s->second.find(std::string(uri));
    if (r == s->second.end()) return Fail(Error::New("resource not found"));
    return r->second;
  }
  std::vector<std::string> reads;
  std::function<void()> on_read;

 private:
  std::map<std::string, std::map<std::string, std::string>> servers_;
};

void SourcesMkdir(const std::string& p) {
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
}

// A workspace, an outside folder and a secret beside both.
class RefSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"work", "ext", "ext/sub"}) SourcesMkdir(top_.Join(d));
    WriteFileOrDie(top_.Join("secret.txt"), "hunter2");
    WriteFileOrDie(top_.Join("work/plan.md"), "the plan\n");
    WriteFileOrDie(top_.Join("ext/notes.md"), "outside notes\n");
    WriteFileOrDie(top_.Join("ext/sub/deep.md"), "deep\n");
    servers_ = std::make_shared<SourcesServers>(
        std::map<std::string, std::map<std::string, std::string>>{{"docs", {{"guide", "the guide"}}}});
  }
  TempDir top_;
  std::shared_ptr<SourcesServers> servers_;
};

TEST_F(RefSourcesTest, EachKindIsReadFromItsOwnSourceAndScopedReadsNothingOutside) {
  RefSources refs(top_.Join("work"), servers_);
  auto reg = refs.Register(top_.Join("ext"));
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  const std::string text = "see @docs:guide @docs:missing @plan.md @" + reg->token + "/notes.md @" +
                           top_.Join("secret.txt") + " @nosuch:thing.";

  ResolvedRefs got = refs.Resolve(Context::Background(), text, /*scoped=*/true);
  EXPECT_NE(got.context.find("the guide"), std::string::npos) << got.context;
  EXPECT_NE(got.context.find("the plan"), std::string::npos) << got.context;
  EXPECT_NE(got.context.find("outside notes"), std::string::npos) << got.context;
  EXPECT_EQ(got.context.find("hunter2"), std::string::npos) << got.context;
  // The outside folder's file is shown by its real place, not by its token.
  EXPECT_NE(got.context.find(top_.Join("ext/notes.md")), std::string::npos) << got.context;
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_EQ(got.notices[0], "@docs:missing — resource not found");
  EXPECT_EQ(servers_->reads, (std::vector<std::string>{"docs guide", "docs missing"}));

  // Only connected servers' names make resource references.
  for (const Ref& r : refs.Detect(text, true)) EXPECT_NE(r.raw, "nosuch:thing") << r.raw;

  // Without a workspace root, unscoped, a path on disk is a reference; scoped, it is not.
  RefSources bare("", nullptr);
  const std::string secret = "@" + top_.Join("secret.txt");
  EXPECT_NE(bare.Resolve(Context::Background(), secret, false).context.find("hunter2"), std::string::npos);
  EXPECT_TRUE(bare.Resolve(Context::Background(), secret, true).context.empty());
  // Nor is a resource without servers.
  EXPECT_TRUE(bare.Detect("@docs:guide", false).empty());
}

TEST_F(RefSourcesTest, FoldersAreKnownByTheirTokensAndToldToTheTools) {
  RefSources refs(top_.Join("work"), nullptr);
  auto before = refs.Register(top_.Join("ext/sub"));
  ASSERT_TRUE(before.has_value());
  auto tools = std::make_shared<tool::builtin::PathResolver>();
  refs.SetToolRefs(tools);
  auto reg = refs.Register(top_.Join("ext"));
  ASSERT_TRUE(reg.has_value());
  auto again = refs.Register(top_.Join("ext/sub/.."));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token, reg->token);

  // The tools learn the folders registered once they are set.
  auto resolved = tools->Resolve(reg->token + "/notes.md");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->path, top_.Join("ext/notes.md"));
  EXPECT_FALSE(tools->Resolve(before->token).has_value());

  auto listed = refs.ListExternalFolderRefDir("@" + reg->token);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "sub");  // folders first
  EXPECT_EQ((*listed)[1].Path, reg->token + "/notes.md");
  EXPECT_EQ(refs.SearchExternalFolderRefs("deep", 10).size(), 2u);  // in both folders
  auto local = refs.ExternalFolderRefLocalPath(reg->token + "/sub/deep.md");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->local, top_.Join("ext/sub/deep.md"));
  // A token path that climbs out of its folder, or names no registered folder, is none.
  EXPECT_FALSE(refs.ExternalFolderRefLocalPath(reg->token + "/../secret.txt").has_value());
  EXPECT_FALSE(refs.externalFolderRef("__kestrune_external_folder/000000000000/ext").has_value());
  EXPECT_FALSE(refs.Register(top_.Join("secret.txt")).has_value());
}

// A server's answer may register a folder or swap the servers of the same session: no
// lock of the sources is held while a server is asked.
TEST_F(RefSourcesTest, AServerThatReachesBackIntoTheSourcesWhileReadingIsAnswered) {
  RefSources refs(top_.Join("work"), servers_);
  servers_->on_read = [&] {
    ASSERT_TRUE(refs.Register(top_.Join("ext")).has_value());
    refs.SetMCPResources(servers_);
  };
  ResolvedRefs got = refs.Resolve(Context::Background(), "@docs:guide", false);
  EXPECT_NE(got.context.find("the guide"), std::string::npos);
  EXPECT_EQ(refs.SearchExternalFolderRefs("notes", 5).size(), 1u);
}

}  // namespace
}  // namespace kestrune::control
