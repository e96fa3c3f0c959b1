/*
 * Checks searching saved sessions and reading around a message, both directly on a Searcher and
 * through the tool built on it. The fixture lays out project, global and archive folders in a
 * temporary directory; the tests write session files there and compare hits by kind, message
 * index, score and snippet. Two tests build a second searcher over a cleaned-up copy of the same
 * sessions and demand equal results, so they hold without fixing any score. The others cover
 * request errors, limits, visibility, links and special files, cancellation and the wording of
 * answers and errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "history/searcher.h"
#include "history/tool.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "provider/history_repair.h"

namespace kestrune::history {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Tool messages get the id "c1", the same one call() gives its call, so a call followed by a tool
// message forms an answered pair without further setup. Tests that need other pairings change the
// ids themselves.
provider::Message msg(std::string role, std::string content, std::string name = "") {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.name = std::move(name);
  if (m.role == "tool") m.tool_call_id = "c1";
  return m;
}

provider::Message call(std::string name, std::string args, std::string content = "") {
  provider::Message m = msg("assistant", std::move(content));
  provider::ToolCall c;
  c.id = "c1";
  c.name = std::move(name);
  c.arguments = std::move(args);
  m.tool_calls.push_back(std::move(c));
  return m;
}

// The ASSERT macro needs a function returning void and leaves just this helper when saving fails;
// the calling test goes on, with the failure recorded.
void writeSession(const std::string& path, const std::vector<provider::Message>& messages) {
  auto s = agent::NewSession("");
  for (const auto& m : messages) s->Add(m);
  ASSERT_FALSE(agent::Save(*s, path)) << path;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so searcher_ is created before its folders exist and has to
  // find them at search time.
  void SetUp() override {
    mkdir(project_.c_str(), 0755);
    mkdir(global_.c_str(), 0755);
    mkdir(archive_.c_str(), 0755);
    mkdir((project_ + "/subagents").c_str(), 0755);
  }
  // A failed search is recorded as a test failure and then returned as no hits, so a test that
  // expects an empty result cannot pass because of an error.
  std::vector<Hit> search(SearchRequest r) {
    auto hits = searcher_.Search(Context::Background(), r);
    EXPECT_TRUE(hits) << hits.error().Text();
    return hits ? *hits : std::vector<Hit>{};
  }
  std::vector<std::string> kindsOf(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.kind + ":" + std::to_string(h.message_index));
    return out;
  }
  // The order of these members matters: the paths are made from dir_ and the searcher from the
  // paths, and members are initialised in the order of declaration.
  TempDir dir_;
  std::string project_ = dir_.Join("project"), global_ = dir_.Join("global"), archive_ = dir_.Join("archive");
  // The blanks around the project path are deliberate: every test that finds a project session
  // also shows that the path is trimmed.
  Searcher searcher_ = NewSearcher(" " + project_ + " ", global_, archive_);
};

TEST_F(HistoryTest, RequestErrors) {
  struct Case {
    SearchRequest request;
    std::string want;
  } cases[] = {
      {{.query = "   "}, "query is required"},
      {{.query = "?!"}, "query must contain at least one letter or number"},
      {{.query = "x", .scope = "Project"}, "scope must be \"project\" or \"global\""},
      {{.query = "x", .kinds = {"user_text", " tool_output"}}, "unknown kind \" tool_output\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(searcher_.Search(Context::Background(), c.request).error().Text(), c.want);
  // Nothing to search is no error.
  EXPECT_TRUE(search({.query = "anything"}).empty());
}

TEST_F(HistoryTest, KindsToolFilterAndTheirDocuments) {
  // The numbers in the expected values are positions in this list, from 0 for the system message
  // to 7 for the grep call. Every message contains the search word, so what is missing from a
  // result was left out because of its kind, its tool or its role.
  writeSession(project_ + "/s.jsonl",
               {msg("system", "zeta system"), msg("user", "zeta user"),
                call("bash", "{\"cmd\":\"zeta\"}", "zeta said"), msg("tool", "zeta output", "bash"),
                msg("tool", "Error: zeta failed", "bash"), msg("tool", "zeta PERMISSION DENIED here", "grep"),
                msg("tool", "BLOCKED: zeta", "grep"), call("grep", "{\"pattern\":\"zeta\"}")});
  struct Case {
    SearchRequest request;
    std::vector<std::string> want;  // kind:index, sorted
  } cases[] = {
      {{.query = "zeta"},
       {"assistant_text:2", "tool_error:4", "tool_error:5", "tool_error:6", "tool_input:2", "tool_input:7",
        "user_text:1"}},
      {{.query = "zeta", .kinds = {"tool_output"}},
       {"tool_output:3", "tool_output:4", "tool_output:5", "tool_output:6"}},
      {{.query = "zeta", .tool_name = " bash "},
       {"assistant_text:2", "tool_error:4", "tool_input:2", "user_text:1"}},
      {{.query = "zeta", .kinds = {"tool_input", "tool_error"}, .tool_name = "grep"},
       {"tool_error:5", "tool_error:6", "tool_input:7"}},
  };
  for (const auto& c : cases) {
    auto got = kindsOf(search(c.request));
    // The order by score is not the subject here, so both sides are compared in alphabetical
    // order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.request.tool_name;
  }
  auto hits = search({.query = "zeta", .kinds = {"tool_input"}, .tool_name = "bash"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].tool_name, "bash");
  EXPECT_EQ(hits[0].session_id, "s");
  EXPECT_EQ(hits[0].source, "project");
  // A call is searched and shown as its tool name followed by the raw arguments, so the name
  // itself can match a query.
  EXPECT_EQ(hits[0].snippet, "bash {\"cmd\":\"zeta\"}");
  // Position 1 is right after the opening brace: score has to be the first key of a hit written as
  // JSON.
  EXPECT_EQ(MustMarshal(Json(hits[0])).find("\"score\":"), 1u);
}

TEST_F(HistoryTest, ComposePrefixesAreNotIndexed) {
  writeSession(
      project_ + "/s.jsonl",
      {msg("user", "<memory-update>\nomega\n</memory-update>\n"),
       msg("user",
           "  <hook-context source=\"x\">omega</hook-context>\n<active-goal>g</active-goal>\nomega asked"),
       msg("user", "[Plan mode: read only] omega planned")});
  // The first message is nothing but a memory block, so no text is left to match. The second loses
  // its leading blanks and two blocks in a row, the third its bracketed mode note, and the
  // snippets start at what the user wrote.
  auto hits = search({.query = "omega", .kinds = {"user_text"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].snippet, "omega asked");
  EXPECT_EQ(hits[1].snippet, "omega planned");
  // The closing tag is followed by a blank here, where the blocks above have a newline, and the
  // text has to come back unchanged.
  EXPECT_EQ(detail::stripComposePrefixes("<memory-update>a</memory-update> b"),
            "<memory-update>a</memory-update> b");
}

// Terms written through escapes, in capitals, with a letter that folds to ASCII or
// only inside longer words rank exactly as in the plain form the store writes, and a
// transcript that does not decode leaves the others' ranking as it was.
TEST_F(HistoryTest, RankingDoesNotDependOnHowTheFileSpellsIt) {
  const std::string odd =
      R"({"role":"user","content":"\u0046laky test in the scheduler"})"
      "\n"
      R"({"role":"assistant","content":"FLAKY again, flakyness is not a token"})"
      "\n"
      R"({"role":"user","content":"\u212aey rotation, KEY and key"})"
      "\n"
      R"({"role":"assistant","content":"nothing here but filler words"})"
      "\n"
      "{\"role\":\"user\",\"content\":\"caf\xC3\xA9 flaky \xE5\xAD\x97\"}\n"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"bash","arguments":"{\"key\":1}"}]})"
      "\n"
      R"({"role":"tool","content":"ok","tool_call_id":"c1","name":"bash"})"
      "\n";
  WriteFileOrDie(project_ + "/odd.jsonl", odd);
  // The first line is complete and holds both query words, but the second breaks off. No hit and
  // no word count may come from this file, since the searcher compared against has no such file.
  WriteFileOrDie(project_ + "/broken.jsonl", R"({"role":"user","content":"flaky key"})"
                                             "\n{\"role\":");
  TempDir plain;
  auto decoded = agent::decodeSessionMessages(odd);
  ASSERT_TRUE(decoded);
  // Decoding and encoding again writes the same messages in the store's own spelling, under the
  // same file name in a folder of its own.
  WriteFileOrDie(plain.Join("odd.jsonl"), *agent::encodeSessionMessages(*decoded));
  Searcher other = NewSearcher(plain.path(), "", "");
  for (std::string query : {"flaky key", "scheduler", "KEY", "filler"}) {
    auto got = search({.query = query, .limit = 20});
    auto want = other.Search(Context::Background(), {.query = query, .limit = 20});
    ASSERT_TRUE(want);
    ASSERT_EQ(got.size(), want->size()) << query;
    for (size_t i = 0; i < got.size(); ++i) {
      // Scores are compared for exact equality, not within a tolerance, so both spellings must
      // lead to the same counts and the same arithmetic.
      EXPECT_EQ(got[i].score, (*want)[i].score) << query;
      EXPECT_EQ(got[i].message_index, (*want)[i].message_index) << query;
      EXPECT_EQ(got[i].kind, (*want)[i].kind) << query;
      EXPECT_EQ(got[i].snippet, (*want)[i].snippet) << query;
    }
  }
  auto kinds = kindsOf(search({.query = "key", .limit = 20}));
  // The loop above would also pass if both searchers missed the message with the Kelvin sign, so
  // its presence is checked separately.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "user_text:2"), kinds.end());
}

// A transcript that needs repair (a call left without a result, a call or a result
// without a name, arguments cut short, results in another order) ranks exactly as
// the same session stored after the loader repaired it, and so does one whose calls
// are answered in order with other messages between them.
TEST_F(HistoryTest, RepairedSessionsRankAsStoredRepaired) {
  // Sets the id on the side that has one: the result's reference for a tool message, the first
  // call's own id for a reply with calls.
  auto with_id = [](provider::Message m, std::string id) {
    if (m.role == "tool") m.tool_call_id = id;
    if (!m.tool_calls.empty()) m.tool_calls[0].id = id;
    return m;
  };
  // A reply with two calls, "c1" from call() and "c2" added here, so that results can arrive in
  // either order.
  auto two_calls = [&] {
    provider::Message m = call("bash", R"({"cmd":"mu first"})", "mu twice");
    m.tool_calls.push_back({"c2", "grep", R"({"pattern":"mu"})", "", 0, 0});
    return m;
  };
  struct Case {
    std::string name;
    std::vector<provider::Message> messages;
  } cases[] = {
      {"unanswered", {msg("user", "mu start"), call("bash", R"({"cmd":"mu"})"), msg("user", "mu again")}},
      {"unnamed_call", {call("", R"({"cmd":"mu"})", "mu"), msg("tool", "mu found", "grep")}},
      {"unnamed_unanswered", {call("", R"({"cmd":"mu"})"), msg("user", "mu")}},
      {"unnamed_result", {call("bash", R"({"cmd":"mu"})"), msg("tool", "mu output")}},
      {"cut_arguments", {call("bash", R"({"cmd":"mu)"), msg("tool", "mu cut", "bash")}},
      {"out_of_order",
       {two_calls(), with_id(msg("tool", "mu grep", "grep"), "c2"), msg("tool", "mu bash", "bash")}},
      {"extra_result",
       {msg("tool", "mu stray", "bash"), msg("user", "mu"), call("bash", R"({"cmd":"mu"})"),
        msg("tool", "mu one", "bash"), msg("tool", "Error: mu two", "bash")}},
      {"well_formed",
       {msg("user", "mu"), call("bash", R"({"cmd":"mu"})", "mu calls"), msg("tool", "mu ok", "bash"),
        msg("assistant", "mu between"), msg("user", "mu more"), two_calls(),
        with_id(msg("tool", "mu b", "bash"), "c1"), with_id(msg("tool", "mu g", "grep"), "c2"),
        msg("system", "mu end")}},
  };
  TempDir repaired;
  for (const auto& c : cases) {
    // Both folders use the case name as file name, which makes the session ids comparable. One
    // file gets the messages as listed, the other the same list after NormalizeSessionMessages.
    WriteFileOrDie(project_ + "/" + c.name + ".jsonl", *agent::encodeSessionMessages(c.messages));
    WriteFileOrDie(repaired.Join(c.name + ".jsonl"),
                   *agent::encodeSessionMessages(provider::NormalizeSessionMessages(c.messages)));
  }
  Searcher other = NewSearcher(repaired.path(), "", "");
  const std::vector<std::string> all = {"user_text", "assistant_text", "tool_input", "tool_error",
                                        "tool_output"};
  // The words "interrupted" and "unnamed_tool_call" occur in none of the messages above, so hits
  // for them can come only from text the repair puts in. The searcher over the unrepaired files
  // has to find them too.
  const SearchRequest requests[] = {
      {.query = "mu", .kinds = all, .limit = 20},
      {.query = "interrupted", .kinds = all, .limit = 20},
      {.query = "unnamed_tool_call", .kinds = all, .limit = 20},
      {.query = "mu", .kinds = all, .tool_name = "grep", .limit = 20},
      {.query = "bash cmd", .kinds = {"tool_input", "tool_output"}, .limit = 20},
  };
  for (const auto& r : requests) {
    auto got = search(r);
    auto want = other.Search(Context::Background(), r);
    ASSERT_TRUE(want);
    // Without this check two empty results would count as agreement.
    ASSERT_FALSE(want->empty()) << r.query;
    ASSERT_EQ(got.size(), want->size()) << r.query << " " << r.tool_name;
    for (size_t i = 0; i < got.size(); ++i) {
      const Hit &g = got[i], &w = (*want)[i];
      EXPECT_EQ(g.score, w.score) << r.query << " " << i;
      EXPECT_EQ(g.session_id, w.session_id) << r.query << " " << i;
      // Indexes must be those of the repaired session, where added or moved messages can shift the
      // ones after them.
      EXPECT_EQ(g.message_index, w.message_index) << r.query << " " << i;
      EXPECT_EQ(g.kind, w.kind) << r.query << " " << i;
      EXPECT_EQ(g.tool_name, w.tool_name) << r.query << " " << i;
      EXPECT_EQ(g.snippet, w.snippet) << r.query << " " << i;
    }
  }
}

TEST_F(HistoryTest, LimitsCutAndOrder) {
  std::vector<provider::Message> many;
  for (int i = 0; i < 30; ++i) many.push_back(msg("user", "kappa"));
  writeSession(project_ + "/many.jsonl", many);
  // Zero and negative limits both fall back to 8, and anything above 20 is held at 20. The 30
  // equal messages are enough to make both bounds visible.
  EXPECT_EQ(search({.query = "kappa", .limit = 0}).size(), 8u);
  EXPECT_EQ(search({.query = "kappa", .limit = -5}).size(), 8u);
  EXPECT_EQ(search({.query = "kappa", .limit = 50}).size(), 20u);
  auto hits = search({.query = "kappa", .limit = 3});
  // Equal texts score the same, so the order falls to the message index, lowest first.
  EXPECT_EQ(kindsOf(hits), (std::vector<std::string>{"user_text:0", "user_text:1", "user_text:2"}));

  // A weak hit below 0.15 of the best is dropped although the limit has room.
  TempDir other;
  // Both messages contain "word", but the second has it once among 200 fillers and lacks "rare"
  // altogether, which puts its score far below that of the first.
  writeSession(other.Join("s.jsonl"), {msg("user", "rare rare rare rare word"),
                                       msg("user", std::string("word ") + strings::Repeat("filler ", 200))});
  Searcher s = NewSearcher(other.path(), "", "");
  auto cut = s.Search(Context::Background(), {.query = "rare word"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1u);
}

TEST_F(HistoryTest, VisibilityScopesAndSubagents) {
  // Two sessions are hidden: "gone" by its cleanup mark, and "sa_child" because its metadata names
  // "gone" as parent. "sa_orphan" has no metadata and stays visible as a project session.
  writeSession(project_ + "/live.jsonl", {msg("user", "sigma live")});
  writeSession(project_ + "/gone.jsonl", {msg("user", "sigma gone")});
  ASSERT_FALSE(agent::MarkCleanupPending(project_ + "/gone.jsonl", "clear"));
  writeSession(project_ + "/subagents/sa_orphan.jsonl", {msg("user", "sigma orphan")});
  writeSession(project_ + "/subagents/sa_child.jsonl", {msg("user", "sigma child")});
  WriteFileOrDie(project_ + "/subagents/sa_child.meta.json", R"({"parentSession":"gone"})");
  writeSession(global_ + "/g.jsonl", {msg("user", "sigma global")});
  writeSession(archive_ + "/a.jsonl", {msg("user", "sigma archive")});

  auto ids = [](const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.source + ":" + h.session_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The default scope covers the project with its subagents; global scope adds the global and
  // archive folders to it and does not replace it.
  EXPECT_EQ(ids(search({.query = "sigma"})), (std::vector<std::string>{"project:live", "project:sa_orphan"}));
  EXPECT_EQ(ids(search({.query = "sigma", .scope = "global"})),
            (std::vector<std::string>{"archive:a", "global:g", "project:live", "project:sa_orphan"}));

  // The same directory as session and global directory is labelled project.
  Searcher same = NewSearcher(project_, project_, "");
  EXPECT_EQ(ids(*same.Search(Context::Background(), {.query = "live", .scope = "global"})),
            (std::vector<std::string>{"project:live"}));

  // Reading around a message has no scope, so files in all three roots are accepted. Hidden
  // sessions are refused by path as well as in search, and a path that starts inside the project
  // but climbs out with ".." counts as outside.
  struct Case {
    std::string path;
    std::string want_error;  // "" for success
  } cases[] = {
      {project_ + "/gone.jsonl", "session_path is pending cleanup"},
      {project_ + "/subagents/sa_child.jsonl", "session_path is pending cleanup"},
      {project_ + "/subagents/sa_orphan.jsonl", ""},
      {global_ + "/g.jsonl", ""},
      {archive_ + "/a.jsonl", ""},
      {project_ + "/../outside.jsonl", "session_path is outside the configured history roots"},
      {"  ", "session_path is required"},
  };
  for (const auto& c : cases) {
    auto around = searcher_.Around(Context::Background(), {c.path, 0, 0, 0});
    // The error is asked for only when the call failed; an empty string stands for success.
    EXPECT_EQ(around ? "" : around.error().Text(), c.want_error) << c.path;
  }
  EXPECT_EQ(searcher_.Around(Context::Background(), {project_ + "/live.jsonl", -1, 0, 0}).error().Text(),
            "message_index must be non-negative");
}

TEST_F(HistoryTest, AroundWindowAndRendering) {
  std::string path = project_ + "/s.jsonl";
  writeSession(path, {msg("system", "sys"), msg("user", "<memory-update>\nm\n</memory-update>\nquestion"),
                      call("bash", "{\"cmd\":\"ls\"}"), msg("tool", "a.txt", "bash"),
                      msg("assistant", "done"), msg("user", "thanks")});
  // Five messages before index 1 are cut to the one that exists, and an after of 0 stands for the
  // default of 3. The window is therefore messages 0 to 4, and "thanks" at 5 is left out.
  auto around = searcher_.Around(Context::Background(), {path, 1, 5, 0});
  ASSERT_TRUE(around) << around.error().Text();
  ASSERT_EQ(around->size(), 5u);  // after 0 means 3: messages 0 to 4
  // System messages appear here, although search does not return them.
  EXPECT_EQ((*around)[0].text, "[0 system]\nsys");
  // The memory block is removed from the user's text just as it is for search.
  EXPECT_EQ((*around)[1].text, "[1 user]\nquestion");
  EXPECT_EQ((*around)[2].text, "[2 assistant]\n[tool call: bash]\n{\"cmd\":\"ls\"}");
  EXPECT_EQ((*around)[3].text, "[3 tool bash result]\na.txt");
  EXPECT_EQ((*around)[4].index, 4);
  // With six messages the last index is 5, so an index equal to the length is already outside.
  auto past = searcher_.Around(Context::Background(), {path, 6, 0, 0});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "message_index 6 is outside session length 6");
  // The blanks are trimmed before measuring: five letters against a limit of 4 give four letters
  // and the dots.
  EXPECT_EQ(detail::truncate("  " + std::string(5, 'x') + "  ", 4), "xxxx...");
}

TEST_F(HistoryTest, LinksNeverReadOutsideTheRoots) {
  TempDir outside;
  writeSession(outside.Join("secret.jsonl"), {msg("user", "tau secret")});
  // Both links lie inside the project root and lead out of it, one as a session file and the other
  // as a folder holding one, so checking the written path alone would not stop them.
  ASSERT_EQ(symlink(outside.Join("secret.jsonl").c_str(), (project_ + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (project_ + "/linked_dir").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A search
  // that opened it would hang instead of failing.
  ASSERT_EQ(mkfifo((project_ + "/fifo.jsonl").c_str(), 0600), 0);
  // A regular file with a valid message line, which is passed over because its name does not end
  // in .jsonl.
  WriteFileOrDie(project_ + "/notes.txt", "{\"role\":\"user\",\"content\":\"tau\"}\n");

  EXPECT_TRUE(search({.query = "tau"}).empty());
  for (std::string path : {project_ + "/link.jsonl", project_ + "/linked_dir/secret.jsonl",
                           project_ + "/fifo.jsonl", project_ + "/notes.txt"}) {
    auto around = searcher_.Around(Context::Background(), {path, 0, 0, 0});
    ASSERT_FALSE(around) << path;
    // The refusal is what a caller gets to read, so it must not quote the contents of the linked
    // file either.
    EXPECT_EQ(around.error().Text().find("tau secret"), std::string::npos);
  }
}

TEST_F(HistoryTest, CancelledContext) {
  writeSession(project_ + "/s.jsonl", {msg("user", "x")});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The session exists and matches, so without the cancelled context both calls would succeed; the
  // error must be the cancellation itself and not an empty result.
  EXPECT_TRUE(searcher_.Search(ctx, {.query = "x"}).error().Is(kErrCanceled));
  EXPECT_TRUE(searcher_.Around(ctx, {project_ + "/s.jsonl", 0, 0, 0}).error().Is(kErrCanceled));
}

TEST_F(HistoryTest, Tool) {
  writeSession(project_ + "/s.jsonl",
               {msg("user", "lambda <tag> question"), msg("assistant", "lambda answer")});
  tool::ToolPtr t = NewTool(searcher_);
  EXPECT_EQ(t->Name(), "history");
  EXPECT_TRUE(t->ReadOnly());
  Json schema = ParseJson(t->Schema()).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  // The keys are compared in sequence, so the schema has to list its properties in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"operation", "query", "scope", "kind", "tool_name", "limit",
                                            "session_path", "message_index", "before", "after"}));
  // Only the operation is required by the schema; what else an operation needs is checked when it
  // runs, as the cases below show.
  EXPECT_EQ(schema["required"], Json::array({"operation"}));

  struct Case {
    std::string args;
    std::string want;  // the answer, or "error: " and the error's text
  } cases[] = {
      {"{", "error: invalid arguments: "},
      {R"({"operation":"  "})", "error: operation is required"},
      {R"({"operation":"Search"})", "error: unknown operation \"Search\""},
      {R"({"operation":"around","session_path":"x"})",
       "error: message_index is required for operation=around"},
      {R"({"operation":"search","query":"  "})", "error: query is required"},
      {R"({"operation":"search","kind":"user_text","query":"x"})", "error: invalid arguments: "},
      {R"({"operation":"search","query":"nothing <here>"})",
       "No saved session history matched \"nothing \\u003chere\\u003e\".\n\n"
       "0 results does not prove the event never happened. Try:\n"
       "1. Retry with fewer, rarer terms such as a function name, command, error phrase, ticket id, or "
       "decision "
       "keyword.\n"
       "2. Widen scope from project to global when cross-project or compacted-history context may matter.\n"
       "3. If you need tool output, include kind=[\"tool_output\"] or filter by tool_name for tool "
       "input/error/output searches."},
  };
  for (const auto& c : cases) {
    auto r = t->Execute(Context::Background(), c.args);
    std::string got = r.err ? "error: " + r.err.Text() : r.text;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(strings::HasPrefix(got, c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.args;
    }
  }

  auto found = t->Execute(Context::Background(), R"({"operation":"search","query":"question"})");
  ASSERT_FALSE(found.err) << found.err.Text();
  // The same search is run directly to get the score, so the expected text does not depend on the
  // ranking formula.
  auto hits = search({.query = "question"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(found.text,
            Sprintf("History search results for \"question\":\n\n"
                    "1. score=%.3f source=project session_id=s message_index=0 kind=user_text role=user\n"
                    "   session_path: %s\n"
                    "   snippet: lambda <tag> question\n\n"
                    "Use operation=\"around\" with a session_path and message_index to read nearby "
                    "messages.",
                    hits[0].score, project_ + "/s.jsonl"));
  // The path goes through the JSON writer to be quoted properly. Before and after are left out,
  // and the window then runs from message 0 to the end of this short session.
  auto around = t->Execute(Context::Background(),
                           Sprintf(R"({"operation":"around","session_path":%s,"message_index":0})",
                                   MustMarshal(Json(project_ + "/s.jsonl"))));
  ASSERT_FALSE(around.err) << around.err.Text();
  EXPECT_EQ(around.text, "History around " + project_ +
                             "/s.jsonl message_index=0:\n\n[0 user]\nlambda <tag> "
                             "question\n\n[1 assistant]\nlambda answer");
}

// A session path that names no regular file (a FIFO, a folder) is refused without
// waiting on it: the model and the log read the English, a person the interface's
// language.
TEST_F(HistoryTest, ASessionThatIsNoRegularFileIsRefusedInTheInterfacesLanguage) {
  // Both names end in .jsonl and lie inside the project, so what the path names is the one reason
  // left to refuse it.
  ASSERT_EQ(mkfifo((project_ + "/fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((project_ + "/folder.jsonl").c_str(), 0755), 0);
  struct Case {
    const i18n::Messages* language;
    std::string before, after;
  };
  // English has to stay first: the loop takes cases[0] as the wording that Text() gives under
  // every language. The path stands between two parts because the words around it differ per
  // language.
  const Case cases[] = {
      {&i18n::English(), "session_path ", " is not a regular file"},
      {&i18n::SimplifiedChinese(), "会话文件 ", " 不是普通文件"},
      {&i18n::TraditionalChinese(), "工作階段檔案 ", " 不是一般檔案"},
  };
  for (const Case& c : cases) {
    // The language is set for one round of the loop and ends with it, so the next case does not
    // inherit it.
    i18n::testing::ScopedInterface in(*c.language);
    for (const std::string& path : {project_ + "/fifo.jsonl", project_ + "/folder.jsonl"}) {
      auto around = searcher_.Around(Context::Background(), {path, 0, 0, 0});
      ASSERT_FALSE(around) << path;
      EXPECT_EQ(around.error().Text(), cases[0].before + path + cases[0].after);
      // The same error object is put into words again in the current language, while its own text
      // above stays English.
      EXPECT_EQ(i18n::SayAgain(around.error()), c.before + path + c.after);
    }
  }
}

}  // namespace
}  // namespace kestrune::history
