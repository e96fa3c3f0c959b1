/*
 * Runs the three tools as a model would, with JSON text in and the exact reply or error text out,
 * over a store in a temporary directory. The fixture saves memories straight through its own
 * store, and the tools see them because their copies point to the same directories. A recording
 * queue in the context shows which notes the writing tools send. Ranking, ties and the score cut
 * are tested on searchMemories itself, where scores can be compared.
 */
#include "memory/tools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/filepath.h"
#include "base/json.h"
#include "fileutil/test_util.h"
#include "memory/queue.h"
#include "memory/search.h"

namespace kestrune::memory {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// The lock covers both sides, and notes() returns a copy, so a test can look at the list without
// holding it.
class RecordingQueue : public Queue {
 public:
  void QueueMemory(std::string note) override {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back(std::move(note));
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() : store_(StoreFor(tmp_.path(), "/w/app")) {
    // Has to precede the three lines below: the tools take the store by value, so a clock set
    // later would not reach them.
    store_.clock = &clock_;
    recall_ = NewRecallTool(store_);
    remember_ = NewRememberTool(store_);
    forget_ = NewForgetTool(store_);
    ctx_ = WithQueue(Context::Background(), queue_);
  }

  // The ASSERT leaves only this helper; the test itself goes on after a failed save.
  void Save(Memory m) { ASSERT_FALSE(store_.Save(m).err); }
  tool::ExecuteResult Recall(const std::string& args) { return recall_->Execute(ctx_, args); }
  std::string Project(const std::string& name) const { return filepath::Join(store_.dir, name); }
  std::string Global(const std::string& name) const { return filepath::Join(store_.global_dir, name); }

  TempDir tmp_;
  // Zero milliseconds, which show up as ".000" in the archive name expected further down.
  FakeClock clock_{Time::Date(2026, 1, 15, 10, 30, 45, 0)};
  Store store_;
  tool::ToolPtr recall_, remember_, forget_;
  // Made by its initializer before the constructor body runs, so WithQueue is given a queue that
  // exists. The fixture keeps its own share to read the notes.
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  Context ctx_;
};

TEST_F(ToolsTest, Contract) {
  struct Case {
    // A reference to the fixture's pointer, which outlives the table.
    const tool::ToolPtr& tool;
    std::string name;
    bool read_only;
    std::string description_start;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  } cases[] = {
      {recall_, "memory", true, "Search, list, and read saved project memories.",
       {"operation", "query", "name", "type", "limit"}, {"operation"}},
      {remember_, "remember", false, "Save a durable fact to project memory so it survives across sessions.",
       {"name", "title", "description", "type", "body"}, {"description", "body"}},
      {forget_, "forget", false, "Delete a saved memory by name when it is wrong, stale, or superseded,",
       {"name"}, {"name"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_EQ(c.tool->ReadOnly(), c.read_only);
    EXPECT_TRUE(c.tool->Description().starts_with(c.description_start)) << c.name;
    Json schema = ParseJson(c.tool->Schema()).value();
    EXPECT_EQ(schema["type"], "object");
    std::vector<std::string> props;
    for (const auto& [key, value] : schema["properties"].items()) props.push_back(key);
    // Compares the order as well as the names, so moving a property in a schema fails here.
    EXPECT_EQ(props, c.properties) << c.name;
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), c.required) << c.name;
  }
  EXPECT_EQ(forget_->Schema(),
            R"({"type":"object","properties":{"name":{"type":"string","description":"Slug of the memory to delete, )"
            R"(as shown in the index (the \"\u003cname\u003e\" in \"[label](\u003cname\u003e.md)\")."}},"required":["name"]})");
  // The start of the description is checked in the table; its end here shows that the joined
  // string pieces are complete.
  EXPECT_TRUE(remember_->Description().ends_with("The saved index loads into context at the start of each session."));
  EXPECT_TRUE(forget_->Description().ends_with("reach for forget only when the fact should no longer exist at all."));
}

TEST_F(ToolsTest, RecallTexts) {
  // One memory with a title and one without, the latter with a double blank and a line break in
  // its description, to show what the listing derives and squeezes.
  Save({.name = "prefers-tabs", .title = "Prefers tabs", .description = "Use tabs", .type = "user", .body = "Always tabs."});
  Save({.name = "deploy", .description = "Deploy  steps\nhere", .type = "reference", .body = "Run make deploy."});
  struct Case {
    std::string args;
    std::string want;  // the text, or the error after "error: "
  } cases[] = {
      {R"({"operation":"list"})", "Saved memories in " + store_.dir +
                                      ":\n- [deploy](deploy.md) type=reference - Deploy steps here\n"
                                      "- [Prefers tabs](prefers-tabs.md) type=user - Use tabs"},
      {R"({"OPERATION":" list ","Type":" USER "})",
       "Saved memories in " + store_.dir + ":\n- [Prefers tabs](prefers-tabs.md) type=user - Use tabs"},
      {R"({"operation":"list","type":"project"})", "No saved memories found."},
      {R"({"operation":"read","name":"Prefers Tabs"})",
       "Memory prefers-tabs\ntitle: Prefers tabs\ntype: user\ndescription: Use tabs\npath: " +
           Global("prefers-tabs.md") + "\n\nAlways tabs."},
      {R"({"operation":"read","name":"nothing"})", "error: memory \"nothing\" not found"},
      {R"({"operation":"Search","query":"x"})", "error: unknown operation \"Search\""},
      {R"({"operation":"  "})", "error: operation is required"},
      {R"({"operation":"list","type":"Note"})", "error: type must be one of user, feedback, project, reference"},
      {R"({"operation":"search","query":"  "})", "error: query is required"},
      {R"({"operation":"search","query":"??"})", "error: query must contain at least one letter or number"},
      {R"({"operation":"search","query":"<zebra> & co"})",
       "No saved memories matched \"\\u003czebra\\u003e \\u0026 co\".\n\n"
       "0 results does not prove the fact was never recorded. Try:\n"
       "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of a long generic sentence.\n"
       "2. For exact literals that punctuation splits (URLs, ports, file paths, command flags), search one "
       "distinctive token or inspect the memory directory directly.\n"
       "3. For verbatim original wording or exact command output, use the history tool; saved memories may "
       "paraphrase."},
      {R"({"operation":"list","limit":1.5})", "error: invalid arguments: json: cannot unmarshal number 1.5 into field \"limit\" of type int64"},
      {R"([1])", "error: invalid arguments: json: cannot unmarshal array into Go value of type object"},
  };
  for (const auto& c : cases) {
    tool::ExecuteResult r = Recall(c.args);
    // Folds both outcomes into one string so that a single table can hold texts and errors.
    std::string got = r.err ? "error: " + r.err.Text() : r.text;
    EXPECT_EQ(got, c.want) << c.args;
  }
  // Only the prefix is compared; the rest is the parser's own wording.
  EXPECT_TRUE(Recall("{").err.Text().starts_with("invalid arguments: json: "));
}

TEST_F(ToolsTest, SearchRanksAndFormats) {
  Save({.name = "deploy-steps", .description = "How to deploy", .body = "Run make deploy on the build host."});
  Save({.name = "deploy-notes", .description = "Deploy notes", .body = "deploy deploy deploy"});
  Save({.name = "cooking", .description = "Unrelated", .body = "Pasta needs salt."});
  tool::ExecuteResult r = Recall(R"({"operation":"search","query":"deploy"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  // A second, direct search supplies the scores for the expected text, so the test fixes the order
  // and the layout but no score value.
  auto hits = detail::searchMemories(ctx_, store_, "deploy", 8, "").value();
  ASSERT_EQ(hits.size(), 2u);
  // Ranks first because "deploy" is repeated in its body; "cooking" has no match and is absent.
  EXPECT_EQ(hits[0].memory.name, "deploy-notes");
  EXPECT_EQ(hits[1].memory.name, "deploy-steps");
  // Titles come from the names here, with dashes read as blanks. The snippet joins name, type,
  // description and body on one line.
  std::string want = Sprintf(
      "Memory search results for \"deploy\":\n\n"
      "1. score=%.3f name=deploy-notes type=project title=deploy notes\n"
      "   description: Deploy notes\n   path: %s\n   snippet: deploy-notes project Deploy notes deploy deploy deploy\n\n"
      "2. score=%.3f name=deploy-steps type=project title=deploy steps\n"
      "   description: How to deploy\n   path: %s\n"
      "   snippet: deploy-steps project How to deploy Run make deploy on the build host.\n\n"
      "Use operation=\"read\" with a memory name to inspect the full saved fact.",
      hits[0].score, Project("deploy-notes.md"), hits[1].score, Project("deploy-steps.md"));
  EXPECT_EQ(r.text, want);
  // Limit and type filter.
  EXPECT_EQ(detail::searchMemories(ctx_, store_, "deploy", 1, "").value().size(), 1u);
  // The three memories were saved without a type and so count as project, which leaves none for
  // user.
  EXPECT_TRUE(detail::searchMemories(ctx_, store_, "deploy", 8, "user").value().empty());
}

TEST_F(ToolsTest, SearchTiesByNameAndRelativeCut) {
  // Saved in reverse order of name, so the result shows that ties are settled by name and not by
  // age.
  Save({.name = "b-same", .description = "alpha", .body = "x"});
  Save({.name = "a-same", .description = "alpha", .body = "x"});
  auto ties = detail::searchMemories(ctx_, store_, "alpha", 8, "").value();
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_EQ(ties[0].score, ties[1].score);
  EXPECT_EQ(ties[0].memory.name, "a-same");
  // Memories that match only a word every memory holds score far below the best one
  // and are dropped.
  Save({.name = "strong", .description = "omega", .body = "zeta zeta zeta"});
  // With the two saves below, all seven memories hold "omega" and only "strong" holds "zeta".
  for (const char* name : {"w1", "w2", "w3", "w4"}) Save({.name = name, .description = "omega", .body = "x"});
  // Saving under the same name replaces the memory, so the count does not grow.
  ASSERT_FALSE(store_.Save({.name = "a-same", .description = "alpha omega", .body = "x"}).err);
  ASSERT_FALSE(store_.Save({.name = "b-same", .description = "alpha omega", .body = "x"}).err);
  auto cut = detail::searchMemories(ctx_, store_, "omega zeta", 8, "").value();
  // The limit of 8 would let all seven through, so it is the cut relative to the best score that
  // removes six.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].memory.name, "strong");
}

TEST_F(ToolsTest, SearchStopsWhenCancelled) {
  Save({.name = "a", .description = "alpha", .body = "x"});
  CancelableContext cancelled = WithCancel(Context::Background());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancelled.cancel();
  tool::ExecuteResult r = recall_->Execute(cancelled.ctx, R"({"operation":"search","query":"alpha"})");
  // Tested by kind and not by text, so the cause must stay recognizable in whatever error the tool
  // returns.
  EXPECT_TRUE(r.err.Is(kErrCanceled));
}

TEST_F(ToolsTest, RecallWithoutStore) {
  tool::ToolPtr t = NewRecallTool(StoreFor("", "/w"));
  // The operation is unknown as well, yet the reply is about the store, because that check comes
  // first.
  tool::ExecuteResult r = t->Execute(ctx_, R"({"operation":"bogus"})");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "Memory store is unavailable.");
  // Decoding comes earlier still: text that is not JSON is an error even without a store.
  EXPECT_TRUE(t->Execute(ctx_, "nope").err.Text().starts_with("invalid arguments: "));
}

TEST_F(ToolsTest, ListLimits) {
  // 25 memories, more than the cap of 20. The two-digit numbers keep the names in numeric order.
  for (int i = 0; i < 25; ++i) Save({.name = Sprintf("m%02d", i), .description = "d", .body = "b"});
  auto count_lines = [&](const std::string& args) {
    std::string text = Recall(args).text;
    // The text is a heading line plus one line for each memory, with no line break at the end, so
    // the number of breaks equals the number of memories.
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(count_lines(R"({"operation":"list"})"), 8);
  EXPECT_EQ(count_lines(R"({"operation":"list","limit":0})"), 8);
  EXPECT_EQ(count_lines(R"({"operation":"list","limit":3})"), 3);
  EXPECT_EQ(count_lines(R"({"operation":"list","limit":50})"), 20);
}

TEST_F(ToolsTest, ReadNeedsTheFileToNameItself) {
  std::filesystem::create_directories(store_.dir);
  // The header gives another name than the file, and reading by the file's name must then find
  // nothing.
  WriteFileOrDie(Project("alias.md"), "---\nname: something-else\n---\nbody");
  EXPECT_EQ(Recall(R"({"operation":"read","name":"alias"})").err.Text(), "memory \"alias\" not found");
}

TEST_F(ToolsTest, RememberAndForget) {
  struct Case {
    std::string args;
    std::string want_path;  // "" when the call fails
    // Left empty for the calls that succeed, since their text is built from want_path in the loop.
    std::string want;       // text or error
    std::string note;       // "" when nothing is queued
  } cases[] = {
      {R"({"title":"Prefers tabs","description":"Use tabs","body":"Always.","type":"User"})",
       Global("prefers-tabs.md"), "", "Saved memory \"prefers-tabs\": Use tabs"},
      {R"({"description":"Team   uses trunk","body":"x","type":"team"})", Project("team-uses-trunk.md"), "",
       "Saved memory \"team-uses-trunk\": Team uses trunk"},
      {R"({"name":"blank-body","description":"d","body":"   "})", Project("blank-body.md"), "",
       "Saved memory \"blank-body\": d"},
      {R"({"name":"x","description":"d","body":""})", "", "description and body are required", ""},
      {R"({"name":"x","description":"","body":"b"})", "", "description and body are required", ""},
      {R"({"name":"!!!","description":"d","body":"b"})", "", "memory name needs at least one letter or digit", ""},
      {R"({"name":"   ","description":"d","body":"b"})", "", "memory needs a name", ""},
  };
  for (const auto& c : cases) {
    // Counted before the call, so a failing one can be shown to queue nothing.
    size_t before = queue_->notes().size();
    tool::ExecuteResult r = remember_->Execute(ctx_, c.args);
    if (c.want_path.empty()) {
      EXPECT_EQ(r.err.Text(), c.want) << c.args;
      EXPECT_EQ(queue_->notes().size(), before) << c.args;
      continue;
    }
    ASSERT_FALSE(r.err) << c.args << ": " << r.err.Text();
    EXPECT_EQ(r.text, "Saved memory to " + c.want_path +
                          " (it applies now and loads automatically in future sessions).");
    EXPECT_TRUE(Exists(c.want_path));
    EXPECT_EQ(queue_->notes().back(), c.note);
  }

  // Relies on the first row of the table having saved prefers-tabs. The reply repeats the name as
  // given, while the note below uses the slug.
  tool::ExecuteResult gone = forget_->Execute(ctx_, R"({"name":"Prefers Tabs"})");
  ASSERT_FALSE(gone.err) << gone.err.Text();
  EXPECT_EQ(gone.text, "Forgot memory \"Prefers Tabs\" (it no longer applies and will not load in future sessions; "
                       "archived to " + Global(".archive/20260115-103045.000-prefers-tabs.md") + ").");
  EXPECT_EQ(queue_->notes().back(),
            "Forgot memory \"prefers-tabs\" — disregard its line still shown in the saved-memories index until next "
            "session.");
  // No such memory was saved: the call succeeds, names no archive path and still queues its note.
  tool::ExecuteResult none = forget_->Execute(ctx_, R"({"name":"never"})");
  EXPECT_EQ(none.text, "Forgot memory \"never\" (it no longer applies and will not load in future sessions).");
  EXPECT_TRUE(queue_->notes().back().starts_with("Forgot memory \"never\""));
  EXPECT_EQ(forget_->Execute(ctx_, R"({"name":""})").err.Text(), "name is required");
  EXPECT_EQ(forget_->Execute(ctx_, R"({"name":"??"})").err.Text(), "memory needs a name");
}

TEST_F(ToolsTest, NoQueueInContext) {
  // A context without a queue must not stop the save. The fixture's queue stays empty, as the tool
  // knows only the one in its context.
  tool::ExecuteResult r = remember_->Execute(Context::Background(), R"({"name":"n","description":"d","body":"b"})");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Exists(Project("n.md")));
  EXPECT_TRUE(queue_->notes().empty());
  // WithQueue accepts a null queue, and looking up an unrelated key in the result gives null.
  EXPECT_EQ(WithQueue(ctx_, nullptr).Value(ContextKey<int>{}), nullptr);
  EXPECT_EQ(QueueFrom(Context::Background()), nullptr);
}

}  // namespace
}  // namespace kestrune::memory
