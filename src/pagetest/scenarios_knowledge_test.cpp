// The tab's knowledge panel and the saving of messages and conversations, in the page
// against the started App and its real knowledge store: the panel shows whether the
// conversation is saved, its item, scope and continuous-sync switch, and a switch
// the user flips reaches the store and shows again after the change event; a chat
// channel's tab offers nothing. A save the protected side refuses is said in plain
// words, after the page sent exactly the message, selection and choices the user made;
// one it takes names what it became, which the store holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/store/session_store.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/service_test_world.h"
#include "platform/keychain/keychain.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

constexpr const char* kKnowledgeAnswer =
    "Deploy with the **blue-green** script, then watch the health checks.\n\n"
    "<img src=x onerror=\"window.__pwned.push('kpage')\"> stays text";
// A key said in the answer: without an open vault no save may keep it.
constexpr const char* kKnowledgeKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kKnowledgeKeyAnswer = std::string(kKnowledgeAnswer) + "\n\nThe deploy key is " + kKnowledgeKey + ".";
constexpr const char* kKnowledgeRefused =
    "nothing was saved, because protected knowledge, which screens saved text for secrets and keeps them apart, is "
    "not available on this computer (protected vault is unavailable).";

// What the open knowledge panel shows and offers.
constexpr const char* kKnowledgePanelShown = R"js(() => {
  const shown = document.querySelector(".session-panel");
  const panel = shown.querySelector(".knowledge-panel");
  if (!panel) return null;
  const sync = panel.querySelector("input[aria-label='Continuous sync']");
  return {
    state: panel.querySelector(".knowledge-state")?.textContent ?? "",
    item: panel.querySelector(".knowledge-item")?.textContent ?? "",
    scope: panel.querySelector(".knowledge-scope")?.textContent ?? "",
    sync: sync ? sync.checked : null,
    offers: [...shown.querySelectorAll("button, input, select")].map((e) => e.getAttribute("aria-label") || e.textContent),
  };
})js";

// The message form's excerpt, and whatever in the session panel could run script.
constexpr const char* kKnowledgeExcerpt = R"js(() => {
  const panel = document.querySelector(".session-panel");
  return {
    excerpt: panel.querySelector(".knowledge-excerpt")?.textContent ?? "",
    active: [...panel.querySelectorAll("img, script, iframe, object, embed, svg")].map((e) => e.tagName),
    handlers: [...panel.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => e.tagName)),
  };
})js";

// Selects the given words inside the shown answer, as a user's drag would.
constexpr const char* kKnowledgeSelect = R"js((words) => {
  const msg = [...document.querySelectorAll(".conversation:not([hidden]) .msg-assistant")].pop();
  const walker = document.createTreeWalker(msg, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.textContent.indexOf(words);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, at + words.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    return true;
  }
  throw new Error(`no text node of the answer holds ${words}`);
})js";

// The arguments of the page's calls of one method.
std::vector<Json> SentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

bool Called(const BrowserRun& run, const std::string& method) {
  return !SentTo(run, method).empty();
}

// A keychain that is not there: the protected vault cannot open, whatever secret
// service this machine runs or an earlier test of this program started.
class NoKeychain final : public keychain::SecretStore {
 public:
  Result<std::string> Get(const Context&, std::string_view, std::string_view) override {
    return Fail(keychain::kErrUnavailable);
  }
  Error Set(const Context&, std::string_view, std::string_view, std::string_view) override {
    return keychain::kErrUnavailable;
  }
  Error Delete(const Context&, std::string_view, std::string_view) override { return keychain::kErrUnavailable; }
};

void WithoutKeychain(Scenarios& s) {
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [] { return std::make_shared<NoKeychain>(); };
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

// The store's conversation source of the tab's session with a project item derived
// from it, as an earlier save would have left them.
void CommitSavedConversation(Scenarios& s, bool sync) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::Source source = knowledge::testing::WorldSource("source-kpage-conv", {"read", "index"}, "conversation");
  source.session_path = s.Listed(s.GlobalID()).session_path;
  ASSERT_FALSE(source.session_path.empty());
  source.continuous_sync = sync;
  knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-kpage-conv", {source.id}, {});
  item.project_ids = {"project-kpage-0123456789"};
  std::vector<knowledge::CommitValue> values;
  for (auto v : {knowledge::MakeCommitValue("source", source.id, source),
                 knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
}

bool StoredSync(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  knowledge::Source source;
  auto got = (*service)->store().Get("source", "source-kpage-conv", &source);
  EXPECT_TRUE(got) << got.error().Text();
  return source.continuous_sync;
}

// Gives the App's knowledge bridge the program's service with a classifier of
// sensitive text that finds none, so that captures go through the real pipeline.
void CaptureWithoutSecrets(Scenarios& s) {
  desktop::KnowledgeDesktopSeams seams;
  seams.open_service = [](std::string_view state_home) -> Result<std::unique_ptr<knowledge::Service>> {
    knowledge::ServiceHooks hooks = knowledge::assembly::Hooks();
    hooks.classify_sensitive_text = [](std::string_view) { return std::vector<knowledge::SensitiveSpan>{}; };
    auto store = TRY(knowledge::OpenForStateDir(state_home));
    return knowledge::NewService(std::move(store), std::move(hooks));
  };
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

// Whether a file of the knowledge store under the App's state home holds needle.
bool KnowledgeStoreHolds(const std::string& needle) {
  auto roots = config::ResolveUserRoots();
  EXPECT_TRUE(roots) << roots.error().Text();
  const std::string root = knowledge::RootForStateDir(roots->state_home);
  if (!std::filesystem::exists(root)) return false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// The lines of the newest notice's details.
constexpr const char* kNoticeDetails = R"js(() =>
  [...[...document.querySelectorAll(".notice")].pop().querySelectorAll(".notice-detail")].map((d) => d.textContent))js";

// What the session panel shows once the page took in every answer it had: a round
// trip of its own comes back after them.
constexpr const char* kPanelNow = R"js(async () => {
  await kestrune.call("ListTabs");
  const panel = document.querySelector(".session-panel");
  return { message: !!panel.querySelector(".knowledge-message-form"), panel: !!panel.querySelector(".knowledge-panel") };
})js";

// The conversation form shown now is marked, so that the one a redraw puts in its
// place is told from it; then the choices the form in place holds.
constexpr const char* kMarkForm =
    R"js(() => { document.querySelector(".knowledge-conversation-form").dataset.before = ""; return true; })js";
constexpr const char* kRedrawnForm = R"js(() => {
  const f = document.querySelector(".knowledge-conversation-form");
  return {
    redrawn: f.dataset.before === undefined,
    title: f.querySelector(".knowledge-title").value,
    scope: f.querySelector("select").value,
    sync: f.querySelector("input[type=checkbox]").checked,
  };
})js";

const Scenario kKnowledgeRows[] = {
    // The answer's save action sends the answer as it came (its Markdown, not the
    // rendering) with the user's title and scope; the answer holds a key, so with no
    // vault open every save is refused and no byte of the key reaches the store; after a reload the answer read back
    // from the history saves the same way, a selection inside it as the selection;
    // the conversation goes with the sync choice. Each refusal says what it means.
    // The panel's state is still on its way when the person opens the answer's save
    // instead: the late state draws no panel over that form. (The panel asks for it
    // once the panels' code came, and a save opened before that is simply the newer
    // request, so the save waits for the state to be asked for.) Drawn again, the
    // panel keeps the title, scope and sync the person chose in its form.
    {"APanelDrawnAgainKeepsTheChoicesAndALateOneCoversNothing",
     [](Scenarios& s) {
       s.model_.Push(Answer("", {kKnowledgeAnswer}));
       s.page_.SetHeldCalls({"KnowledgeConversationState"});
     },
     {Steps({Type("how do we deploy?"), WaitCount(".turn-end", 1), Control("Knowledge"),
             WaitHeld("KnowledgeConversationState", 1), Click(".msg-assistant"), Click(".knowledge-save-message"),
             WaitFor(".knowledge-message-form"), Json{{"release", "KnowledgeConversationState"}},
             WaitAnswered("KnowledgeConversationState", 1), Eval(kPanelNow), Control("Knowledge"),
             WaitFor(".knowledge-conversation-form"), Click("input[aria-label='Save with continuous sync']"),
             Json{{"fill", {".knowledge-conversation-form .knowledge-title", "Deploy notes"}}},
             Select("'Knowledge scope'", "global"), Eval(kMarkForm), Control("Knowledge"),
             WaitFor(".knowledge-conversation-form:not([data-before])"), Eval(kRedrawnForm)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 1u);
       EXPECT_EQ(runs[0].results[0], (Json{{"message", true}, {"panel", false}}));
       EXPECT_EQ(runs[0].results[2],
                 (Json{{"redrawn", true}, {"title", "Deploy notes"}, {"scope", "global"}, {"sync", true}}));
     }},
    {"SavesAreSentAsChosenAndTheRefusalIsSaidPlainly",
     [](Scenarios& s) {
       WithoutKeychain(s);
       s.model_.Push(Answer("", {kKnowledgeKeyAnswer}));
     },
     {Steps({Type("how do we deploy?"), WaitCount(".turn-end", 1), Control("Knowledge"),
             WaitFor(".knowledge-panel"), Eval(kKnowledgePanelShown), Click(".msg-assistant"),
             Click(".knowledge-save-message"), WaitFor(".knowledge-message-form"), Eval(kKnowledgeExcerpt),
             Json{{"fill", {".knowledge-message-form .knowledge-title", "Deploying"}}},
             Click(".knowledge-save"), WaitFor(".notice")}),
      Steps({WaitText(".msg-assistant", "health checks"), Eval(kKnowledgeSelect, "watch the health checks"),
             Click(".knowledge-save-message"), WaitText(".knowledge-message-form", "the selected text"),
             Select("'Knowledge scope'", "global"), Click(".knowledge-save"), WaitFor(".notice")}),
      Steps({WaitText(".msg-user", "how do we deploy?"), Control("Knowledge"),
             WaitFor(".knowledge-conversation-form"),
             Click("input[aria-label='Save with continuous sync']"), Click(".knowledge-save-conversation"),
             WaitFor(".notice")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       ASSERT_EQ(runs.size(), 3u);
       EXPECT_EQ(runs[0].results[0], (Json{{"state", "This conversation is not saved in knowledge."},
                                           {"item", ""},
                                           {"scope", ""},
                                           {"sync", nullptr},
                                           {"offers", Json::array({"Knowledge title", "Knowledge scope",
                                                                   "Save with continuous sync",
                                                                   "Save the conversation", "Plan", "Set name",
                                                                   "Set query", "Include terms (comma-separated)",
                                                                   "Exclude terms (comma-separated)",
                                                                   "Keep the set in sync", "Save set",
                                                                   "Organisation goal", "Organisation scope",
                                                                   "Organise this tab's knowledge with AI",
                                                                   "Open the knowledge library", "Close"})}}))
           << runs[0].results[0];
       // The form shows the answer as the Markdown it came as, markup and all, as text.
       EXPECT_EQ(runs[0].results[1],
                 (Json{{"excerpt", kKnowledgeKeyAnswer}, {"active", Json::array()}, {"handlers", Json::array()}}));
       for (const auto& run : runs) EXPECT_EQ(run.observed["pwned"], Json::array()) << run.observed;
       const std::string session = s.Listed(s.GlobalID()).session_path;
       auto whole = SentTo(runs[0], "KnowledgeCaptureMessage");
       ASSERT_EQ(whole.size(), 1u) << runs[0].sent;
       EXPECT_EQ(whole[0][0], (Json{{"tabId", s.GlobalID()},
                                    {"sessionPath", session},
                                    {"role", "assistant"},
                                    {"content", kKnowledgeKeyAnswer},
                                    {"title", "Deploying"},
                                    {"scope", "project"},
                                    {"continuousSync", false}}));
       auto part = SentTo(runs[1], "KnowledgeCaptureMessage");
       ASSERT_EQ(part.size(), 1u) << runs[1].sent;
       EXPECT_EQ(part[0][0]["content"], kKnowledgeKeyAnswer);
       EXPECT_EQ(part[0][0]["selection"], "watch the health checks");
       EXPECT_EQ(part[0][0]["scope"], "global");
       auto conversation = SentTo(runs[2], "KnowledgeCaptureConversation");
       ASSERT_EQ(conversation.size(), 1u) << runs[2].sent;
       EXPECT_EQ(conversation[0][0]["continuousSync"], true);
       EXPECT_EQ(conversation[0][0]["scope"], "project");
       // The back end matched each message before the protected side refused: a text
       // it did not know would have been refused with its own words instead.
       const char* what[] = {"Saving the message to knowledge", "Saving the message to knowledge",
                             "Saving the conversation to knowledge"};
       for (size_t i = 0; i < 3; ++i)
         EXPECT_EQ(runs[i].observed["notices"], Json::array({std::string(what[i]) + " failed: " + kKnowledgeRefused}))
             << i;
       EXPECT_FALSE(KnowledgeStoreHolds(kKnowledgeKey));
     },
     "Saving the"},
    // With a pipeline that can screen the text, the answer's save names the item it
    // became, which the store holds with the user's title and the answer's text; the conversation saved with
    // continuous sync shows saved in the panel the change event fills again, and the
    // switch turns the source's sync off.
    {"ASavedAnswerAndConversationAreInTheStore",
     [](Scenarios& s) {
       CaptureWithoutSecrets(s);
       s.model_.Push(Answer("", {kKnowledgeAnswer}));
     },
     {Steps({Type("how do we deploy?"), WaitCount(".turn-end", 1), Click(".msg-assistant"),
             Click(".knowledge-save-message"), WaitFor(".knowledge-message-form"),
             Json{{"fill", {".knowledge-message-form .knowledge-title", "Deploying"}}}, Click(".knowledge-save"),
             WaitFor(".notice"), Eval(kNoticeDetails)}),
      Steps({WaitText(".msg-user", "how do we deploy?"), Control("Knowledge"), WaitFor(".knowledge-conversation-form"),
             Click("input[aria-label='Save with continuous sync']"), Click(".knowledge-save-conversation"),
             WaitFor(".notice"), WaitFor(".knowledge-panel input[aria-label='Continuous sync']:checked"),
             Eval(kKnowledgePanelShown), Click("input[aria-label='Continuous sync']"),
             WaitAnswered("KnowledgeConversationState", 3),
             WaitFor(".knowledge-panel input[aria-label='Continuous sync']:not(:checked):enabled"),
             Eval(kKnowledgePanelShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The notice names what was saved by the title the person gave it. The store's
       // id is only in the notice's details, and it is the source the save made.
       EXPECT_EQ(runs[0].observed["notices"], Json::array({"Saved “Deploying” to knowledge."}));
       const Json& details = runs[0].results[0];
       ASSERT_EQ(details.size(), 1u) << details;
       const std::string detail = details[0];
       const std::string lead = "source: ";
       ASSERT_TRUE(detail.starts_with(lead)) << detail;
       const std::string id = detail.substr(lead.size());
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service) << service.error().Text();
       knowledge::Source message;
       auto got = (*service)->store().Get("source", id, &message);
       ASSERT_TRUE(got) << id << ": " << got.error().Text();
       EXPECT_EQ(message.title, "Deploying");
       EXPECT_EQ(message.type, "message");
       EXPECT_TRUE(KnowledgeStoreHolds("watch the health checks"));
       const Json& saved = runs[1].results[0];
       EXPECT_EQ(saved["state"], "This conversation is saved in knowledge.") << saved;
       EXPECT_EQ(saved["sync"], true) << saved;
       EXPECT_EQ(runs[1].results[1]["sync"], false) << runs[1].results[1];
       auto sync = SentTo(runs[1], "KnowledgeSetConversationSync");
       ASSERT_EQ(sync.size(), 1u) << runs[1].sent;
       knowledge::Source source;
       got = (*service)->store().Get("source", sync[0][0].get<std::string>(), &source);
       ASSERT_TRUE(got) << got.error().Text();
       // The conversation is named by the tab's topic, the title the store gives it: the
       // tab's own name, or the one the first message gave the topic if that came first.
       const Json& conv = runs[1].observed["notices"];
       ASSERT_EQ(conv.size(), 1u) << conv;
       EXPECT_TRUE(source.title == "Global" || source.title == "how do we deploy") << source.title;
       EXPECT_EQ(conv[0], "Saved “" + source.title + "” to knowledge.") << conv;
       EXPECT_EQ(source.type, "conversation");
       EXPECT_FALSE(source.continuous_sync);
     },
     "Saved “"},
    // Saved without a title, a message is named by its first words (its Markdown marks
    // left out), and saved once more, the notice says nothing new was kept; neither
    // names an id outside its details.
    {"AnUntitledSaveIsNamedByItsFirstWords",
     [](Scenarios& s) {
       CaptureWithoutSecrets(s);
       s.model_.Push(Answer("", {kKnowledgeAnswer}));
     },
     {Steps({Type("how do we deploy?"), WaitCount(".turn-end", 1), Click(".msg-assistant"),
             Click(".knowledge-save-message"), WaitFor(".knowledge-message-form"), Click(".knowledge-save"),
             WaitFor(".notice"), Click(".msg-assistant"), Click(".knowledge-save-message"),
             WaitFor(".knowledge-message-form"), Click(".knowledge-save"), WaitCount(".notice", 2)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].observed["notices"],
                 Json::array({"Saved “Deploy with the blue-green script, then watch the…” to knowledge.",
                              "“Deploy with the blue-green script, then watch the…” is already in knowledge; "
                              "nothing new was saved."}));
     },
     "",
     nullptr,
     nullptr,
     2},
    // Just saved, the answer is not organised yet: the library and a search of its
    // words say so, and the search's offer opens the tab's organisation with its
    // preview, the library closed.
    {"WhatIsSavedButNotOrganisedIsSaidAndOffered",
     [](Scenarios& s) {
       CaptureWithoutSecrets(s);
       s.model_.Push(Answer("", {kKnowledgeAnswer}));
     },
     {Steps({Type("how do we deploy?"), WaitCount(".turn-end", 1), Click(".msg-assistant"),
             Click(".knowledge-save-message"), WaitFor(".knowledge-message-form"), Click(".knowledge-save"),
             WaitFor(".notice"), Control("Knowledge"), Click(".knowledge-library-open"),
             WaitFor("#knowledge-library .knowledge-library-lists .knowledge-unorganised"),
             Eval(R"js(() => document.querySelector(".knowledge-library-lists .knowledge-unorganised").textContent)js"),
             Json{{"fill", {"input[aria-label='Search knowledge']", "blue-green"}}}, Click(".knowledge-search-go"),
             WaitFor(".knowledge-search-results .knowledge-unorganised"),
             Eval(R"js(() => document.querySelector(".knowledge-search-results").textContent)js"),
             Click(".knowledge-search-results .knowledge-organise-now"), WaitFor(".knowledge-organise-send"),
             Eval(R"js(() => ({ library: !document.querySelector("#knowledge-library").hidden,
                              amount: document.querySelector(".knowledge-organise-amount").textContent }))js")})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       const std::string said =
           "1 saved source is not organised yet: search finds only what organising has made into knowledge items "
           "and wiki pages. Organise it now";
       EXPECT_EQ(runs[0].results[0], said);
       EXPECT_TRUE(runs[0].results[1].get<std::string>().ends_with("Nothing was found." + said)) << runs[0].results[1];
       EXPECT_EQ(runs[0].results[2]["library"], false) << runs[0].results[2];
       EXPECT_TRUE(runs[0].results[2]["amount"].get<std::string>().starts_with("1 source, ")) << runs[0].results[2];
     },
     "Saved “"},
    // A saved conversation shows its item, its project scope and its sync switch on;
    // switched off, the store holds it off and the panel, filled again by the change
    // event, shows it off.
    {"ASavedConversationShowsItsStateAndItsSyncSwitches",
     [](Scenarios& s) { s.model_.Push(Answer("", {"Noted."})); },
     {Steps({Type("remember the release steps"), WaitCount(".turn-end", 1)}),
      Steps({WaitText(".msg-user", "release steps"), Control("Knowledge"), WaitFor(".knowledge-sync"),
             Eval(kKnowledgePanelShown), Click("input[aria-label='Continuous sync']"),
             WaitAnswered("KnowledgeConversationState", 2),
             WaitFor(".knowledge-panel input[aria-label='Continuous sync']:not(:checked):enabled"),
             Eval(kKnowledgePanelShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[1].results[0];
       EXPECT_EQ(before["state"], "This conversation is saved in knowledge.") << before;
       EXPECT_EQ(before["item"], "Knowledge item: knowledge-kpage-conv") << before;
       EXPECT_EQ(before["scope"], "Scope: this project") << before;
       EXPECT_EQ(before["sync"], true) << before;
       EXPECT_EQ(runs[1].results[1]["sync"], false) << runs[1].results[1];
       EXPECT_EQ(SentTo(runs[1], "KnowledgeSetConversationSync"),
                 (std::vector<Json>{Json::array({"source-kpage-conv", false})}));
       EXPECT_FALSE(StoredSync(s));
     },
     nullptr, nullptr, [](Scenarios& s, size_t) { CommitSavedConversation(s, true); }},
    // A chat channel's tab is read only for knowledge: its panel says so and offers
    // nothing, a message's save action leads there too, and nothing is asked of the
    // knowledge store.
    {"AChannelTabOffersNoKnowledgeActions",
     [](Scenarios& s) {
       auto tab = s.GlobalTab();
       ASSERT_TRUE(tab && tab->ctrl);
       const std::string path = desktop::ControllerSessionDir(tab->ctrl.get()) + "/bot.jsonl";
       auto session = agent::NewSession("sys");
       int64_t at = 1767225600000;
       for (auto [role, text] : {std::pair{"user", "words from the chat"}, {"assistant", "An answer in the chat."}}) {
         provider::Message m;
         m.role = role;
         m.content = text;
         m.created_at = ++at;
         session->Add(m);
       }
       ASSERT_FALSE(agent::Save(*session, path));
       std::ofstream(s.Dir("config") + "/config.toml", std::ios::app)
           << "[[bot.connections]]\nprovider = \"weixin\"\nlabel = \"Team chat\"\n"
              "[[bot.connections.session_mappings]]\nremote_id = \"r1\"\nsession_id = \"path:"
           << path << "\"\nsession_source = \"auto\"\n";
     },
     {Steps({Click("#session-sidebar > summary"),
             WaitText(".session-list .session-row[data-path$='/bot.jsonl'] .session-channel", "Team chat"),
             Click(".session-list .session-row[data-path$='/bot.jsonl'] .session-resume"),
             WaitFor("#read-only-bar:not([hidden])"),
             WaitText(".conversation:not([hidden]) .msg-assistant", "An answer in the chat."), Control("Knowledge"),
             WaitFor(".knowledge-read-only"), Eval(kKnowledgePanelShown), Click(".conversation:not([hidden]) .msg-assistant"),
             Click(".knowledge-save-message"), WaitFor(".knowledge-read-only"), Eval(kKnowledgePanelShown)})},
     [](Scenarios&, const std::vector<BrowserRun>& runs) {
       for (const Json& shown : runs[0].results) {
         EXPECT_EQ(shown["offers"], Json::array({"Close"})) << shown;
         EXPECT_EQ(shown["state"], "") << shown;
       }
       for (const char* m : {"KnowledgeConversationState", "KnowledgeCaptureMessage", "KnowledgeCaptureConversation",
                             "KnowledgeSetConversationSync"})
         EXPECT_FALSE(Called(runs[0], m)) << m;
     }},
};

class KnowledgeScenarios : public Scenarios {};
TEST_P(KnowledgeScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeScenarios, ::testing::ValuesIn(kKnowledgeRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
