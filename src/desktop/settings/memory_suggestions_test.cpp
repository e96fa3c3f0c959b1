// Memory and skill suggestions: the text rules as tables, the candidates over real
// session files, the SKILL.md frontmatter read back by the real skill store, and
// accepting through a real controller built against a model service on loopback.
#include "desktop/settings/memory_suggestions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/language.h"
#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "boot/test_util.h"
#include "config/paths.h"
#include "config/roots.h"
#include "control/controller.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_pages_owners_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/settings/memory_panel.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "memory/docs.h"
#include "skill/skill.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// Builds an in-memory session. An assistant reply holding the lead word "always" follows each user
// text, so a suggestion drawn from the wrong role would show up as an extra entry in the tests
// that compare whole lists.
SuggestionSession Said(std::string id, const std::vector<std::string>& user_texts) {
  SuggestionSession s;
  // The path is built before the next line moves id away; swapped, it would be built from a
  // moved-from string.
  s.path = "/sessions/" + id + ".jsonl";
  s.id = std::move(id);
  for (const auto& t : user_texts) {
    provider::Message m;
    m.role = "user";
    m.content = t;
    s.messages.push_back(m);
    provider::Message a;
    a.role = "assistant";
    a.content = "always answering";  // never examined: not the user's
    s.messages.push_back(a);
  }
  return s;
}

// Reduces suggestions to their names in list order, so one comparison checks which candidates were
// kept, how they were named and how they were ordered.
std::vector<std::string> Names(const std::vector<MemorySuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.name);
  return out;
}

// Pins the slug, truncation and naming rules by input and expected output, including blanks at the
// ends, non-ASCII text and length limits.
TEST(MemorySuggestionText, SlugsAndTruncation) {
  // A run of characters other than ASCII letters and digits becomes one dash, and dashes at the
  // ends go. Slugs stop at 56 characters: 55 x's plus " tail" would be cut just after the dash,
  // which is then trimmed, leaving 55. "İ" lowers to a plain "i" instead of counting as a
  // separator.
  struct Slug {
    std::string text, want;
  } slugs[] = {{"  Hello World  ", "hello-world"},
               {"a_b.c-d", "a-b-c-d"},
               {"--a  --  b--", "a-b"},
               {"记住使用中文", ""},
               {"use 中文 please", "use-please"},
               {"İstanbul", "istanbul"},
               {std::string(60, 'x'), std::string(56, 'x')},
               {std::string(55, 'x') + " tail", std::string(55, 'x')},
               {"", ""}};
  for (const auto& c : slugs) EXPECT_EQ(AsciiSlug(c.text), c.want) << c.text;
  // The limit counts code points after trimming. A longer text keeps limit minus one of them and
  // gains three dots, so "eleven chars" at 10 becomes the nine characters "eleven ch" plus "...",
  // which is longer than the limit itself. A limit of zero or below gives an empty string.
  struct Cut {
    std::string text;
    int limit;
    std::string want;
  } cuts[] = {{"  short  ", 10, "short"}, {"exactly10!", 10, "exactly10!"}, {"eleven chars", 10, "eleven ch..."},
              {"记住这个很长的句子", 5, "记住这个..."}, {"anything", 0, ""}, {"anything", -1, ""}};
  for (const auto& c : cuts) EXPECT_EQ(TruncateRunes(c.text, c.limit), c.want) << c.text;
  // The name is tried first, then the text, then the fallback. Chinese text has an empty slug, so
  // the numbered fallback is used, and "candidate" remains when all three are empty.
  EXPECT_EQ(SuggestionName("", "记住中文", "memory-candidate-3"), "memory-candidate-3");
  EXPECT_EQ(SuggestionName("", "", ""), "candidate");
  EXPECT_EQ(SuggestionName("Given Name", "text", "f"), "given-name");
}

// Covers the path from a raw message to a statement with its reason, then the type guessed from a
// statement.
TEST(MemorySuggestionText, StatementsLeadsAndTypes) {
  // A line must have 8 to 420 code points, counted before anything is cut: 413 x's plus " always"
  // make 420 and pass, although the statement left is six characters long. The lead word is found
  // in any letter case, and text before it is dropped. It is itself removed only when written in
  // lower case with a separator directly after it, so "remember -" keeps its lead while
  // "remember-" loses it.
  struct Case {
    std::string text, statement, reason;
  } cases[] = {
      {"记住这个规则", "", ""},                                   // 6 code points
      {"always x", "always x", "persistent working rule"},      // 8 code points
      {"以后不要提交到主分支", "以后不要提交到主分支", "future-facing preference"},
      {"请以后不要这样", "", ""},                                // 7 code points
      {"Remember: use tabs everywhere", "Remember: use tabs everywhere", "explicit remember request"},
      {"remember: use tabs everywhere", "use tabs everywhere", "explicit remember request"},
      {"please remember- keep it short", "keep it short", "explicit remember request"},
      {"please remember - keep it short", "remember - keep it short", "explicit remember request"},
      {"so REMEMBER：short answers", "REMEMBER：short answers", "explicit remember request"},
      {"记住：回答要简短一些", "回答要简短一些", "explicit remember request"},
      {"we prefer\n\n small   commits", "prefer small commits", "user preference"},
      {"nothing to keep in this line", "", ""},
      {"İİ note: by default use spaces", "by default use spaces", "default behavior preference"},
      {std::string(413, 'x') + " always", std::string("always"), "persistent working rule"},  // 420
      {std::string(414, 'x') + " always", "", ""},                                          // 421
  };
  for (const Case& c : cases) {
    // Statement and reason are empty together, so a caller can test either one to learn that
    // nothing was found.
    auto [statement, reason] = ExtractMemoryStatement(c.text);
    EXPECT_EQ(statement, c.statement) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  // The cut lands on a character boundary although "İ" changes length when
  // lower-cased in full.
  EXPECT_EQ(TrimMemoryLead("İİİ Always: on", "always"), "Always: on");
  // With the lead in lower case the word and its colon go too, leaving just the text after them.
  EXPECT_EQ(TrimMemoryLead("İİİ always: on", "always"), "on");

  // The GitHub row also contains "repo" and still comes out as a reference, and its capital
  // letters show that matching ignores case. The tea row has none of the signs of the other types
  // and falls to "user".
  struct Type {
    std::string statement, want;
  } types[] = {{"see https://example.com/x", "reference"},
               {"code lives at GitHub.com/org/repo", "reference"},
               {"never push on fridays", "feedback"},
               {"不要改动公共接口", "feedback"},
               {"prefer small commits", "project"},
               {"use the repo's formatter", "project"},
               {"I like green tea", "user"}};
  for (const auto& t : types) EXPECT_EQ(InferMemoryType(t.statement), t.want) << t.statement;
}

// Compares the generated texts in full, because an accepted suggestion carries this text into a
// file and a changed line break or blank line would change what is saved.
TEST(MemorySuggestionText, TheBodiesAreTheFixedTemplates) {
  // The statement arrives with blanks around it and is trimmed both at the top and in the evidence
  // line.
  EXPECT_EQ(MemoryCandidateBody("  always run the linter first ", "persistent working rule", "s1"),
            "always run the linter first\n\n**Why:** Suggested from recent local history (persistent working rule).\n"
            "**How to apply:** Treat this as durable guidance only after the user confirms it still applies.\n"
            "\nEvidence: [s1] always run the linter first");
  // An empty reason drops the parentheses and an empty session id drops the whole evidence part,
  // so no empty brackets are left behind.
  EXPECT_EQ(MemoryCandidateBody("x y", "", ""),
            "x y\n\n**Why:** Suggested from recent local history.\n"
            "**How to apply:** Treat this as durable guidance only after the user confirms it still applies.\n");

  // One session matches by an English keyword and the other by a Chinese one; both count towards
  // the same workflow, which reaches the required two sessions.
  auto skills = SuggestSkills("", {}, {Said("s1", {"the frontend button is off"}), Said("s2", {"布局 again"})});
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].id, "skill-desktop-ui-iteration");
  EXPECT_EQ(skills[0].scope, "global");
  EXPECT_EQ(skills[0].evidence, (std::vector<std::string>{"s1: the frontend button is off", "s2: 布局 again"}));
  // The heading is made from the skill's name with each word capitalised, hence "Ui" and not "UI".
  // The evidence lines are the same strings as in the evidence field.
  EXPECT_EQ(skills[0].body,
            "# Desktop Ui Iteration\n\n"
            "Use this skill when the user asks for this repeated Kestrune workflow.\n\n"
            "## Evidence\n\n- s1: the frontend button is off\n- s2: 布局 again\n\n"
            "## Workflow\n\n"
            "1. Map the screenshot target to the exact component, selector, and state in source.\n"
            "2. Patch the smallest component and CSS surface using existing settings/page recipes.\n"
            "3. Check responsive behavior and text overflow for the changed controls.\n"
            "4. Verify with the running local UI instead of relying only on code inspection.\n"
            "\n## Stop Condition\n\n"
            "Finish only after the requested change is implemented, verified, and any requested PR or UI update is "
            "delivered.\n");
}

// Runs candidates against both kinds of existing knowledge, instruction documents and saved
// memories, and checks naming and the cap on the list.
TEST(MemorySuggestionCandidates, DuplicatesCoverageAndNames) {
  memory::Set set;
  set.docs.push_back({"/w/AGENTS.md", "project", "# Rules\nAlways run the tests before a commit."});
  // The two blanks and the capital are deliberate input: this body still has to be found in "never
  // forget to use tabs. in go", so both sides are compared with blanks collapsed and case ignored.
  set.docs.push_back({"/w/AGENTS.local.md", "local", "Use  tabs."});
  fileutil::testing::TempDir dir;
  // The store lies in a temporary directory, so the memory saved next is the only one there and
  // the machine's own memories cannot affect the result.
  set.store = memory::StoreFor(dir.Join("user"), dir.Join("work"));
  // Its description, not its name or body, is what covers "indent with tabs" below; the two differ
  // in letter case.
  ASSERT_FALSE(set.store.Save({.name = "tabs", .description = "Indent with tabs", .type = "user", .body = "x"}).err);
  std::vector<SuggestionSession> sessions = {
      Said("s1", {"remember: keep answers short", "always run the tests", "记住用中文回答问题"}),
      Said("s2", {"Remember:   keep answers   short", "remember: indent with tabs", "never forget to use tabs. in go",
                  "记住：每次都写测试"}),
  };
  auto got = SuggestMemories(&set, sessions);
  // "keep answers short" once (the second is the same key on one line); "always run
  // the tests" is inside an instruction document and "indent with tabs" inside a
  // saved memory; "never forget to use tabs. in go" contains a document; the Chinese
  // ones get numbered names.
  EXPECT_EQ(Names(got), (std::vector<std::string>{"keep-answers-short", "memory-candidate-2", "remember-keep-answers-short",
                                                  "memory-candidate-4"}));
  ASSERT_EQ(got.size(), 4u);
  // The id is the name with a "memory-" prefix.
  EXPECT_EQ(got[0].id, "memory-keep-answers-short");
  EXPECT_EQ(got[0].title, "keep answers short");
  EXPECT_EQ(got[0].type, "user");
  // Evidence names the session and quotes the statement after its lead was cut, not the message as
  // typed.
  EXPECT_EQ(got[0].evidence, (std::vector<std::string>{"s1: keep answers short"}));
  EXPECT_EQ(got[1].title, "记住用中文回答问题");  // no separator: the lead stays
  // The capital keeps the lead in place, so this text differs from the first statement and stays
  // as a candidate of its own, with its runs of blanks collapsed.
  EXPECT_EQ(got[2].description, "Remember: keep answers short");
  EXPECT_EQ(got[3].description, "每次都写测试");
  // Without a memory set nothing is suggested even though the sessions hold candidates; with a set
  // but no sessions the list is empty too.
  EXPECT_TRUE(SuggestMemories(nullptr, sessions).empty());
  EXPECT_TRUE(SuggestMemories(&set, {}).empty());

  // At most six.
  std::vector<std::string> many;
  // Nine different statements, none covered by the documents or the saved memory, so the cap alone
  // brings the result down to six.
  for (int i = 0; i < 9; ++i) many.push_back("always rule number " + std::to_string(i));
  EXPECT_EQ(SuggestMemories(&set, {Said("s", many)}).size(), 6u);
}

// A stored user message carries the blocks the program put before the person's words
// for the model (the answer's and the reasoning's language); their "preference" and
// "always" are the program's, so only what the person wrote is suggested, in either
// language of the blocks.
TEST(MemorySuggestionCandidates, TheProgramsLanguageBlocksAreNotThePersonsWords) {
  // The set has no documents and an empty store, so an empty result below cannot come from
  // something already covering the text.
  memory::Set set;
  fileutil::testing::TempDir dir;
  set.store = memory::StoreFor(dir.Join("user"), dir.Join("work"));
  for (const char* language : {"zh", "en"}) {
    // Both wrappers are tried around a request that states no rule; whatever lead word turned up
    // here would have to come from the added block.
    for (const std::string& wrapped : {agent::WithResponseLanguage("list the files", language),
                                       agent::WithReasoningLanguageForSource("list the files", language, "list the files")})
      EXPECT_TRUE(SuggestMemories(&set, {Said("s1", {wrapped})}).empty()) << language << ": " << wrapped;
    // The counterpart: the person's own rule inside a wrapped message must still be found, and
    // neither title nor evidence may carry part of the block.
    const std::string mine = agent::WithResponseLanguage("remember: keep answers short", language);
    auto got = SuggestMemories(&set, {Said("s2", {mine})});
    ASSERT_EQ(got.size(), 1u) << language;
    EXPECT_EQ(got[0].title, "keep answers short") << language;
    EXPECT_EQ(got[0].evidence, (std::vector<std::string>{"s2: keep answers short"})) << language;
  }
}

// Checks when a workflow is proposed at all: enough separate sessions, limited evidence, and no
// installed skill of that name.
TEST(MemorySuggestionCandidates, WorkflowsNeedTwoSessionsAndNoInstalledSkill) {
  std::vector<SuggestionSession> six;
  // Six sessions match but four evidence lines are expected, so the evidence is capped while the
  // proposal stays. Each line quotes the matching message rather than the "hello" that comes
  // first.
  for (int i = 1; i <= 6; ++i) six.push_back(Said("s" + std::to_string(i), {"hello", "update the github checks"}));
  six.push_back(Said("s1", {"github again"}));  // the same session id counts once
  auto skills = SuggestSkills("/w", {}, six);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "tamberwick-pr-followup");
  EXPECT_EQ(skills[0].scope, "project");
  EXPECT_EQ(skills[0].evidence, (std::vector<std::string>{"s1: update the github checks", "s2: update the github checks",
                                                          "s3: update the github checks",
                                                          "s4: update the github checks"}));
  // The heading leaves out the first part of this name, while "desktop-ui-iteration" above keeps
  // all of its words.
  EXPECT_NE(skills[0].body.find("# Pr Followup\n"), std::string::npos);

  skill::Skill installed;
  // The blanks around the installed name show that it is trimmed before the comparison; an exact
  // match would propose the skill a second time.
  installed.name = " tamberwick-pr-followup ";
  EXPECT_TRUE(SuggestSkills("/w", {installed}, six).empty());
  // A single matching session is too few, and the quiet one adds nothing to the count.
  EXPECT_TRUE(SuggestSkills("/w", {}, {Said("only", {"github"}), Said("quiet", {"hello"})}).empty());
}

// Why a skill is suggested reads in the interface's language of the suggestion; what
// goes into the skill file (its name, description and steps) stays as the program
// writes it for the model.
TEST(MemorySuggestionCandidates, ASkillsReasonReadsInTheInterfacesLanguage) {
  const std::vector<SuggestionSession> sessions = {Said("s1", {"the frontend button is off"}),
                                                   Said("s2", {"布局 again"})};
  struct Case {
    const i18n::Messages* messages;
    std::string reason;
  } cases[] = {
      {&i18n::English(),
       "recent history repeatedly involved screenshot-driven desktop UI layout and interaction feedback"},
      {&i18n::SimplifiedChinese(), "最近的会话多次涉及按截图调整桌面界面布局和交互的反馈"},
      {&i18n::TraditionalChinese(), "最近的工作階段多次涉及依截圖調整桌面介面版面和互動的回饋"},
  };
  // Holds the first row's suggestion as the yardstick for the later rows, so the description and
  // body are compared between languages instead of being spelled out here.
  std::optional<SkillSuggestion> english;
  for (const auto& c : cases) {
    // Switches the interface language for one turn of the loop. The suggestions must be computed
    // while it is in force, since the reason is chosen at that moment.
    i18n::testing::ScopedInterface scoped(*c.messages);
    auto skills = SuggestSkills("", {}, sessions);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].reason, c.reason);
    if (!english) {
      english = skills[0];
      continue;
    }
    EXPECT_EQ(skills[0].description, english->description);
    EXPECT_EQ(skills[0].body, english->body);
  }
}

// Recent sessions from real files: the 12 newest that load.
class SuggestionSessionsTest : public boot::testing::BootTest {
 protected:
  // Saves a one-message session through the real session store and then gives it a chosen time of
  // last activity. The fatal assertions leave only this helper, so after a failure the calling
  // test goes on.
  void Session(const std::string& dir, const std::string& name, const std::string& text, int64_t active_ms) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name + ".jsonl";
    auto s = agent::NewSession("sys");
    provider::Message m;
    m.role = "user";
    m.content = text;
    s->Add(m);
    ASSERT_FALSE(agent::Save(*s, path));
    // The time is set by hand after the save; otherwise files written within moments of each other
    // would have no order a test could rely on.
    ASSERT_FALSE(agent::UpdateBranchMetaPreserveUpdated(
        path, [&](agent::BranchMeta& b) { b.updated_at = Time::UnixMilli(active_ms); }));
  }
};

TEST_F(SuggestionSessionsTest, OnlyTheTwelveNewestThatLoadAreRead) {
  const std::string dir = home_.Join("sessions");
  // The newest of all the files, and its text would make a memory. If it loaded, or used up one of
  // the 12 places, both the session list and the suggestions below would change.
  Session(dir, "broken", "always broken", 1767225699000);
  // Listed (it has a user turn before the damage) but does not load.
  std::ofstream(dir + "/broken.jsonl", std::ios::app) << "{\"role\":\"user\",\"content\":\"cut";
  // Each session is a second older than the one before, so n1 is the newest that loads. These
  // eleven leave one place of the 12, which goes to "twelfth".
  for (int i = 1; i <= 11; ++i)
    Session(dir, "n" + std::to_string(i), "nothing to keep here", 1767225690000 - i * 1000);
  Session(dir, "twelfth", "always keep the twelfth", 1767225600000);
  Session(dir, "thirteenth", "always keep the thirteenth", 1767225500000);
  auto sessions = LoadSuggestionSessions(dir, 12);
  ASSERT_EQ(sessions.size(), 12u);
  EXPECT_EQ(sessions.front().id, "n1");
  EXPECT_EQ(sessions.back().id, "twelfth");
  // An empty set covers nothing, so the single name shows which sessions were read: "thirteenth"
  // states a rule as well but lies beyond the limit.
  memory::Set set;
  EXPECT_EQ(Names(SuggestMemories(&set, sessions)), (std::vector<std::string>{"always-keep-the-twelfth"}));
  // A zero limit, a blank directory name and a directory that does not exist each give an empty
  // list rather than a failure.
  EXPECT_TRUE(LoadSuggestionSessions(dir, 0).empty());
  EXPECT_TRUE(LoadSuggestionSessions("  ", 12).empty());
  EXPECT_TRUE(LoadSuggestionSessions(dir + "/missing", 12).empty());
}

// Writes each description into a skill file and reads it back through the real store, so the
// quoting of the frontmatter is judged by the parser that will later read it.
TEST_F(SuggestionSessionsTest, ADescriptionOfAnyCharactersReadsBackFromTheCreatedSkill) {
  skill::Options o;
  o.project_root = work_.path();
  const skill::Store store = skill::New(o);
  // Each row means something else to YAML when written bare: a mapping, a list, a comment, an
  // alias, a quoted string, a boolean, a number or null. Unquoted, such a row could fail to parse
  // or come back changed.
  const std::string descriptions[] = {
      "plain words only",  "has: a colon",        "[starts with a bracket",  "{starts with a brace",
      "# starts like a comment", "& anchor-like",  "* alias-like",            "! tag-like",
      "| literal-like",    "> folded-like",       "% directive-like",        "@ reserved",
      "` backquote",       "ends with a colon:",  "'single quoted'",         "\"double quoted\"",
      "- dash start",      "? question start",    "trailing #comment",       "yes",
      "123",               "null",                "  ",
  };
  int n = 0;
  for (const std::string& d : descriptions) {
    // A fresh name per row, because all the skills go into the same project store.
    const std::string name = "suggested-" + std::to_string(++n);
    // The blank row is replaced by "~", another YAML spelling of null, which must come back as
    // that one character.
    const std::string description = d == "  " ? "~" : d;
    auto made = store.CreateWithContent(name, "project", RenderSkillSuggestionFile(name, description, "Body."));
    ASSERT_TRUE(made) << d << ": " << made.error().Text();
    auto read = store.Read(name);
    ASSERT_TRUE(read.has_value()) << d;
    EXPECT_EQ(read->description, description) << d;
    EXPECT_EQ(read->name, name);
  }
}

// Accepting through a tab's real controller.
class SuggestionAcceptTest : public testing::RealTabTestOver<testing::SessionPagesOwners> {
 protected:
  // Replaces the fixture's app with one whose parts are given here and writes the user
  // configuration, before any tab is added or built.
  SuggestionAcceptTest() {
    app_ = std::make_unique<testing::SessionPagesOwners>(testing::SessionPagesOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
  }
  // Adds a tab whose scope follows from its root: an empty root makes it global, any other a
  // project tab. With build set to false the tab has no controller, which is the state some tests
  // are about.
  std::shared_ptr<WorkspaceTab> NewTab(const std::string& id, const std::string& root, bool build = true) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = root.empty() ? "global" : "project";
    tab->place.workspace_root = root;
    app_->tab_steps().AddTab(tab);
    if (build) app_->controllers().builds().BuildTabController(tab);
    return tab;
  }
  // Goes through the method table by name with positional JSON arguments, so the decoding of
  // arguments and encoding of results are tested along with the work itself.
  Result<Json> Call(const char* method, Json args) { return app_->Methods()[method](Context::Background(), args); }
};

TEST_F(SuggestionAcceptTest, TheViewAndTheAcceptsGoThroughTheTabsController) {
  auto tab = NewTab("tab_p", work_.path());
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  // The sessions are written where the tab's own controller keeps its history, since that is the
  // directory the view reads.
  const std::string dir = ControllerSessionDir(tab->ctrl.get());
  for (const char* id : {"one", "two"}) {
    fs::create_directories(dir);
    auto s = agent::NewSession("sys");
    provider::Message m;
    m.role = "user";
    // The id at the end makes the two statements differ, so they give two memories, while the
    // wording they share brings the same workflow up in both sessions and gives one skill.
    m.content = std::string("remember: answer in short sentences, the desktop way ") + id;
    s->Add(m);
    ASSERT_FALSE(agent::Save(*s, dir + "/" + id + ".jsonl"));
  }
  Json view = Call("MemorySuggestionsForTab", Json::array({"tab_p"})).value();
  EXPECT_TRUE(view["available"].get<bool>());
  EXPECT_EQ(view["source"], "local-history");
  EXPECT_TRUE(ParseRFC3339(view["generatedAt"].get<std::string>()).has_value());
  ASSERT_EQ(view["memories"].size(), 2u) << view.dump();
  ASSERT_EQ(view["skills"].size(), 1u) << view.dump();
  EXPECT_EQ(view["skills"][0]["name"], "desktop-ui-iteration");
  EXPECT_EQ(view["skills"][0]["scope"], "project");
  // The keys are compared as a sequence, so their order in the JSON is fixed along with their
  // names.
  const std::vector<std::string> keys = {"id", "name", "title", "description", "type", "body", "reason", "evidence"};
  std::vector<std::string> got;
  for (const auto& [k, v] : view["memories"][0].items()) got.push_back(k);
  EXPECT_EQ(got, keys);

  // Memories: "user" and "feedback" go to the global directory, the rest to the project's.
  const memory::Store store = tab->ctrl->Memory()->store;  // a copy: each save reloads the set
  // The type alone decides the directory, and one that is not known, such as "strange", is filed
  // with the project's.
  struct Case {
    std::string type, dir;
  } cases[] = {{"user", store.global_dir}, {"feedback", store.global_dir}, {"project", store.dir},
               {"reference", store.dir},   {"strange", store.dir}};
  for (const Case& c : cases) {
    Json s = view["memories"][0];
    // Each type gets its own name so that no accept lands on the file of an earlier one.
    s["name"] = "accepted-" + c.type;
    s["type"] = c.type;
    auto path = Call("AcceptMemorySuggestionForTab", Json::array({"tab_p", s}));
    ASSERT_TRUE(path) << c.type << ": " << path.error().Text();
    EXPECT_EQ(filepath::Dir(path->get<std::string>()), c.dir) << c.type;
    EXPECT_TRUE(fs::exists(path->get<std::string>()));
  }
  // Text made of blanks and line breaks counts as missing. This call names no tab, unlike the
  // accepts above.
  for (const char* blank : {"description", "body"}) {
    Json s = view["memories"][0];
    s[blank] = "  \n ";
    auto refused = Call("AcceptMemorySuggestion", Json::array({s}));
    ASSERT_FALSE(refused) << blank;
    EXPECT_EQ(refused.error().Text(), "memory suggestion requires description and body");
  }

  // A skill: created once; a second accept is refused and leaves the one file.
  auto made = Call("AcceptSkillSuggestionForTab", Json::array({"tab_p", view["skills"][0]}));
  ASSERT_TRUE(made) << made.error().Text();
  const std::string path = made->get<std::string>();
  EXPECT_EQ(path, work_.Join(".kestrune/skills/desktop-ui-iteration/SKILL.md"));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  // The body is trimmed and ends in one line break.
  std::string body = view["skills"][0]["body"];
  // The template ends in a line break; dropping it gives the trimmed body, to which the expected
  // text adds the file's own.
  body.pop_back();
  // The description stands unquoted here because it holds nothing YAML would read differently.
  EXPECT_EQ(text.str(), "---\nname: desktop-ui-iteration\ndescription: " +
                            view["skills"][0]["description"].get<std::string>() + "\n---\n\n" + body + "\n");
  auto again = Call("AcceptSkillSuggestionForTab", Json::array({"tab_p", view["skills"][0]}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), Sprintf("skill %q already exists at %s", "desktop-ui-iteration", path));
  Json no_body = view["skills"][0];
  no_body["body"] = " ";
  auto refused = Call("AcceptSkillSuggestion", Json::array({no_body}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "skill suggestion requires name, description, and body");
}

TEST_F(SuggestionAcceptTest, WithoutAControllerNothingIsSuggestedOrSavedAndAGlobalTabMakesGlobalSkills) {
  auto bare = NewTab("tab_bare", work_.path(), false);
  // A tab without a controller and an id that matches no tab look the same to the page: not
  // available, with empty arrays rather than null.
  for (const std::string& id : {std::string("tab_bare"), std::string("tab_missing")}) {
    Json view = Call("MemorySuggestionsForTab", Json::array({id})).value();
    EXPECT_FALSE(view["available"].get<bool>()) << id;
    EXPECT_EQ(view["memories"], Json::array());
    EXPECT_EQ(view["skills"], Json::array());
    EXPECT_EQ(view["source"], "");
  }
  MemorySuggestion s;
  s.description = "keep it";
  s.body = "keep it";
  auto saved = app_->session_pages().memory().AcceptMemorySuggestionForTab("tab_bare", s);
  ASSERT_TRUE(saved);
  // Without a controller the accept succeeds with an empty path, so a caller has to look at the
  // path to learn whether something was saved.
  EXPECT_EQ(*saved, "");

  auto global = NewTab("tab_g", "", false);
  SkillSuggestion skill_s;
  skill_s.name = "desktop-ui-iteration";
  skill_s.description = "d: with a colon";
  skill_s.body = "# Body";
  // The suggestion asks for project scope, but the tab has no workspace root, so the skill goes
  // under the home directory. Unlike a memory it is written without a controller.
  skill_s.scope = "project";
  auto made = app_->session_pages().memory().AcceptSkillSuggestionForTab("tab_g", skill_s);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, filepath::Join(config::KestruneHomeDir(), "skills/desktop-ui-iteration/SKILL.md"));
  (void)bare;
  (void)global;
}


// Names from the page never place a file outside the memory or skill directories.
TEST_F(SuggestionAcceptTest, HostileNamesStayInsideTheirDirectories) {
  auto tab = NewTab("tab_h", work_.path());
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const memory::Store store = tab->ctrl->Memory()->store;  // a copy: each save reloads the set
  // Names with parent steps, an absolute path, backslashes, and line breaks that could end the
  // frontmatter early.
  const std::string names[] = {"../../escape", "/etc/passwd", "a/../../b", "..", "name\\..\\x", "\n---\nname: x"};
  for (const std::string& name : names) {
    MemorySuggestion m;
    m.name = name;
    m.description = "a hostile name";
    m.body = "body";
    m.type = "project";
    auto saved = app_->session_pages().memory().AcceptMemorySuggestionForTab("tab_h", m);
    ASSERT_TRUE(saved) << name << ": " << saved.error().Text();
    // Each of these names has to be accepted, with the file directly in the project's memory
    // directory and not in a folder below it.
    EXPECT_EQ(filepath::Dir(*saved), store.dir) << name;

    SkillSuggestion sk;
    sk.name = name;
    sk.description = "a hostile name";
    sk.body = "body";
    sk.scope = "project";
    auto made = app_->session_pages().memory().AcceptSkillSuggestionForTab("tab_h", sk);
    // A skill name may be refused instead. If one is created, removing SKILL.md and its folder
    // from the path must leave exactly the project's skills directory.
    if (made) {
      EXPECT_EQ(filepath::Dir(filepath::Dir(*made)), work_.Join(".kestrune/skills")) << name << " -> " << *made;
    }
  }
  // From .kestrune/skills, "../../escape" would lead to "escape" in the workspace root; the other
  // two checks cover the home directory and one level less.
  EXPECT_FALSE(fs::exists(work_.Join("escape")));
  EXPECT_FALSE(fs::exists(home_.Join("escape")));
  EXPECT_FALSE(fs::exists(work_.Join(".kestrune/escape")));
}

}  // namespace
}  // namespace kestrune::desktop
