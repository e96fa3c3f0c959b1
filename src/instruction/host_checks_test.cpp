/*
 * Checks how verify commands declared in instruction documents are found, carried and handed on.
 * The first tests feed literal text to ExtractHostChecks and its two line parsers and compare
 * command, path and line. The next shows that a Context keeps its own copy of the list. The last
 * one joins the steps: a file on disk is loaded, its checks go into the agent options, a local SSE
 * server plays the model, and a recording tool reports what its context held when the agent called
 * it.
 */
#include "instruction/host_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent/agent.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "tool/builtin/complete_step.h"
#include "tool/registry.h"

namespace kestrune::instruction {
namespace {

memory::Source Doc(std::string path, std::string body) {
  return memory::Source{std::move(path), std::string(memory::kScopeProject), std::move(body)};
}

// Line numbers count from 1 within the document itself: "- verify: make test" is the seventh line
// of the first text, and "cargo test" is the fifth of the second. A deeper heading such as "###
// Notes" also ends the section, so "npm test" is not collected. A command repeated in a later
// document keeps the path and line of its first declaration.
TEST(ExtractHostChecks, TheSectionsBullets) {
  const std::string first =
      "# Project\n"
      "\n"
      "- verify: make outside\n"
      "Some text.\n"
      "\n"
      "## Kestrune Host Checks\n"
      "- verify: make test\n"
      "* VERIFY:   make lint\n"
      "- verify:\n"
      "plain text keeps the section open\n"
      "- other bullet\n"
      "### Notes\n"
      "- verify: npm test\n";
  const std::string second =
      "#Kestrune host checks\n"  // no space: no heading
      "- verify: not in a section\r\n"
      "## kestrune HOST checks ##\r\n"  // closing hashes
      "- verify: make test\r\n"         // already declared by the first document
      "  *   verify: cargo test  \r\n";
  auto checks = ExtractHostChecks({Doc("/w/KESTRUNE.md", first), Doc("/w/AGENTS.md", second)});
  std::vector<VerifyCheck> want = {
      {"make test", "/w/KESTRUNE.md", 7},
      {"make lint", "/w/KESTRUNE.md", 8},
      {"cargo test", "/w/AGENTS.md", 5},
  };
  EXPECT_EQ(checks, want);
  // Without the section heading a verify bullet counts for nothing, even in a one-section document
  // with no final line feed.
  EXPECT_TRUE(ExtractHostChecks({Doc("/w/a.md", "no section\n- verify: x")}).empty());
  EXPECT_TRUE(ExtractHostChecks({}).empty());
}

// Headings need a blank after the opening hashes and some text once closing hashes are cut, so "##
// ##" yields nothing. Seven hashes still make a heading here, although Markdown stops at six.
TEST(ExtractHostChecks, HeadingsAndBullets) {
  struct HeadingCase {
    std::string_view line;
    std::optional<std::string> want;
  } headings[] = {
      {"## Kestrune host checks", "Kestrune host checks"},
      {"  ### Title ###  ", "Title"},
      {"#Title", std::nullopt},
      {"# ", std::nullopt},
      {"## ##", std::nullopt},
      {"#", std::nullopt},
      {"text # not", std::nullopt},
      {"####### deep", "deep"},
  };
  for (const auto& c : headings) EXPECT_EQ(detail::markdownHeading(c.line), c.want) << c.line;
  // The bullet marker must be "-" or "*" followed by a blank, while the blank after the colon is
  // optional. "- verif" covers a line shorter than the keyword.
  struct BulletCase {
    std::string_view line;
    std::optional<std::string> want;
  } bullets[] = {
      {"- verify: make test", "make test"}, {"* Verify:make", "make"},      {"  -   VERIFY:  a b  ", "a b"},
      {"- verify:", std::nullopt},          {"- verify:   ", std::nullopt}, {"-verify: x", std::nullopt},
      {"+ verify: x", std::nullopt},        {"- verif", std::nullopt},      {"- run: x", std::nullopt},
  };
  for (const auto& c : bullets) EXPECT_EQ(detail::verifyBullet(c.line), c.want) << c.line;
}

TEST(HostChecksContext, CopiesInAndOut) {
  Context bare;
  EXPECT_TRUE(FromContext(bare).empty());
  std::vector<VerifyCheck> checks = {{"make test", "/w/KESTRUNE.md", 7}};
  Context ctx = WithChecks(bare, checks);
  // Changing the source vector after WithChecks shows that the context does not refer to the
  // caller's list; clearing the returned copy below shows the same for the way out.
  checks[0].command = "changed after";
  ASSERT_EQ(FromContext(ctx).size(), size_t{1});
  EXPECT_EQ(FromContext(ctx)[0].command, "make test");
  auto copy = FromContext(ctx);
  copy.clear();
  EXPECT_EQ(FromContext(ctx).size(), size_t{1});
  // An empty list adds nothing, so what an outer context carries stays visible.
  EXPECT_EQ(FromContext(WithChecks(ctx, {})).size(), size_t{1});
}

// complete_step as the agent gives it, with what its context carried recorded first.
class RecordingCompleteStep : public tool::Tool {
 public:
  std::string Description() const override { return inner_->Description(); }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    {
      // The lock covers just the copy and is released before the inner tool runs, so a slow call
      // does not hold up seen().
      std::lock_guard lock(mu_);
      seen_ = FromContext(ctx);
    }
    return inner_->Execute(ctx, args);
  }
  std::string Name() const override { return inner_->Name(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::string Schema() const override { return inner_->Schema(); }
  std::vector<VerifyCheck> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  tool::ToolPtr inner_ = tool::builtin::NewCompleteStep();
  // Execute is const in the tool interface, so the mutex and the recorded list must be mutable.
  mutable std::mutex mu_;
  mutable std::vector<VerifyCheck> seen_;
};

// Puts the complete body into a single piece of the reply.
provider::testing::Reply Stream(std::string body) {
  provider::testing::Reply r;
  r.pieces = {std::move(body)};
  return r;
}

// Builds one streamed event with a single choice; a null finish_reason means that more of the
// answer follows.
std::string Chunk(const Json& delta, const Json& finish) {
  return provider::testing::Data(
      MustMarshal(Json{{"choices", Json::array({Json{{"delta", delta}, {"finish_reason", finish}}})}}));
}

TEST(HostChecksContext, LoadedDocumentsReachCompleteStep) {
  fileutil::testing::TempDir work;
  std::ofstream(work.Join("KESTRUNE.md")) << "# Rules\n\n## Kestrune host checks\n- verify: make test\n";
  memory::Set set = memory::Load(work.path(), "");
  auto checks = ExtractHostChecks(set.docs);
  ASSERT_EQ(checks.size(), size_t{1});
  EXPECT_EQ(checks[0].command, "make test");
  EXPECT_EQ(checks[0].line, 4);

  provider::testing::SSEServer server;
  Json call{{"index", 0},
            {"id", "c1"},
            {"type", "function"},
            {"function", Json{{"name", "complete_step"}, {"arguments", R"({"step":"a","result":"done"})"}}}};
  // The model's first answer calls the tool, and the plain text pushed next answers the request
  // that carries the tool's result. With the second reply missing, the run would have nothing to
  // end on.
  server.Push(Stream(Chunk(Json{{"tool_calls", Json::array({call})}}, nullptr) +
                     Chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n"));
  server.Push(
      Stream(Chunk(Json{{"content", "ok"}}, nullptr) + Chunk(Json::object(), "stop") + "data: [DONE]\n\n"));
  provider::Config c;
  c.name = "p";
  c.base_url = server.url() + "/v1";
  c.model = "m";
  c.api_key = "sk-1";
  auto tools = std::make_shared<tool::Registry>();
  // Kept as its own pointer besides the registry's, so the recorded list can be read after the
  // run.
  auto step = std::make_shared<RecordingCompleteStep>();
  tools->Add(step);
  agent::AgentOptions opts;
  opts.project_checks = checks;
  auto agent = agent::New(*provider::openai::NewClient(c), tools, agent::NewSession("sys"), event::Discard(),
                          std::move(opts));
  ASSERT_FALSE(agent->Run(Context::Background(), "sign off step a"));
  EXPECT_EQ(step->seen(), checks);
}

}  // namespace
}  // namespace kestrune::instruction
