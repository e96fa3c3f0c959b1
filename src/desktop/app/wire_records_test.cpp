// The bytes the page receives for the tab and status records, each filled in every
// member and left at its defaults: what the page reads must not change when the way
// a record is written does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "config/credentials.h"
#include "config/presets.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/knowledge/knowledge_protected_items.h"
#include "desktop/knowledge/knowledge_search.h"
#include "desktop/knowledge/knowledge_workbench.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/settings/mcp_servers_view.h"
#include "desktop/settings/memory_suggestions.h"
#include "desktop/settings/memory_view.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/skills_settings.h"
#include "desktop/settings/topic_operations.h"
#include "desktop/tabs/context_panel.h"
#include "desktop/tabs/rewind_pages.h"
#include "desktop/tabs/rewind_view.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_settings.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tabs_file.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

// Pins the exact JSON text that the desktop code writes for its page and for its tabs file.
// Builder functions fill records with recognisable values; the first test serialises these,
// default-made records and views computed from configuration, and compares each result with an
// expected string. The other two tests go the opposite way, reading JSON into a record and
// checking either what was read or the words of the refusal. SettingsPinHome prepares the
// environment and has to be built before anything that resolves keys or folders, while
// PinExtensionsApp supplies a set of settings owners and turns its temporary paths into fixed
// names.
TabMeta FullTabMeta() {
  TabMeta m;
  // The ids differ from one another, so a writer that put the session id under the binding's key,
  // or the topic's under the tab's, would change the expected line.
  m.id = "tab_a";
  m.session_id = "session_1";
  m.binding_id = "binding_1";
  m.scope = "project";
  m.workspace_root = "/w";
  m.workspace_name = "w";
  m.workspace_path = "/w/p";
  m.git_branch = "main";
  m.topic_id = "topic_1";
  m.topic_title = "Title";
  m.session_path = "/s/a.jsonl";
  m.read_only = true;
  m.project_color = "#ff0000";
  m.label = "Label";
  m.ready = true;
  m.running = true;
  m.pending_prompt = true;
  m.background_jobs = 2;
  m.cancel_requested = true;
  m.cancellable = true;
  m.submission_id = "sub_1";
  // The largest unsigned 64-bit value, 2^64 - 1. The expected text holds all twenty digits, so a
  // writer that went through a signed integer (giving -1) or a double (which cannot hold it
  // exactly) would fail here.
  m.run_generation = 18446744073709551615u;
  // Too large for 32 bits, so narrowing this member on its way to JSON would show as a different
  // number. Left at its default, the member is missing from the record altogether rather than
  // written as 0.
  m.turn_started_at = 1765000000000;
  m.mode = "plan";
  m.collaboration_mode = "plan";
  m.tool_approval_mode = "auto";
  m.token_mode = "economy";
  m.student_mode = true;
  m.skill_profile = "student";
  // Quotes inside the goal test the escaping: the value itself has two plain quotes around the
  // word it, and the expected line has a backslash before both.
  m.goal = "ship \"it\"";
  m.goal_status = "running";
  // Positional, in the order task id, status, iteration, pivot flag, stale count. The expected
  // object writes them in that same order, with iteration 3 and stale count 1 kept different so
  // that the two integers cannot trade places unnoticed. A tab without this value has no
  // autoResearch member at all.
  m.auto_research = AutoResearchCompactView{"ar_1", "running", 3, true, 1};
  // The recovery members, like the start-up error, the unsaved flag and folder and the gone flag
  // after them, appear in the text only when filled. A default TabMeta has none of them.
  m.recovered = true;
  m.recovery_reason = "crash";
  m.recovery_digest = "d1";
  m.recovery_parent_id = "p1";
  m.startup_err = "boom";
  m.unsaved = true;
  m.unsaved_folder = "/s";
  m.workspace_gone = true;
  // Whether a false flag is written is decided member by member, not by type. A default record
  // still has active, ready, running, cancellable and studentMode as false, whereas readOnly,
  // pendingPrompt and cancelRequested drop out. Sharing one rule for all flags would change the
  // bytes.
  m.active = true;
  m.cwd = "/w/p";
  return m;
}

// Paired with the "ContextInfo empty" case: there the compact ratio, currency, cache counters and
// sources are missing, while used, window, session tokens, cost and the two pricing flags stay as
// zeros or false. Filling everything here is what brings the optional members into the text.
ContextInfo FullContextInfo() {
  // Designated initialisers must follow the order in which the struct declares its members, so
  // reordering ContextInfo breaks the build here until this list is reordered too. 0.8 has no
  // exact binary form and is still expected back as 0.8, not as a long run of digits; 0.125 is
  // exact.
  ContextInfo c{.used = 1200,
                .window = 64000,
                .session_tokens = 320,
                .compact_ratio = 0.8,
                .session_cost = 0.125,
                .session_currency = "USD",
                .mixed_currency = true,
                .pricing_incomplete = true,
                .cache_hit_tokens = 200,
                .cache_miss_tokens = 100,
                .sources = {}};
  // One counter is set and the rest stay at their defaults, which shows that a nested usage record
  // writes its zero counters and false flags instead of leaving them out.
  telemetry::UsageSourceStats s;
  s.prompt_tokens = 5;
  // The key of the map becomes the member name inside sources. With an empty map the whole sources
  // member is left out, so at least one entry is needed to see it.
  c.sources["openai"] = s;
  return c;
}

// This record omits more than TabMeta does: a default TabStatusMeta leaves out workspaceRoot and
// workspaceName, which a default TabMeta writes as empty text. Keep the two rules apart when
// sharing writing code. The event channel is not set here, yet agent:event is expected in the full
// and in the default record alike, so it does not depend on what this function fills in.
TabStatusMeta FullStatusMeta() {
  TabStatusMeta m;
  m.label = "L";
  m.session_id = "S";
  m.binding_id = "B";
  m.session_path = "/s.jsonl";
  m.ready = true;
  m.startup_err = "e";
  m.cwd = "/c";
  m.workspace_root = "/w";
  m.workspace_name = "w";
  m.workspace_path = "/w/p";
  m.git_branch = "b";
  m.image_input_enabled = true;
  m.image_generation_enabled = true;
  m.auto_approve_tools = true;
  m.bypass = true;
  m.collaboration_mode = "plan";
  m.tool_approval_mode = "yolo";
  m.token_mode = "full";
  m.goal = "g";
  m.goal_status = "running";
  // With iteration 0, no pivot and stale count 0 the nested object still has all five members in
  // the expected text. Once the value is present it is written whole; only its absence removes
  // autoResearch from the record.
  m.auto_research = AutoResearchCompactView{"ar", "done", 0, false, 0};
  return m;
}

// Nothing in this record is dropped when empty: the default case writes all fourteen members too,
// as empty text, zeros, false and an empty list. The four counters here (iteration 4, stale 1,
// pivot 2, findings 3) all differ, so a value under the wrong key would show.
AutoResearchStatusView FullResearchStatus() {
  // A criterion is positional: id, description, required, evidence count, status. The second one,
  // c2, has only its id and is still written with all five members, its evidence count as 0 and
  // its description and status as empty text.
  return {.task_id = "ar_1",
          .goal = "g",
          .status = "running",
          .iteration = 4,
          .current_direction = "d",
          .stale_count = 1,
          .pivot_count = 2,
          .pivot_required = true,
          .last_heartbeat_at = "2026-01-02T03:04:05Z",
          .finding_count = 3,
          .open_criteria = {{"c1", "first", true, 2, "open"}, {"c2", "", false, 0, ""}},
          .blocker = "b",
          .task_path = "/t",
          .next_required_action = "n"};
}

// Holds the two extremes of an entry: a default one, which encodes to just id, scope,
// workspaceRoot, topicId and skillProfile, and a full one with all fourteen members.
// EncodeTabsFile spreads its text over lines, indented by two spaces, so here the whitespace is
// pinned as well. A file with no tabs encodes that list as null, not as [].
DesktopTabsFile FullTabsFile() {
  // effort is set to empty text, and the expected file has an effort line for this entry but none
  // for the default one. The member therefore tells "set to nothing" from "not set", and leaving
  // it out of this list would remove the line.
  DesktopTabEntry full{.id = "tab_b",
                       .scope = "global",
                       .workspace_root = "/w",
                       .topic_id = "t",
                       .session_path = "/s.jsonl",
                       .read_only = true,
                       .model = "loop/m",
                       .effort = "",
                       .token_mode = "economy",
                       .mode = "plan-yolo",
                       .goal = "g",
                       .tool_approval_mode = "yolo",
                       .student_mode = true,
                       .skill_profile = "student"};
  // The active tab is given by its id and here is the second entry, so which tab is active does
  // not follow from the order of the list.
  return {{DesktopTabEntry{}, full}, "tab_b"};
}

// The two truncated flags are the only members missing from the default checkpoint; its counts,
// lists, time and the two can flags are written as 0, [] and false.
CheckpointMeta FullCheckpoint() {
  // file_count is 70 while files holds two names, and the expected text keeps both as given. The
  // count is carried as its own value and not recomputed from the list, so a shortened list can
  // still report the full number.
  return {.turn = 3,
          .prompt = "p",
          .files = {"a", "b"},
          .file_count = 70,
          .files_truncated = true,
          .turn_files = {"a"},
          .turn_file_count = 1,
          .turn_files_truncated = true,
          .time = 1765000000000,
          .can_code = true,
          .can_conversation = true,
          .conversation_turns = 2};
}

// The id is expected under the key planID, with a capital D, where other records here write taskId
// or topicId; undoID in the rewind result is spelled the same way. A writer that derived all keys
// from member names by one rule would change these two.
RewindPreviewView FullRewindPreview() {
  // Items are positional: path, action, conflict. Item a carries a conflict and writes three
  // members, while item b has an empty one and writes only path and action.
  return {.plan_id = "plan_1",
          .turn = 2,
          .scope = "both",
          .items = {{"a", "write", "modified"}, {"b", "delete", ""}},
          .has_conflicts = true,
          .conversation_turns = 1};
}

// A node is written together with its children, and the two children show the nested form: the
// leaf keeps just its filled members, and the default node shrinks to key, kind and label as empty
// text. Neither child writes a children list, since an empty one is left out.
ProjectNode FullProjectNode() {
  // turns is 4 here and 3 in the parent, so a count taken from the wrong level would be noticed.
  ProjectNode leaf{.key = "s1", .kind = "session", .label = "S", .session_path = "/s.jsonl", .turns = 4};
  // The activity time is one more than the creation time, which is enough to tell the two apart in
  // the text; with equal values a swap between them would pass.
  return {.key = "p1",
          .kind = "project",
          .label = "P",
          .root = "/w",
          .topic_id = "t",
          .session_path = "/s.jsonl",
          .project_color = "#00ff00",
          .turns = 3,
          .created_at = 1765000000000,
          .last_activity_at = 1765000000001,
          .open = true,
          .running = true,
          .unsaved = true,
          .gone = true,
          .status = "running",
          .pinned = true,
          .recovered = true,
          .recovery_reason = "crash",
          .recovery_digest = "d",
          .recovery_parent_id = "p",
          .children = {leaf, ProjectNode{}}};
}

// The default panel writes its counters as 0, its session cost as 0.0 and its two file lists as
// [], but omits the currency, the cost in USD and the sources. The cost thus stays a floating
// number in the text even when it is zero.
ContextPanelInfo FullContextPanel() {
  // The counters run from 1 to 13, no two alike, so one written under another's key changes the
  // text. Read files are positional: path, turn, time, offset, limit, truncated, which gives turn
  // 1, time 2, offset 3 and limit 4. Changed files are path, sources, turns, latest prompt, latest
  // time; c.txt keeps its empty lists as [] and loses its empty prompt and its zero time.
  ContextPanelInfo c{.used_tokens = 1,
                     .window_tokens = 2,
                     .prompt_tokens = 3,
                     .completion_tokens = 4,
                     .total_tokens = 5,
                     .reasoning_tokens = 6,
                     .cache_hit_tokens = 7,
                     .cache_miss_tokens = 8,
                     .session_cache_hit_tokens = 9,
                     .session_cache_miss_tokens = 10,
                     .session_completion_tokens = 11,
                     .request_count = 12,
                     .elapsed_ms = 13,
                     .session_cost = 1.5,
                     .session_currency = "EUR",
                     .session_cost_usd = 1.75,
                     .mixed_currency = true,
                     .pricing_incomplete = true,
                     .sources = {},
                     .read_files = {{"a.txt", 1, 2, 3, 4, true}},
                     .changed_files = {{"b.txt", {"edit"}, {1, 2}, "fix it", 99}, {"c.txt", {}, {}, "", 0}}};
  // A source whose statistics are all default still counts as an entry: the text has sources with
  // the key s and a whole record of zeros. The member is omitted for an empty map, not for empty
  // statistics.
  c.sources["s"] = telemetry::UsageSourceStats{};
  return c;
}

// The default view keeps its four lists as [] along with storeDir and available, and drops only
// storeGlobalDir. In the full text that member comes last, after available, though it is filled
// earlier here: the writer sets the order, not these assignments.
MemoryView FullMemoryView() {
  MemoryView v;
  // Positional as path, scope, body, the same order in which the text has them.
  v.docs = {{"/m/KESTRUNE.md", "project", "be brief"}};
  // Positional as name, title, description, type, body. The text puts the title at the end instead
  // and leaves it out for n2, whose title is empty, so n is written with five members and n2 with
  // four.
  v.facts = {{"n", "T", "d", "user", "b"}, {"n2", "", "d2", "project", "b2"}};
  // Filled by member name, so unlike the facts above it does not depend on the order in which the
  // struct declares its members.
  MemoryArchive a;
  a.name = "old";
  a.description = "gone";
  a.type = "user";
  a.body = "x";
  a.path = "/m/old.md";
  a.archived_at = "2026-01-02T03:04:05Z";
  // The default archive beside the filled one shows that the path is written even when empty,
  // while archivedAt disappears.
  v.archives = {a, MemoryArchive{}};
  v.scopes = {{"user", "/u"}};
  v.store_dir = "/m";
  v.store_global_dir = "/g";
  v.available = true;
  return v;
}

// The settings views read keys through the credentials of a home of the test's own,
// with no key of the machine running it in the environment, and one key the test sets.
class SettingsPinHome {
 public:
  // Members are built in the order of their declaration, so the temporary folder exists before
  // env_ asks it for paths. A nullopt value stands for a variable that is to be absent; a real
  // provider key on the machine would otherwise turn the official provider's expected keySet from
  // false to true. The two PIN variables are the ones that FullProviderEntry and FullBotConfig
  // name.
  SettingsPinHome()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"KESTRUNE_HOME", home_.Join("config")},
              {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"DEEPSEEK_API_KEY", std::nullopt},
              {"PIN_PROVIDER_KEY", "k"},
              {"PIN_BOT_SECRET", "s"}}) {
    // The variable names are taken from the preset list itself, so the key of a preset added later
    // is cleared without a change here, though the expected list still has to be extended.
    // ProviderPresetViews is expected to report keySet false throughout, which would fail on a
    // machine that exports one of these keys.
    for (const auto& p : config::CuratedProviderPresets()) {
      // Several presets share one variable, so the same name can be cleared more than once, which
      // only adds another guard. Holding the guards by pointer keeps each at a fixed address while
      // the vector grows.
      unset_.push_back(std::make_unique<ScopedEnv>(p.key_env, std::nullopt));
      // An entry names its variable apart from the preset's key_env, so both are cleared. An empty
      // name means that the entry has no variable, and there is nothing to clear.
      for (const auto& e : p.entries)
        if (!e.api_key_env.empty()) unset_.push_back(std::make_unique<ScopedEnv>(e.api_key_env, std::nullopt));
    }
    // Done last, in the body and not in the initialiser list, because the loop above must have
    // cleared the preset keys first. Whether the resolver looks at the environment now or at each
    // query, it then finds the prepared one.
    resolver_ = config::NewCredentialResolverForRoot(kRoot);
  }
  // A fixed path that no step of this class creates. It can be pinned as written, unlike the
  // temporary folder, and turns up in the settings texts made from a configuration as
  // effectiveWorkspaceRoot and as the first of effectiveWriteRoots.
  static constexpr const char* kRoot = "/pin/w";
  // Lends the resolver and keeps ownership: the pointer is good only as long as this object lives,
  // so a test has to hold the home in scope while it builds views with it.
  config::CredentialResolver* resolver() { return resolver_.get(); }

 private:
  // The order of these four members matters: each is built after those above it and destroyed
  // before them. The folder comes first and so outlives the environment settings that point into
  // it and the resolver made under them.
  fileutil::testing::TempDir home_;
  ScopedEnv env_;
  // Kept apart from env_ because these names are known only after walking the preset list, so they
  // cannot stand in its fixed initialiser.
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  // Null until the last statement of the constructor. Being declared last it is destroyed first,
  // while the variables are still in place.
  std::unique_ptr<config::CredentialResolver> resolver_;
};

// Feeds the "ProviderView full" case and, through FullSettingsConfig, the first provider of
// "SettingsView full". Both expected texts spell this provider out, so a change here has to be
// made in both. Several members hold values that the view alters or drops, as told at each of
// them.
config::ProviderEntry FullProviderEntry() {
  config::ProviderEntry p;
  p.name = "loop";
  p.kind = "openai";
  p.base_url = "https://api.loop.test/v1";
  p.chat_url = "https://api.loop.test/v1/chat";
  // The view lists only m1 and m2: the embedding model is filtered out. The default model, m2, is
  // among those kept.
  p.models = {"m1", "m2", "text-embedding-3"};
  p.models_url = "https://api.loop.test/v1/models";
  p.default_model = "m2";
  // SettingsPinHome sets this variable, so the view reports keySet and configured as true and
  // gives the environment as the source. An entry without a variable name, as in the default case,
  // reports requiresKey false, counts as configured without a key and has no source members.
  p.api_key_env = "PIN_PROVIDER_KEY";
  // Header values are not all passed on: Authorization reaches the page as [stored], while X-Team
  // keeps its value blue. The header names stay visible in both cases.
  p.headers = {{"Authorization", "Bearer sk-secret"}, {"X-Team", "blue"}};
  // The same replacement happens inside the extra body: api_key becomes [stored] and the number
  // top_k stays 4. What the page holds is thus the placeholder, and code that takes a provider
  // back from the page has to tell it from a real value.
  p.extra_body = Json{{"api_key", "sk-secret"}, {"top_k", 4}};
  p.auth_header = true;
  p.balance_url = "https://api.loop.test/balance";
  p.context_window = 128000;
  // Padding and capital are normalised by the view, which writes enabled.
  p.thinking = " Enabled ";
  // gone is not in the model list, so the view keeps only m2. Having a list at all makes
  // visionModelsConfigured true, whereas a default entry reports false together with an empty
  // list.
  p.vision_models = std::vector<std::string>{"m2", "gone"};
  p.reasoning_protocol = "openai";
  p.supported_efforts = {"low", "high"};
  p.default_effort = "low";
  // Positional as reasoning protocol, supported efforts, default effort, vision. For m1 this gives
  // anthropic, a list with max, max and true. The written override also has a thinking member,
  // which is not given here and comes out as empty text.
  p.model_overrides["m1"] = config::ProviderModelOverride{"anthropic", std::vector<std::string>{"max"}, "max", true};
  // An override with nothing set is still listed, because its model is one of the entry's. Its
  // efforts become [] and its vision null, which is how the text tells "not decided" from true or
  // false.
  p.model_overrides["m2"] = config::ProviderModelOverride{};
  // Unlike the one for m2 this override has content, and yet the view leaves it out, since other
  // is not one of the entry's models. What decides is the model name, not whether the override
  // says anything.
  p.model_overrides["other"] = config::ProviderModelOverride{"x", std::nullopt, "", false};
  return p;
}

// Written out three times in the expected texts: alone, inside the settings view and inside the
// start-up settings. The start-up call is handed no resolver and is expected to say secretSet
// false for the same variable that the other two report as true.
config::BotConfig FullBotConfig() {
  config::BotConfig b;
  b.enabled = true;
  b.model = "loop/m1";
  // The view does not pass this word on: the page is expected to get yolo. An empty mode, as in
  // the default configuration, stays empty.
  b.tool_approval_mode = "full-access";
  b.max_steps = 9;
  b.debounce_ms = 250;
  b.queue_mode = "collect";
  b.queue_cap = 5;
  b.queue_drop = "old";
  b.ignore_self_messages = true;
  b.allowlist.enabled = true;
  b.allowlist.allow_all = true;
  b.allowlist.qq_users = {"q1"};
  b.allowlist.feishu_users = {"f1"};
  b.allowlist.weixin_users = {"w1"};
  // Admins are left out of the view: the expected allowlist has users and groups for the three
  // platforms but no admins. The value hidden would be easy to find in the text if it slipped
  // through.
  b.allowlist.qq_admins = {"hidden"};
  b.allowlist.qq_groups = {"qg"};
  b.allowlist.feishu_groups = {"fg"};
  b.allowlist.weixin_groups = {"wg"};
  // Positional: enabled, app id, secret variable, sandbox. SettingsPinHome sets the variable, so
  // the view adds secretSet true; privateDomain is not given here and is written as false.
  b.qq = {true, "app", "PIN_BOT_SECRET", true};
  // The padded domain and mode come out trimmed, as lark and ws. The two values that begin with
  // hidden do not appear in the view, which shows the name of the secret's variable and whether it
  // is set. For a default configuration the view has feishu and webhook in place of these two
  // texts, while the zero view leaves them empty.
  b.feishu = {true, " lark ", "hidden-app", "PIN_BOT_SECRET", "hidden-token", " ws ", 9000, true};
  // SettingsPinHome sets no variable of this name, so tokenSet is false beside the filled
  // tokenEnv: a configured name alone does not count as a token. The account is left out of the
  // view.
  b.weixin = {true, "hidden-account", "PIN_UNSET_TOKEN", "https://wx.test"};
  config::BotConnectionConfig c;
  c.id = "c1";
  c.provider = "feishu";
  c.domain = "lark";
  c.label = "Team";
  c.enabled = true;
  c.status = "ready";
  c.model = "loop/m2";
  // Another stored word that the view turns into yolo; with full-access above, two spellings lead
  // to one word on the page, for a connection just as for the bot as a whole.
  c.tool_approval_mode = "bypass";
  c.workspace_root = "/w";
  c.last_error = "e";
  c.created_at = "2026-01-02T03:04:05Z";
  c.updated_at = "2026-01-02T03:04:06Z";
  // The default connection is written with all twelve members, empty or false, so a connection
  // drops nothing. Its empty domain also stays empty and gets no replacement.
  b.connections = {c, config::BotConnectionConfig{}};
  return b;
}

// Read by two views: the settings page and the smaller start-up settings, which take the bot and
// the desktop's look from it. Members not set here keep their defaults, which is why the expected
// text also holds values this function does not mention, such as background for closeBehavior.
config::Config FullSettingsConfig() {
  config::Config cfg;
  cfg.default_model = "loop/m1";
  cfg.agent.planner_model = "loop/m2";
  cfg.agent.subagent_model = "loop/m1";
  cfg.agent.subagent_effort = "high";
  // Padded and in upper case, this is expected on the page as on, and a default configuration
  // gives off. The page gets the outcome and not the stored word.
  cfg.agent.auto_plan = " ASK ";
  cfg.agent.temperature = 0.5;
  cfg.agent.max_steps = 40;
  cfg.agent.planner_max_steps = 8;
  // The inner quotes have to arrive escaped, as with the goal of the full tab.
  cfg.agent.system_prompt = "be \"brief\"";
  // Differs from the default, which the case without a tab shows as 2, so the text proves that the
  // value was read and not filled in. The language below does the same with zh against auto.
  cfg.agent.max_subagent_depth = 1;
  cfg.agent.reasoning_language = "zh";
  // The second, empty entry is listed too, and not skipped for want of a name. It is expected with
  // builtIn, added and keySet false, and with configured true because it names no key variable.
  cfg.providers = {FullProviderEntry(), config::ProviderEntry{}};
  // This list makes the view mark the provider loop as added. The empty entry and the official
  // provider are not in it and get added false.
  cfg.desktop.provider_access = {"loop"};
  cfg.permissions.mode = "yolo";
  // Allow and deny are filled and ask is left alone: the view writes the untouched list as [],
  // whereas the zero view has null for all three.
  cfg.permissions.allow = {"bash(ls)"};
  cfg.permissions.deny = {"web"};
  cfg.sandbox.bash = "strict";
  cfg.sandbox.network = true;
  // The effective write roots on the page are the workspace root from the facts followed by this
  // folder, so /pin/w and then /tmp/out. allowWrite itself repeats only what is configured here.
  cfg.sandbox.allow_write = {"/tmp/out"};
  // Reported as shell inside the sandbox part of the view, not in a part for tools. Left unset it
  // reads auto.
  cfg.tools.shell.prefer = "bash";
  // Carries a user and a password. The view keeps the user and takes the password out, so this
  // text must not be compared with the page's as if it had been copied.
  cfg.network.proxy_url = "http://user:pw@proxy.test:8080";
  cfg.network.no_proxy = "localhost";
  cfg.network.proxy.type = "http";
  cfg.network.proxy.server = "proxy.test";
  cfg.network.proxy.port = 8080;
  cfg.network.proxy.username = "user";
  // The view writes an empty password with passwordSet true; a configuration without one gives the
  // same empty text with false. The flag is the page's only sign that a password is stored.
  cfg.network.proxy.password = "pw";
  cfg.bot = FullBotConfig();
  // False in the case built from a default configuration, so setting it shows that the value is
  // carried over.
  cfg.desktop.expand_thinking = true;
  return cfg;
}

// No tab and no bot access: only the workspace, whose write roots the view shows.
SettingsViewFacts RootOnlyFacts() {
  // Starts from default facts, so the expected text has an empty currentModel and configPath, and
  // autoApproveTools and bypass are both false.
  SettingsViewFacts facts;
  // Gives effectiveWriteRoots its single entry and effectiveWorkspaceRoot its value. The fallback
  // view is handed the same root and yet is expected with both of them empty.
  facts.workspace_root = SettingsPinHome::kRoot;
  return facts;
}

// The settings view without its presets, which are the preset views of its
// configuration (pinned on their own).
std::string WithoutPresets(Json view) {
  // The parameter is a copy, so removing the member leaves the caller's view whole. The preset
  // list would otherwise be repeated in three long expected texts; "SettingsView presets" compares
  // it inside the view on its own.
  view.erase("providerPresets");
  // Called without an indent, dump writes everything on one line with no added spaces, the form in
  // which the expected strings are kept.
  return view.dump();
}

// Used with FullSettingsConfig, this shows which texts come from the caller and the open tab
// rather than from the configuration: currentModel, configPath and the approval flag.
SettingsViewFacts FullSettingsFacts() {
  // The tab's model is padded and comes out trimmed as loop/m2, although the configured default is
  // loop/m1: with a tab open, its model is the current one. The label ctrl is found nowhere in the
  // expected text.
  return {.workspace_root = SettingsPinHome::kRoot,
          .has_tab = true,
          .tab_model = " loop/m2 ",
          .ctrl_label = "ctrl",
          .auto_approve_tools = true,
          .bot_access = true,
          .config_path = "/pin/config.toml"};
}

// A session that offers one skill of each kind and one custom command with a hint.
class PinExtensionsSession : public control::stub::StubSession {
 public:
  // The command list is expected to have review as its only entry of kind skill, which matches
  // this list and not the wider one below.
  std::vector<skill::Skill> Skills() const override { return {PinSkill("review", "project")}; }
  // One skill more than Skills gives. The skills page and the capabilities page are expected to
  // show both, in this order and with the same scopes.
  std::vector<skill::Skill> AllSkills() const override {
    return {PinSkill("review", "project"), PinSkill("off-skill", "user")};
  }
  // Answers for one call id only. Another id gives no value, and the page is expected to receive
  // null for it; the cases ask for call_1 and call_2 to cover both ways.
  std::optional<control::ToolResultData> ToolResult(std::string_view call) const override {
    if (call != "call_1") return std::nullopt;
    // The arguments are JSON kept as text, so the written record has them as an escaped string and
    // not as a nested object. The line break at the end of the output is kept too.
    return control::ToolResultData{R"({"path":"a"})", "line 1\n"};
  }
  // Builds a new list on each call and hands out shared ownership of it, so a caller may keep the
  // list without caring how long the session lives; const keeps it from being changed through the
  // pointer.
  std::shared_ptr<const std::vector<command::Command>> Commands() const override {
    // Positional, with the name first, then description and hint. The written command has these
    // three and the kind custom.
    command::Command with_hint{"deploy", "ship it", "<env>", "", ""};
    // With an empty hint the written command has no hint member, while its empty description
    // stays.
    command::Command bare{"plain", "", "", "", ""};
    return std::make_shared<const std::vector<command::Command>>(std::vector{with_hint, bare});
  }

 private:
  // Sets the fields that the skill rows show. For review it gives the description "does review"
  // and the run mode subagent, both found in the expected text.
  static skill::Skill PinSkill(std::string name, std::string scope) {
    skill::Skill s;
    s.name = std::move(name);
    // Reads s.name and not name: the parameter was moved from in the line above, and its content
    // can no longer be relied on. The name therefore has to be assigned first.
    s.description = "does " + s.name;
    s.scope = std::move(scope);
    s.run_as = "subagent";
    return s;
  }
};

// The extension views of the settings owners composed as the App composes them, with
// the rewind pages beside them as the App makes them, and the test's folders said as
// $HOME and $WORK so the bytes do not depend on where the folders were made.
class PinExtensionsApp {
 public:
  // Builds the owners in one of two states. With the tab, the views have a workspace and a session
  // to ask; without it the skills and skill roots are expected empty and only the built-in
  // commands remain. The members are complete before this body runs, so even the early return
  // leaves an app that can be asked for its views.
  explicit PinExtensionsApp(bool with_tab) {
    if (!with_tab) return;
    auto tab = std::make_shared<WorkspaceTab>();
    // The Bound calls name the tab by this id in their argument lists, so the two have to agree.
    tab->id = "tab_pin";
    // The project scope and the root below are what the project's part of the pages rests on: the
    // first skill roots and the path of the project's hooks are expected to begin with $WORK.
    // Without a tab the project hooks are expected with an empty path.
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    // Set before the tab is handed over, so the tab has a session to answer for it from the moment
    // the owners know it.
    tab->ctrl = std::make_shared<PinExtensionsSession>();
    // Comes before the activation below, which names the tab by its id and so needs it to be known
    // already.
    app_.tab_steps().AddTab(tab);
    // The call returns an error value that reads as false on success, hence EXPECT_FALSE. A
    // failure is recorded, but the constructor goes on.
    EXPECT_FALSE(app_.tab_runtimes().opening().SetActiveTab(tab->id));
  }
  // Makes a view comparable between runs by replacing the temporary paths in its text. It works on
  // the dumped string, so it reaches a path in whichever member it stands, nested or not. A work
  // folder /tmp/ab, for instance, is found as -tmp-ab, which becomes $WORK_KEY, and as /tmp/ab
  // itself, which becomes $WORK.
  std::string Said(const Json& view) const {
    std::string text = view.dump();
    // The state folder names a project by its path with its slashes as dashes.
    text = strings::ReplaceAll(text, strings::ReplaceAll(work_.path(), "/", "-"), "$WORK_KEY");
    // The dashed form has no slashes and is a different string, so this pass cannot stand in for
    // the one before it.
    text = strings::ReplaceAll(text, work_.path(), "$WORK");
    // HOME is read when the text is made, not when the app was built, so the SettingsPinHome in
    // force then must be the one under which the views were made; with another value the real
    // folder would stay in the text. If HOME is unset, the search text is a question mark instead
    // of a path.
    return strings::ReplaceAll(text, Getenv("HOME").value_or("?"), "$HOME");
  }
  // Lends the owners so that a case can call their views directly. A result that may hold paths
  // still has to go through Said of the same object before it is compared.
  testing::SettingsOwners& app() { return app_; }
  // What the page receives of a bound method, or its error.
  std::string Bound(const char* method, Json args) {
    // A local table, made anew for each call, so adding to it leaves the owners as they were.
    shell::Methods m = app_.Methods();
    // Added before the lookup, so a name supplied by the rewind pages is found just like one of
    // the owners' own.
    rewind_pages_.AddMethods(m);
    // The name must be one that is in the table, since at does not create a missing entry as the
    // index operator of a map would. The arguments travel as a JSON array in call order, here the
    // tab id followed by the call id.
    Result<Json> got = m.at(method)(Context::Background(), args);
    // The prefix lets a refusal be pinned as a string just like a result, and keeps it from being
    // mistaken for one, since no JSON text begins with that word.
    return got ? Said(*got) : "error: " + got.error().Text();
  }

 private:
  // Declared first, so the folder is there before the constructor puts its path into the tab, and
  // it is destroyed only after the owners.
  fileutil::testing::TempDir work_;
  testing::SettingsOwners app_;
  // Made from the registry inside app_, so it has to be declared after it. Destruction runs in
  // reverse, which also ends the pages before the owners they were made from.
  RewindPages rewind_pages_{app_.tab_registry()};
};

// Appears in two cases: in a list beside a default item, and inside a save result next to a
// status. The default item writes all its members, with [] for tags and source references and a
// nested policy of empty texts and epoch 0.
knowledge::vault::ProtectedItem FullProtectedItem() {
  knowledge::vault::ProtectedItem item;
  item.id = "protected-0123456789abcdef0123456789abcdef";
  item.category = "api_key";
  item.service = "loop";
  item.account_alias = "work";
  item.tags = {"a", "b"};
  item.project_id = "p1";
  item.source_refs = {"note-1"};
  item.policy.local_mode = "strict";
  item.policy.model_send = "never";
  item.policy.epoch = 3;
  // Seconds and nanoseconds. The fraction is expected with all its nine digits, so the seconds
  // read 40.123456789 and a clock cut to micro- or milliseconds would show.
  item.created_at = Time::Unix(1765000000, 123456789);
  // One whole second later than the seconds above, and given in milliseconds. With no fraction
  // left the text ends in 41Z, without a decimal part. The default time in the empty item is
  // written as the first moment of year 1 and not left out.
  item.updated_at = Time::UnixMilli(1765000001000);
  return item;
}

// Serialised in one list with a default event, which keeps all eight members, the texts empty and
// the time at its zero value.
knowledge::vault::ProtectedAccessEvent FullAccessEvent() {
  // Positional: actor, operation, item id, purpose, decision, grant id, result, time. Five
  // nanoseconds are expected as .000000005, so the fraction is padded with leading zeros and not
  // written as .5.
  return {"trusted_local_user", "reveal", "protected-0123456789abcdef0123456789abcdef", "reveal", "allowed",
          "grant-1", "ok", Time::Unix(1765000000, 5)};
}

// Fills a command as well as a url, whatever the transport, since an empty one does not show its
// key. The default server is reduced to name, transport, status, autoStart and the counts of
// tools, prompts and resources.
ServerView FullServerView() {
  ServerView v;
  v.name = "files";
  v.transport = "stdio";
  v.status = "connected";
  v.start_intent = "automatic";
  v.runtime_state = "ready";
  // configured and auto_start are both flags and yet follow different rules: a default server
  // omits the first and writes the second as false.
  v.configured = true;
  v.auto_start = true;
  v.tier = "eager";
  v.command = "mcp-files";
  v.args = {"--root", "/w"};
  v.url = "http://127.0.0.1:9/mcp";
  // The record carries only the names of the variables and, below, of the headers; the expected
  // text has no values for either.
  v.env_keys = {"TOKEN"};
  v.header_keys = {"Authorization"};
  // The three counts differ from one another, so a swap between them would show. They are written
  // even when 0, unlike the lists and texts around them.
  v.tools = 2;
  v.prompts = 1;
  v.resources = 3;
  v.error = "e";
  // Positional as name, description, read-only hint. For write the hint is false and disappears
  // from the text, while its empty description stays; the "MCPToolView" case shows the same for a
  // single tool.
  v.tool_list = {{"read", "reads", true}, {"write", "", false}};
  v.trusted_read_only_tools = {"read"};
  v.auth_status = "required";
  v.auth_url = "https://auth.test";
  v.auth_configured = true;
  v.held_back = "trust the workspace";
  return v;
}

// Only the conflict groups are filled, so the rest of the expected text is the same as for the
// empty workbench. There the workbench's own lists are [], but the rule and relation lists inside
// the nested schema are null.
DesktopKnowledgeWorkbench GroupedWorkbench() {
  DesktopKnowledgeWorkbench wb;
  // Positional as id, items, projects, sources, evidence. The second group shows which lists may
  // vanish: itemIds stays as [], while the project, source and evidence lists are left out when
  // empty.
  wb.conflict_groups = {{"conflict-group-0123456789abcdef01234567", {"i1", "i2"}, {"p1"}, {"s1"}, {"e1"}},
                        {"conflict-group-", {}, {}, {}, {}}};
  return wb;
}

// The locals are set up first, then the records are serialised while the case table is being
// filled, and comparing starts only once the whole table exists.
TEST(WireRecords, BytesOfEachRecord) {
  // The first local, so the variables are in place before the configurations and the owners below
  // are made, and destroyed after all of them. Moving it down would let those see the environment
  // of the machine.
  SettingsPinHome settings_home;
  config::CredentialResolver* resolver = settings_home.resolver();
  // A named local because two cases read it: one by reference for the settings view and one by
  // address for the start-up settings.
  config::Config settings_cfg = FullSettingsConfig();
  config::Config preset_cfg;
  // Installs the first entry of the first preset, so that preset is expected as added, with status
  // installed and its provider named. Without a configuration the same preset reads available,
  // with null for the names. Its key is unset, so configured is false either way. Both front calls
  // need a list that is not empty.
  preset_cfg.providers.push_back(config::CuratedProviderPresets().front().entries.front());
  // The two share the home but have a work folder each, and each replaces only its own folder's
  // path. A view must therefore go through Said of the object it came from.
  PinExtensionsApp with_tab(true), without_tab(false);
  struct Case {
    const char* name;
    // Computed while the table is built, so an exception in one serialiser ends the test before
    // anything has been compared.
    std::string got;
    // In "SettingsView presets" this is not a literal but a call to ProviderPresetViews with the
    // same configuration: the case asks that the view's list and that one agree, whatever they
    // hold. Many literals use the delimiter json, and the full settings text needs it: the rule
    // bash(ls) is followed by a quote, which would end a plain raw string early.
    std::string want;
  };
  // The entries are evaluated in the order written, so the calls on the two apps run in that
  // order. Whole strings are compared, so the order of members, the escaping, 0.0 against 0, and a
  // missing member against null or [] all count. A new member of a record needs a value in its
  // builder and a change to the full text, and to the default text as well if it is written when
  // empty.
  const Case cases[] =
      {
          {"TabMeta full", ToJson(FullTabMeta()).dump(),
           R"({"id":"tab_a","sessionId":"session_1","bindingId":"binding_1","scope":"project","workspaceRoot":"/w","workspaceName":"w","workspacePath":"/w/p","gitBranch":"main","topicId":"topic_1","topicTitle":"Title","sessionPath":"/s/a.jsonl","readOnly":true,"projectColor":"#ff0000","label":"Label","ready":true,"running":true,"pendingPrompt":true,"backgroundJobs":2,"cancelRequested":true,"cancellable":true,"submissionId":"sub_1","runGeneration":18446744073709551615,"turnStartedAt":1765000000000,"mode":"plan","collaborationMode":"plan","toolApprovalMode":"auto","tokenMode":"economy","studentMode":true,"skillProfile":"student","goal":"ship \"it\"","goalStatus":"running","autoResearch":{"taskId":"ar_1","status":"running","iteration":3,"pivotRequired":true,"staleCount":1},"recovered":true,"recoveryReason":"crash","recoveryDigest":"d1","recoveryParentId":"p1","startupErr":"boom","unsaved":true,"unsavedFolder":"/s","workspaceGone":true,"active":true,"cwd":"/w/p"})"},
          {"TabMeta empty", ToJson(TabMeta{}).dump(),
           R"({"id":"","sessionId":"","bindingId":"","scope":"","workspaceRoot":"","workspaceName":"","topicId":"","topicTitle":"","label":"","ready":false,"running":false,"cancellable":false,"mode":"","collaborationMode":"","toolApprovalMode":"","tokenMode":"","studentMode":false,"skillProfile":"","active":false,"cwd":""})"},
          {"TabMeta list", ToJson(std::vector<TabMeta>{}).dump(), R"([])"},
          {"ContextInfo full", Json(FullContextInfo()).dump(),
           R"({"used":1200,"window":64000,"sessionTokens":320,"compactRatio":0.8,"sessionCost":0.125,"sessionCurrency":"USD","mixedCurrency":true,"pricingIncomplete":true,"cacheHitTokens":200,"cacheMissTokens":100,"sources":{"openai":{"promptTokens":5,"completionTokens":0,"totalTokens":0,"reasoningTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"requestCount":0,"mixedCurrency":false,"pricingIncomplete":false}}})"},
          {"ContextInfo empty", Json(ContextInfo{}).dump(),
           R"({"used":0,"window":0,"sessionTokens":0,"sessionCost":0.0,"mixedCurrency":false,"pricingIncomplete":false})"},
          {"BalanceInfo full", Json(BalanceInfo{true, "$1.00", "e", "ready", 17}).dump(),
           R"({"available":true,"display":"$1.00","err":"e","status":"ready","updatedAt":17})"},
          {"BalanceInfo empty", Json(BalanceInfo{}).dump(),
           R"({"available":false,"display":"","status":""})"},
          {"JobDetailView", Json(JobDetailView{"j", "bash", "l", "done", "out\n"}).dump(),
           R"({"id":"j","kind":"bash","label":"l","status":"done","output":"out\n"})"},
          {"AutoResearchStatusView full", Json(FullResearchStatus()).dump(),
           R"({"taskId":"ar_1","goal":"g","status":"running","iteration":4,"currentDirection":"d","staleCount":1,"pivotCount":2,"pivotRequired":true,"lastHeartbeatAt":"2026-01-02T03:04:05Z","findingCount":3,"openCriteria":[{"id":"c1","description":"first","required":true,"evidenceCount":2,"status":"open"},{"id":"c2","description":"","required":false,"evidenceCount":0,"status":""}],"blocker":"b","taskPath":"/t","nextRequiredAction":"n"})"},
          {"AutoResearchStatusView empty", Json(AutoResearchStatusView{}).dump(),
           R"({"taskId":"","goal":"","status":"","iteration":0,"currentDirection":"","staleCount":0,"pivotCount":0,"pivotRequired":false,"lastHeartbeatAt":"","findingCount":0,"openCriteria":[],"blocker":"","taskPath":"","nextRequiredAction":""})"},
          {"AutoResearchFindingView full",
           Json(
               AutoResearchFindingView{"f", "k", "s", "src", "cmd", {"a", "b"}, true, "2026-01-02T03:04:05Z"})
               .dump(),
           R"({"id":"f","kind":"k","summary":"s","source":"src","command":"cmd","paths":["a","b"],"accepted":true,"createdAt":"2026-01-02T03:04:05Z"})"},
          {"AutoResearchFindingView empty", Json(AutoResearchFindingView{}).dump(),
           R"({"id":"","kind":"","summary":"","source":"","accepted":false,"createdAt":""})"},
          {"TabStatusMeta full", Json(FullStatusMeta()).dump(),
           R"({"label":"L","sessionId":"S","bindingId":"B","sessionPath":"/s.jsonl","ready":true,"startupErr":"e","eventChannel":"agent:event","cwd":"/c","workspaceRoot":"/w","workspaceName":"w","workspacePath":"/w/p","gitBranch":"b","imageInputEnabled":true,"imageGenerationEnabled":true,"autoApproveTools":true,"bypass":true,"collaborationMode":"plan","toolApprovalMode":"yolo","tokenMode":"full","goal":"g","goalStatus":"running","autoResearch":{"taskId":"ar","status":"done","iteration":0,"pivotRequired":false,"staleCount":0}})"},
          {"TabStatusMeta empty", Json(TabStatusMeta{}).dump(),
           R"({"label":"","sessionId":"","bindingId":"","ready":false,"eventChannel":"agent:event","cwd":"","imageInputEnabled":false,"imageGenerationEnabled":false,"autoApproveTools":false,"bypass":false,"collaborationMode":"","toolApprovalMode":"","tokenMode":""})"},
          {"tabs file", EncodeTabsFile(FullTabsFile()), R"({
  "tabs": [
    {
      "id": "",
      "scope": "",
      "workspaceRoot": "",
      "topicId": "",
      "skillProfile": ""
    },
    {
      "id": "tab_b",
      "scope": "global",
      "workspaceRoot": "/w",
      "topicId": "t",
      "sessionPath": "/s.jsonl",
      "readOnly": true,
      "model": "loop/m",
      "effort": "",
      "tokenMode": "economy",
      "mode": "plan-yolo",
      "goal": "g",
      "toolApprovalMode": "yolo",
      "studentMode": true,
      "skillProfile": "student"
    }
  ],
  "activeTab": "tab_b"
})"},
          {"CheckpointMeta full", Json(FullCheckpoint()).dump(),
           R"({"turn":3,"prompt":"p","files":["a","b"],"fileCount":70,"filesTruncated":true,"turnFiles":["a"],"turnFileCount":1,"turnFilesTruncated":true,"time":1765000000000,"canCode":true,"canConversation":true,"conversationTurns":2})"},
          {"CheckpointMeta empty", Json(CheckpointMeta{}).dump(),
           R"({"turn":0,"prompt":"","files":[],"fileCount":0,"turnFiles":[],"turnFileCount":0,"time":0,"canCode":false,"canConversation":false,"conversationTurns":0})"},
          {"RewindPreviewView full", Json(FullRewindPreview()).dump(),
           R"({"planID":"plan_1","turn":2,"scope":"both","items":[{"path":"a","action":"write","conflict":"modified"},{"path":"b","action":"delete"}],"hasConflicts":true,"conversationTurns":1})"},
          {"RewindPreviewView empty", Json(RewindPreviewView{}).dump(),
           R"({"planID":"","turn":0,"scope":"","items":[],"hasConflicts":false,"conversationTurns":0})"},
          {"RewindResultView full",
           Json(RewindResultView{
                    {"w"}, {"d1", "d2"}, {"u"}, "partial", "undo_1", true, "boom",
                    {{"en", "boom"}, {"zh", "砰"}, {"zh-TW", "碰"}}, "stale", Error::New("boom")})
               .dump(),
           R"({"written":["w"],"deleted":["d1","d2"],"unchanged":["u"],"outcome":"partial","undoID":"undo_1","incomplete":true,"error":"boom","errorForms":{"en":"boom","zh":"砰","zh-TW":"碰"},"authority":"stale"})"},
          {"RewindResultView empty", Json(RewindResultView{}).dump(),
           R"({"written":[],"deleted":[],"unchanged":[],"outcome":"","incomplete":false})"},
          {"ModelInfo", ToJson(ModelInfo{"p/m", "p", "m", true}).dump(),
           R"({"ref":"p/m","provider":"p","model":"m","current":true})"},
          {"EffortInfo full", ToJson(EffortInfo{true, "high", "medium", {"low", "high"}}).dump(),
           R"({"supported":true,"current":"high","default":"medium","levels":["low","high"]})"},
          {"EffortInfo empty", ToJson(EffortInfo{}).dump(),
           R"({"supported":false,"current":"auto","default":"","levels":[]})"},
          {"TopicMeta", Json(TopicMeta{"t", "T", 1765000000000}).dump(),
           R"({"id":"t","title":"T","createdAt":1765000000000})"},
          {"WorkspaceMeta", Json(WorkspaceMeta{"/w", "w", true}).dump(),
           R"({"path":"/w","name":"w","current":true})"},
          {"WorkspaceMeta gone", Json(WorkspaceMeta{"/w", "w", false, true}).dump(),
           R"({"path":"/w","name":"w","current":false,"gone":true})"},
          {"ProjectNode full", Json(FullProjectNode()).dump(),
           R"({"key":"p1","kind":"project","label":"P","root":"/w","topicId":"t","sessionPath":"/s.jsonl","projectColor":"#00ff00","turns":3,"createdAt":1765000000000,"lastActivityAt":1765000000001,"open":true,"running":true,"unsaved":true,"gone":true,"status":"running","pinned":true,"recovered":true,"recoveryReason":"crash","recoveryDigest":"d","recoveryParentId":"p","children":[{"key":"s1","kind":"session","label":"S","sessionPath":"/s.jsonl","turns":4},{"key":"","kind":"","label":""}]})"},
          {"ProjectNode empty", Json(ProjectNode{}).dump(), R"({"key":"","kind":"","label":""})"},
          {"ProjectNode list", ProjectTreeJson({}).dump(), R"([])"},
          {"HookConfigView full",
           Json(HookConfigView{"PreToolUse", "bash", "echo hi", "d", 5000, "/w"}).dump(),
           R"({"event":"PreToolUse","match":"bash","command":"echo hi","description":"d","timeout":5000,"cwd":"/w"})"},
          {"HookConfigView empty", Json(HookConfigView{}).dump(), R"({"event":"","command":""})"},
          {"ContextPanelInfo full", Json(FullContextPanel()).dump(),
           R"({"usedTokens":1,"windowTokens":2,"promptTokens":3,"completionTokens":4,"totalTokens":5,"reasoningTokens":6,"cacheHitTokens":7,"cacheMissTokens":8,"sessionCacheHitTokens":9,"sessionCacheMissTokens":10,"sessionCompletionTokens":11,"requestCount":12,"elapsedMs":13,"sessionCost":1.5,"sessionCurrency":"EUR","sessionCostUsd":1.75,"mixedCurrency":true,"pricingIncomplete":true,"sources":{"s":{"promptTokens":0,"completionTokens":0,"totalTokens":0,"reasoningTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"requestCount":0,"mixedCurrency":false,"pricingIncomplete":false}},"readFiles":[{"path":"a.txt","turn":1,"time":2,"offset":3,"limit":4,"truncated":true}],"changedFiles":[{"path":"b.txt","sources":["edit"],"turns":[1,2],"latestPrompt":"fix it","latestTime":99},{"path":"c.txt","sources":[],"turns":[]}]})"},
          {"ContextPanelInfo empty", Json(ContextPanelInfo{}).dump(),
           R"({"usedTokens":0,"windowTokens":0,"promptTokens":0,"completionTokens":0,"totalTokens":0,"reasoningTokens":0,"cacheHitTokens":0,"cacheMissTokens":0,"sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"sessionCompletionTokens":0,"requestCount":0,"elapsedMs":0,"sessionCost":0.0,"mixedCurrency":false,"pricingIncomplete":false,"readFiles":[],"changedFiles":[]})"},
          {"MemoryView full", Json(FullMemoryView()).dump(),
           R"({"docs":[{"path":"/m/KESTRUNE.md","scope":"project","body":"be brief"}],"facts":[{"name":"n","description":"d","type":"user","body":"b","title":"T"},{"name":"n2","description":"d2","type":"project","body":"b2"}],"archives":[{"name":"old","description":"gone","type":"user","body":"x","path":"/m/old.md","archivedAt":"2026-01-02T03:04:05Z"},{"name":"","description":"","type":"","body":"","path":""}],"scopes":[{"scope":"user","path":"/u"}],"storeDir":"/m","available":true,"storeGlobalDir":"/g"})"},
          {"MemoryView empty", Json(MemoryView{}).dump(),
           R"({"docs":[],"facts":[],"archives":[],"scopes":[],"storeDir":"","available":false})"},
          {"MemorySuggestionsView full",
           Json(MemorySuggestionsView{{{"m", "n", "t", "d", "user", "b", "r", {"e"}}},
                                      {{"s", "n", "d", "project", "b", "r", {}}},
                                      "2026-01-02T03:04:05Z",
                                      true,
                                      "local-history"})
               .dump(),
           R"({"memories":[{"id":"m","name":"n","title":"t","description":"d","type":"user","body":"b","reason":"r","evidence":["e"]}],"skills":[{"id":"s","name":"n","description":"d","scope":"project","body":"b","reason":"r","evidence":[]}],"generatedAt":"2026-01-02T03:04:05Z","available":true,"source":"local-history"})"},
          {"MemorySuggestionsView empty", Json(MemorySuggestionsView{}).dump(),
           R"({"memories":[],"skills":[],"generatedAt":"","available":false,"source":""})"},
          {"PromptHistoryResult full",
           Json(
               PromptHistoryResult{std::vector<PromptHistoryEntry>{{"hi", 5, "/s.jsonl", 2}}, "n", "c", true})
               .dump(),
           R"({"entries":[{"text":"hi","at":5,"sessionPath":"/s.jsonl","turn":2}],"nonce":"n","olderCursor":"c","hasOlder":true})"},
          {"PromptHistoryResult none", Json(PromptHistoryResult{}).dump(),
           R"({"entries":null,"nonce":"","hasOlder":false})"},
          {"PromptHistoryResult empty",
           Json(PromptHistoryResult{std::vector<PromptHistoryEntry>{}, "", "", false}).dump(),
           R"({"entries":[],"nonce":"","hasOlder":false})"},
          {"ProviderView full",
           ProviderViewFromEntry(false, true, SettingsPinHome::kRoot, resolver, FullProviderEntry()).dump(), R"json({"name":"loop","builtIn":false,"added":true,"kind":"openai","baseUrl":"https://api.loop.test/v1","chatUrl":"https://api.loop.test/v1/chat","modelsUrl":"https://api.loop.test/v1/models","apiKeyEnv":"PIN_PROVIDER_KEY","balanceUrl":"https://api.loop.test/balance","models":["m1","m2"],"visionModels":["m2"],"visionModelsConfigured":true,"default":"m2","headers":{"Authorization":"[stored]","X-Team":"blue"},"extraBody":{"api_key":"[stored]","top_k":4},"authHeader":true,"contextWindow":128000,"reasoningProtocol":"openai","thinking":"enabled","supportedEfforts":["low","high"],"defaultEffort":"low","modelOverrides":[{"model":"m1","reasoningProtocol":"anthropic","thinking":"","supportedEfforts":["max"],"defaultEffort":"max","vision":true},{"model":"m2","reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","vision":null}],"keySet":true,"requiresKey":true,"configured":true,"keySource":"environment variable","keySourceKind":"environment"})json"},
          {"ProviderView empty",
           ProviderViewFromEntry(true, false, SettingsPinHome::kRoot, resolver, config::ProviderEntry{}).dump(),
           R"json({"name":"","builtIn":true,"added":false,"kind":"","baseUrl":"","chatUrl":"","modelsUrl":"","apiKeyEnv":"","balanceUrl":"","models":[],"visionModels":[],"visionModelsConfigured":false,"default":"","headers":{},"extraBody":{},"authHeader":false,"contextWindow":0,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":false,"configured":true})json"},
          {"ProviderView official", OfficialProviderViews({"deepseek"}, SettingsPinHome::kRoot, resolver).dump(),
           R"json([{"name":"deepseek","builtIn":true,"added":true,"kind":"openai","baseUrl":"https://api.deepseek.com","chatUrl":"","modelsUrl":"","apiKeyEnv":"DEEPSEEK_API_KEY","balanceUrl":"https://api.deepseek.com/user/balance","models":["deepseek-v4-flash","deepseek-v4-pro"],"visionModels":[],"visionModelsConfigured":false,"default":"deepseek-v4-flash","headers":{},"extraBody":{},"authHeader":false,"contextWindow":1000000,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":true,"configured":false}])json"},
          {"ProviderPresetView none configured", ProviderPresetViews(nullptr, SettingsPinHome::kRoot, resolver).dump(),
           R"json([{"id":"kimi-cn","label":"Kimi CN API","description":"Moonshot Kimi China OpenAI-compatible API.","keyEnv":"KIMI_API_KEY","providerNames":["kimi-cn"],"models":["kimi-k2.7-code","kimi-k2.7-code-highspeed","kimi-k2.6","kimi-k2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"kimi-global","label":"Kimi Global API","description":"Moonshot Kimi international OpenAI-compatible API.","keyEnv":"MOONSHOT_API_KEY","providerNames":["kimi-global"],"models":["kimi-k2.7-code","kimi-k2.7-code-highspeed","kimi-k2.6","kimi-k2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"kimi-coding-plan","label":"Kimi Coding Plan","description":"Kimi Coding Plan via its dedicated Anthropic-compatible endpoint.","keyEnv":"KIMI_CODING_API_KEY","providerNames":["kimi-coding-plan"],"models":["kimi-for-coding"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-api","label":"MiMo API","description":"Xiaomi MiMo direct API with text and vision-capable models.","keyEnv":"MIMO_API_KEY","providerNames":["mimo-api"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-anthropic","label":"MiMo Anthropic","description":"Xiaomi MiMo direct Anthropic-compatible endpoint.","keyEnv":"MIMO_API_KEY","providerNames":["mimo-anthropic"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-cn","label":"MiMo Token Plan CN","description":"Xiaomi MiMo token-plan China endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-cn"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-cn-anthropic","label":"MiMo Token Plan CN Anthropic","description":"Xiaomi MiMo token-plan China Anthropic-compatible endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-cn-anthropic"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-sgp","label":"MiMo Token Plan SGP","description":"Xiaomi MiMo token-plan Singapore endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-sgp"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-sgp-anthropic","label":"MiMo Token Plan SGP Anthropic","description":"Xiaomi MiMo token-plan Singapore Anthropic-compatible endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-sgp-anthropic"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-ams","label":"MiMo Token Plan AMS","description":"Xiaomi MiMo token-plan Amsterdam endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-ams"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"mimo-token-plan-ams-anthropic","label":"MiMo Token Plan AMS Anthropic","description":"Xiaomi MiMo token-plan Amsterdam Anthropic-compatible endpoint.","keyEnv":"MIMO_TOKEN_PLAN_API_KEY","providerNames":["mimo-token-plan-ams-anthropic"],"models":["mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"minimax-cn-api","label":"MiniMax CN API","description":"MiniMax China OpenAI-compatible M-series API endpoint.","keyEnv":"MINIMAX_API_KEY","providerNames":["minimax-cn-api"],"models":["MiniMax-M3","MiniMax-M2.7","MiniMax-M2.7-highspeed"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"minimax-global-api","label":"MiniMax Global API","description":"MiniMax international OpenAI-compatible M-series API endpoint.","keyEnv":"MINIMAX_API_KEY","providerNames":["minimax-global-api"],"models":["MiniMax-M3","MiniMax-M2.7","MiniMax-M2.7-highspeed"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"minimax-cn-anthropic","label":"MiniMax CN Anthropic","description":"MiniMax China Anthropic-compatible M-series endpoint.","keyEnv":"MINIMAX_PLAN_API_KEY","providerNames":["minimax-cn-anthropic"],"models":["MiniMax-M3","MiniMax-M2.7","MiniMax-M2.7-highspeed"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"minimax-global-anthropic","label":"MiniMax Global Anthropic","description":"MiniMax international Anthropic-compatible endpoint with Bearer auth.","keyEnv":"MINIMAX_API_KEY","providerNames":["minimax-global-anthropic"],"models":["MiniMax-M3","MiniMax-M2.7","MiniMax-M2.7-highspeed"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"glm-cn","label":"GLM CN API","description":"Zhipu GLM China OpenAI-compatible API with thinking controls.","keyEnv":"GLM_API_KEY","providerNames":["glm-cn"],"models":["glm-5.2","glm-5.1","glm-5","glm-5-turbo","glm-5v-turbo","glm-4.7","glm-4.7-flash","glm-4.7-flashx","glm-4.6","glm-4.5","glm-4.5-air","glm-4.5-flash"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"zai-global","label":"Z.AI Global API","description":"Z.AI international OpenAI-compatible GLM API.","keyEnv":"ZAI_API_KEY","providerNames":["zai-global"],"models":["glm-5.2","glm-5.1","glm-5","glm-5-turbo","glm-5v-turbo","glm-4.7","glm-4.7-flash","glm-4.7-flashx","glm-4.6","glm-4.5","glm-4.5-air","glm-4.5-flash"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"glm-coding-plan-cn","label":"GLM Coding Plan CN","description":"Zhipu GLM China coding-plan endpoint.","keyEnv":"GLM_PLAN_API_KEY","providerNames":["glm-coding-plan-cn"],"models":["glm-5.2","glm-5.1","glm-5","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"glm-coding-plan-cn-anthropic","label":"GLM Coding Plan CN Anthropic","description":"Zhipu GLM China coding-plan Anthropic-compatible endpoint.","keyEnv":"GLM_PLAN_API_KEY","providerNames":["glm-coding-plan-cn-anthropic"],"models":["glm-5.2[1m]","glm-5.2","glm-5.1","glm-5","glm-4.7","glm-4.5-air"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"zai-coding-plan-global","label":"Z.AI Coding Plan Global","description":"Z.AI international coding-plan endpoint.","keyEnv":"ZAI_CODING_API_KEY","providerNames":["zai-coding-plan-global"],"models":["glm-5.2","glm-5.1","glm-5","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"zai-coding-plan-global-anthropic","label":"Z.AI Coding Plan Global Anthropic","description":"Z.AI international coding-plan Anthropic-compatible endpoint.","keyEnv":"ZAI_CODING_API_KEY","providerNames":["zai-coding-plan-global-anthropic"],"models":["glm-5.2[1m]","glm-5.2","glm-5.1","glm-5","glm-4.7","glm-4.5-air"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"opencode-go","label":"OpenCode Go","description":"OpenCode Go relay with per-model capability overrides.","keyEnv":"OPENCODE_GO_API_KEY","providerNames":["opencode-go"],"models":["glm-5.2","glm-5.1","kimi-k2.7-code","kimi-k2.6","deepseek-v4-pro","deepseek-v4-flash","mimo-v2.5-pro","mimo-v2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"opencode-go-anthropic","label":"OpenCode Go Anthropic","description":"OpenCode Go subscription Anthropic-compatible route for Qwen and MiniMax models.","keyEnv":"OPENCODE_GO_API_KEY","providerNames":["opencode-go-anthropic"],"models":["qwen3.7-plus","qwen3.7-max","qwen3.6-plus","minimax-m3","minimax-m2.7","minimax-m2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"opencode-zen-anthropic","label":"OpenCode Zen Anthropic","description":"OpenCode Zen Anthropic-compatible route for Claude and Qwen models.","keyEnv":"OPENCODE_API_KEY","providerNames":["opencode-zen-anthropic"],"models":["claude-sonnet-4-6","claude-opus-4-8","claude-haiku-4-5","qwen3.6-plus","qwen3.5-plus","qwen3.6-plus-free"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-cn","label":"Qwen CN API","description":"Alibaba DashScope China standard OpenAI-compatible endpoint.","keyEnv":"QWEN_API_KEY","providerNames":["qwen-cn"],"models":["qwen3.7-plus","qwen3.7-max","qwen3.6-plus","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","MiniMax-M2.5","glm-5","glm-4.7","kimi-k2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-global","label":"Qwen Global API","description":"Alibaba DashScope international standard OpenAI-compatible endpoint.","keyEnv":"QWEN_API_KEY","providerNames":["qwen-global"],"models":["qwen3.7-plus","qwen3.7-max","qwen3.6-plus","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","MiniMax-M2.5","glm-5","glm-4.7","kimi-k2.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-coding-plan-cn","label":"Qwen Coding Plan CN","description":"Alibaba Cloud Qwen Coding Plan China endpoint.","keyEnv":"QWEN_CODING_API_KEY","providerNames":["qwen-coding-plan-cn"],"models":["qwen3.7-plus","qwen3.6-plus","kimi-k2.5","glm-5","MiniMax-M2.5","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-coding-plan-cn-anthropic","label":"Qwen Coding Plan CN Anthropic","description":"Alibaba Cloud Qwen Coding Plan China Anthropic-compatible endpoint.","keyEnv":"QWEN_CODING_API_KEY","providerNames":["qwen-coding-plan-cn-anthropic"],"models":["qwen3.7-plus","qwen3.6-plus","kimi-k2.5","glm-5","MiniMax-M2.5","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-coding-plan-global","label":"Qwen Coding Plan Global","description":"Alibaba Cloud Qwen Coding Plan international endpoint.","keyEnv":"QWEN_CODING_API_KEY","providerNames":["qwen-coding-plan-global"],"models":["qwen3.7-plus","qwen3.6-plus","kimi-k2.5","glm-5","MiniMax-M2.5","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"qwen-coding-plan-global-anthropic","label":"Qwen Coding Plan Global Anthropic","description":"Alibaba Cloud Qwen Coding Plan international Anthropic-compatible endpoint.","keyEnv":"QWEN_CODING_API_KEY","providerNames":["qwen-coding-plan-global-anthropic"],"models":["qwen3.7-plus","qwen3.6-plus","kimi-k2.5","glm-5","MiniMax-M2.5","qwen3.5-plus","qwen3-max-2026-01-23","qwen3-coder-next","qwen3-coder-plus","glm-4.7"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"stepfun","label":"StepFun","description":"StepFun coding-plan OpenAI-compatible endpoint.","keyEnv":"STEPFUN_API_KEY","providerNames":["stepfun"],"models":["step-3.7-flash","step-3.5-flash","step-3.5-flash-2603"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"stepfun-anthropic","label":"StepFun Anthropic","description":"StepFun coding-plan Anthropic-compatible endpoint.","keyEnv":"STEPFUN_API_KEY","providerNames":["stepfun-anthropic"],"models":["step-3.7-flash","step-3.5-flash","step-3.5-flash-2603"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"novita","label":"NovitaAI","description":"NovitaAI OpenAI-compatible multi-model gateway.","keyEnv":"NOVITA_API_KEY","providerNames":["novita"],"models":["zai-org/glm-5.2","moonshotai/kimi-k2.7-code","minimax/minimax-m3","deepseek/deepseek-v4-pro","deepseek/deepseek-v4-flash","qwen/qwen3.7-max","qwen/qwen3.6-plus","zai-org/glm-5v-turbo"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"gmi","label":"GMI Cloud","description":"GMI Cloud direct multi-model OpenAI-compatible gateway.","keyEnv":"GMI_API_KEY","providerNames":["gmi"],"models":["zai-org/GLM-5.2-FP8","deepseek-ai/DeepSeek-V4-Pro","deepseek-ai/DeepSeek-V4-Flash","moonshotai/Kimi-K2.7-Code","anthropic/claude-sonnet-4.6","openai/gpt-5.5"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"vercel-ai-gateway","label":"Vercel AI Gateway","description":"Vercel AI Gateway via Anthropic-compatible Messages API.","keyEnv":"AI_GATEWAY_API_KEY","providerNames":["vercel-ai-gateway"],"models":["anthropic/claude-sonnet-4.6","anthropic/claude-opus-4.8","openai/gpt-5.4","openai/gpt-5.4-pro","moonshotai/kimi-k2.7-code","zai/glm-5.2","deepseek/deepseek-v4-pro"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"huggingface","label":"HuggingFace Router","description":"HuggingFace Inference Router OpenAI-compatible endpoint.","keyEnv":"HF_TOKEN","providerNames":["huggingface"],"models":["zai-org/GLM-5.2","deepseek-ai/DeepSeek-V3.2","Qwen/Qwen3.5-72B-Instruct"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"nvidia","label":"NVIDIA NIM","description":"NVIDIA NIM OpenAI-compatible accelerated inference endpoint.","keyEnv":"NVIDIA_API_KEY","providerNames":["nvidia"],"models":["nvidia/nemotron-3-nano-30b-a3b","nvidia/nemotron-3-super-120b-a12b","nvidia/nemotron-3-ultra-550b-a55b","deepseek-ai/deepseek-v4-pro","qwen/qwen3.5-397b-a17b"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"kilocode","label":"KiloCode","description":"Kilo Code gateway OpenAI-compatible endpoint.","keyEnv":"KILOCODE_API_KEY","providerNames":["kilocode"],"models":["kilo/auto"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false},{"id":"ollama-cloud","label":"Ollama Cloud","description":"Hosted Ollama Cloud OpenAI-compatible endpoint with max reasoning effort.","keyEnv":"OLLAMA_API_KEY","providerNames":["ollama-cloud"],"models":["glm-5.2","kimi-k2.7-code","deepseek-v4-pro","deepseek-v4-flash","minimax-m3","nemotron-3-nano:30b","qwen3-coder-next"],"added":false,"status":"available","statusProviderNames":null,"keySet":false,"requiresKey":true,"configured":false}])json"},
          {"ProviderPresetView one installed", ProviderPresetViews(&preset_cfg, SettingsPinHome::kRoot, resolver).at(0).dump(), R"json({"id":"kimi-cn","label":"Kimi CN API","description":"Moonshot Kimi China OpenAI-compatible API.","keyEnv":"KIMI_API_KEY","providerNames":["kimi-cn"],"models":["kimi-k2.7-code","kimi-k2.7-code-highspeed","kimi-k2.6","kimi-k2.5"],"added":true,"status":"installed","statusProviderNames":["kimi-cn"],"keySet":false,"requiresKey":true,"configured":false})json"},
          {"BotSettingsView full", BotSettingsViewJson(FullBotConfig(), resolver).dump(), R"json({"enabled":true,"model":"loop/m1","toolApprovalMode":"yolo","maxSteps":9,"debounceMs":250,"queueMode":"collect","queueCap":5,"queueDrop":"old","ignoreSelfMessages":true,"allowlist":{"enabled":true,"allowAll":true,"qqUsers":["q1"],"feishuUsers":["f1"],"weixinUsers":["w1"],"qqGroups":["qg"],"feishuGroups":["fg"],"weixinGroups":["wg"]},"qq":{"enabled":true,"appId":"app","appSecretEnv":"PIN_BOT_SECRET","secretSet":true,"sandbox":true,"privateDomain":false},"feishu":{"enabled":true,"domain":"lark","appSecretEnv":"PIN_BOT_SECRET","secretSet":true,"mode":"ws","webhookPort":9000,"requireMention":true},"weixin":{"enabled":true,"tokenEnv":"PIN_UNSET_TOKEN","apiBase":"https://wx.test","tokenSet":false},"connections":[{"id":"c1","provider":"feishu","domain":"lark","label":"Team","enabled":true,"status":"ready","model":"loop/m2","toolApprovalMode":"yolo","workspaceRoot":"/w","lastError":"e","createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z"},{"id":"","provider":"","domain":"","label":"","enabled":false,"status":"","model":"","toolApprovalMode":"","workspaceRoot":"","lastError":"","createdAt":"","updatedAt":""}]})json"},
          {"BotSettingsView empty", BotSettingsViewJson(config::BotConfig{}, nullptr).dump(), R"json({"enabled":false,"model":"","toolApprovalMode":"","maxSteps":0,"debounceMs":0,"queueMode":"","queueCap":0,"queueDrop":"","ignoreSelfMessages":false,"allowlist":{"enabled":false,"allowAll":false,"qqUsers":[],"feishuUsers":[],"weixinUsers":[],"qqGroups":[],"feishuGroups":[],"weixinGroups":[]},"qq":{"enabled":false,"appId":"","appSecretEnv":"","secretSet":false,"sandbox":false,"privateDomain":false},"feishu":{"enabled":false,"domain":"feishu","appSecretEnv":"","secretSet":false,"mode":"webhook","webhookPort":0,"requireMention":false},"weixin":{"enabled":false,"tokenEnv":"","apiBase":"","tokenSet":false},"connections":[]})json"},
          {"SettingsView full", WithoutPresets(SettingsViewFromConfig(FullSettingsFacts(), settings_cfg, resolver)), R"json({"defaultModel":"loop/m1","currentModel":"loop/m2","knowledgeModelMode":"follow_session","knowledgeModelRef":"","plannerModel":"loop/m2","subagentModel":"loop/m1","subagentEffort":"high","autoPlan":"on","providers":[{"name":"loop","builtIn":false,"added":true,"kind":"openai","baseUrl":"https://api.loop.test/v1","chatUrl":"https://api.loop.test/v1/chat","modelsUrl":"https://api.loop.test/v1/models","apiKeyEnv":"PIN_PROVIDER_KEY","balanceUrl":"https://api.loop.test/balance","models":["m1","m2"],"visionModels":["m2"],"visionModelsConfigured":true,"default":"m2","headers":{"Authorization":"[stored]","X-Team":"blue"},"extraBody":{"api_key":"[stored]","top_k":4},"authHeader":true,"contextWindow":128000,"reasoningProtocol":"openai","thinking":"enabled","supportedEfforts":["low","high"],"defaultEffort":"low","modelOverrides":[{"model":"m1","reasoningProtocol":"anthropic","thinking":"","supportedEfforts":["max"],"defaultEffort":"max","vision":true},{"model":"m2","reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","vision":null}],"keySet":true,"requiresKey":true,"configured":true,"keySource":"environment variable","keySourceKind":"environment"},{"name":"","builtIn":false,"added":false,"kind":"","baseUrl":"","chatUrl":"","modelsUrl":"","apiKeyEnv":"","balanceUrl":"","models":[],"visionModels":[],"visionModelsConfigured":false,"default":"","headers":{},"extraBody":{},"authHeader":false,"contextWindow":0,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":false,"configured":true}],"officialProviders":[{"name":"deepseek","builtIn":true,"added":false,"kind":"openai","baseUrl":"https://api.deepseek.com","chatUrl":"","modelsUrl":"","apiKeyEnv":"DEEPSEEK_API_KEY","balanceUrl":"https://api.deepseek.com/user/balance","models":["deepseek-v4-flash","deepseek-v4-pro"],"visionModels":[],"visionModelsConfigured":false,"default":"deepseek-v4-flash","headers":{},"extraBody":{},"authHeader":false,"contextWindow":1000000,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":true,"configured":false}],"permissions":{"mode":"yolo","allow":["bash(ls)"],"ask":[],"deny":["web"]},"sandbox":{"bash":"strict","network":true,"workspaceRoot":"","allowWrite":["/tmp/out"],"effectiveWriteRoots":["/pin/w","/tmp/out"],"effectiveWorkspaceRoot":"/pin/w","shell":"bash"},"network":{"proxyMode":"auto","proxyUrl":"http://user@proxy.test:8080","noProxy":"localhost","proxy":{"type":"http","server":"proxy.test","port":8080,"username":"user","password":"","passwordSet":true}},"agent":{"temperature":0.5,"maxSteps":40,"plannerMaxSteps":8,"systemPrompt":"be \"brief\"","maxSubagentDepth":1,"coldResumePrune":true,"reasoningLanguage":"zh"},"bot":{"enabled":true,"model":"loop/m1","toolApprovalMode":"yolo","maxSteps":9,"debounceMs":250,"queueMode":"collect","queueCap":5,"queueDrop":"old","ignoreSelfMessages":true,"allowlist":{"enabled":true,"allowAll":true,"qqUsers":["q1"],"feishuUsers":["f1"],"weixinUsers":["w1"],"qqGroups":["qg"],"feishuGroups":["fg"],"weixinGroups":["wg"]},"qq":{"enabled":true,"appId":"app","appSecretEnv":"PIN_BOT_SECRET","secretSet":true,"sandbox":true,"privateDomain":false},"feishu":{"enabled":true,"domain":"lark","appSecretEnv":"PIN_BOT_SECRET","secretSet":true,"mode":"ws","webhookPort":9000,"requireMention":true},"weixin":{"enabled":true,"tokenEnv":"PIN_UNSET_TOKEN","apiBase":"https://wx.test","tokenSet":false},"connections":[{"id":"c1","provider":"feishu","domain":"lark","label":"Team","enabled":true,"status":"ready","model":"loop/m2","toolApprovalMode":"yolo","workspaceRoot":"/w","lastError":"e","createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z"},{"id":"","provider":"","domain":"","label":"","enabled":false,"status":"","model":"","toolApprovalMode":"","workspaceRoot":"","lastError":"","createdAt":"","updatedAt":""}]},"closeBehavior":"background","defaultToolApprovalMode":"ask","memoryCompilerEnabled":true,"expandThinking":true,"configPath":"/pin/config.toml","providerKinds":["anthropic","openai"],"autoApproveTools":true,"bypass":true,"desktopLanguage":"","desktopLayoutStyle":"workbench","desktopTheme":"light","desktopThemeStyle":"slate","displayMode":"standard","statusBarStyle":"text","statusBarItems":["model","workspace","git_branch","cache","cache_avg","session_tokens","turn_tokens","turn_cost","session_turns","context","compact","cost","balance"],"checkUpdates":true})json"},
          {"SettingsView no tab nor bot access", WithoutPresets(SettingsViewFromConfig(RootOnlyFacts(), config::Config{}, resolver)), R"json({"defaultModel":"","currentModel":"","knowledgeModelMode":"follow_session","knowledgeModelRef":"","plannerModel":"","subagentModel":"","subagentEffort":"","autoPlan":"off","providers":[],"officialProviders":[{"name":"deepseek","builtIn":true,"added":false,"kind":"openai","baseUrl":"https://api.deepseek.com","chatUrl":"","modelsUrl":"","apiKeyEnv":"DEEPSEEK_API_KEY","balanceUrl":"https://api.deepseek.com/user/balance","models":["deepseek-v4-flash","deepseek-v4-pro"],"visionModels":[],"visionModelsConfigured":false,"default":"deepseek-v4-flash","headers":{},"extraBody":{},"authHeader":false,"contextWindow":1000000,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":true,"configured":false}],"permissions":{"mode":"ask","allow":[],"ask":[],"deny":[]},"sandbox":{"bash":"off","network":false,"workspaceRoot":"","allowWrite":[],"effectiveWriteRoots":["/pin/w"],"effectiveWorkspaceRoot":"/pin/w","shell":"auto"},"network":{"proxyMode":"auto","proxyUrl":"","noProxy":"","proxy":{"type":"socks5","server":"","port":0,"username":"","password":"","passwordSet":false}},"agent":{"temperature":0.0,"maxSteps":0,"plannerMaxSteps":0,"systemPrompt":"","maxSubagentDepth":2,"coldResumePrune":true,"reasoningLanguage":"auto"},"bot":{"enabled":false,"model":"","toolApprovalMode":"","maxSteps":0,"debounceMs":0,"queueMode":"","queueCap":0,"queueDrop":"","ignoreSelfMessages":false,"allowlist":{"enabled":false,"allowAll":false,"qqUsers":[],"feishuUsers":[],"weixinUsers":[],"qqGroups":[],"feishuGroups":[],"weixinGroups":[]},"qq":{"enabled":false,"appId":"","appSecretEnv":"","secretSet":false,"sandbox":false,"privateDomain":false},"feishu":{"enabled":false,"domain":"feishu","appSecretEnv":"","secretSet":false,"mode":"webhook","webhookPort":0,"requireMention":false},"weixin":{"enabled":false,"tokenEnv":"","apiBase":"","tokenSet":false},"connections":[]},"closeBehavior":"background","defaultToolApprovalMode":"ask","memoryCompilerEnabled":true,"expandThinking":false,"configPath":"","providerKinds":["anthropic","openai"],"autoApproveTools":false,"bypass":false,"desktopLanguage":"","desktopLayoutStyle":"workbench","desktopTheme":"light","desktopThemeStyle":"slate","displayMode":"standard","statusBarStyle":"text","statusBarItems":["model","workspace","git_branch","cache","cache_avg","session_tokens","turn_tokens","turn_cost","session_turns","context","compact","cost","balance"],"checkUpdates":true})json"},
          {"SettingsView presets",
           SettingsViewFromConfig(FullSettingsFacts(), preset_cfg, resolver).at("providerPresets").dump(),
           ProviderPresetViews(&preset_cfg, SettingsPinHome::kRoot, resolver).dump()},
          {"SettingsView fallback", WithoutPresets(SettingsFallbackView(SettingsPinHome::kRoot)), R"json({"defaultModel":"","currentModel":"","knowledgeModelMode":"","knowledgeModelRef":"","plannerModel":"","subagentModel":"","subagentEffort":"","autoPlan":"off","providers":[],"officialProviders":[{"name":"deepseek","builtIn":true,"added":false,"kind":"openai","baseUrl":"https://api.deepseek.com","chatUrl":"","modelsUrl":"","apiKeyEnv":"DEEPSEEK_API_KEY","balanceUrl":"https://api.deepseek.com/user/balance","models":["deepseek-v4-flash","deepseek-v4-pro"],"visionModels":[],"visionModelsConfigured":false,"default":"deepseek-v4-flash","headers":{},"extraBody":{},"authHeader":false,"contextWindow":1000000,"reasoningProtocol":"","thinking":"","supportedEfforts":[],"defaultEffort":"","modelOverrides":[],"keySet":false,"requiresKey":true,"configured":false}],"permissions":{"mode":"ask","allow":[],"ask":[],"deny":[]},"sandbox":{"bash":"off","network":true,"workspaceRoot":"","allowWrite":[],"effectiveWriteRoots":[],"effectiveWorkspaceRoot":"","shell":"auto"},"network":{"proxyMode":"","proxyUrl":"","noProxy":"","proxy":{"type":"","server":"","port":0,"username":"","password":"","passwordSet":false}},"agent":{"temperature":0.0,"maxSteps":0,"plannerMaxSteps":0,"systemPrompt":"","maxSubagentDepth":2,"coldResumePrune":true,"reasoningLanguage":"auto"},"bot":{"enabled":false,"model":"","toolApprovalMode":"","maxSteps":0,"debounceMs":0,"queueMode":"","queueCap":0,"queueDrop":"","ignoreSelfMessages":false,"allowlist":{"enabled":false,"allowAll":false,"qqUsers":[],"feishuUsers":[],"weixinUsers":[],"qqGroups":[],"feishuGroups":[],"weixinGroups":[]},"qq":{"enabled":false,"appId":"","appSecretEnv":"","secretSet":false,"sandbox":false,"privateDomain":false},"feishu":{"enabled":false,"domain":"feishu","appSecretEnv":"","secretSet":false,"mode":"webhook","webhookPort":0,"requireMention":false},"weixin":{"enabled":false,"tokenEnv":"","apiBase":"","tokenSet":false},"connections":[]},"closeBehavior":"background","defaultToolApprovalMode":"ask","memoryCompilerEnabled":true,"expandThinking":false,"configPath":"","providerKinds":["anthropic","openai"],"autoApproveTools":false,"bypass":false,"desktopLanguage":"","desktopLayoutStyle":"workbench","desktopTheme":"light","desktopThemeStyle":"slate","displayMode":"standard","statusBarStyle":"text","statusBarItems":["model","workspace","git_branch","cache","cache_avg","session_tokens","turn_tokens","turn_cost","session_turns","context","compact","cost","balance"],"checkUpdates":true})json"},
          {"SettingsView zero", SettingsZeroView().dump(), R"json({"defaultModel":"","currentModel":"","knowledgeModelMode":"","knowledgeModelRef":"","plannerModel":"","subagentModel":"","subagentEffort":"","autoPlan":"","providers":null,"officialProviders":null,"providerPresets":null,"permissions":{"mode":"","allow":null,"ask":null,"deny":null},"sandbox":{"bash":"","network":false,"workspaceRoot":"","allowWrite":null,"effectiveWriteRoots":null,"effectiveWorkspaceRoot":"","shell":""},"network":{"proxyMode":"","proxyUrl":"","noProxy":"","proxy":{"type":"","server":"","port":0,"username":"","password":"","passwordSet":false}},"agent":{"temperature":0.0,"maxSteps":0,"plannerMaxSteps":0,"systemPrompt":"","maxSubagentDepth":0,"coldResumePrune":false,"reasoningLanguage":""},"bot":{"enabled":false,"model":"","toolApprovalMode":"","maxSteps":0,"debounceMs":0,"queueMode":"","queueCap":0,"queueDrop":"","ignoreSelfMessages":false,"allowlist":{"enabled":false,"allowAll":false,"qqUsers":null,"feishuUsers":null,"weixinUsers":null,"qqGroups":null,"feishuGroups":null,"weixinGroups":null},"qq":{"enabled":false,"appId":"","appSecretEnv":"","secretSet":false,"sandbox":false,"privateDomain":false},"feishu":{"enabled":false,"domain":"","appSecretEnv":"","secretSet":false,"mode":"","webhookPort":0,"requireMention":false},"weixin":{"enabled":false,"tokenEnv":"","apiBase":"","tokenSet":false},"connections":null},"closeBehavior":"","defaultToolApprovalMode":"","memoryCompilerEnabled":false,"expandThinking":false,"configPath":"","providerKinds":null,"autoApproveTools":false,"bypass":false,"desktopLanguage":"","desktopLayoutStyle":"","desktopTheme":"","desktopThemeStyle":"","displayMode":"","statusBarStyle":"","statusBarItems":null,"checkUpdates":false})json"},
          {"DesktopStartupSettingsView full", DesktopStartupSettingsFromConfig(&settings_cfg).dump(), R"json({"bot":{"enabled":true,"model":"loop/m1","toolApprovalMode":"yolo","maxSteps":9,"debounceMs":250,"queueMode":"collect","queueCap":5,"queueDrop":"old","ignoreSelfMessages":true,"allowlist":{"enabled":true,"allowAll":true,"qqUsers":["q1"],"feishuUsers":["f1"],"weixinUsers":["w1"],"qqGroups":["qg"],"feishuGroups":["fg"],"weixinGroups":["wg"]},"qq":{"enabled":true,"appId":"app","appSecretEnv":"PIN_BOT_SECRET","secretSet":false,"sandbox":true,"privateDomain":false},"feishu":{"enabled":true,"domain":"lark","appSecretEnv":"PIN_BOT_SECRET","secretSet":false,"mode":"ws","webhookPort":9000,"requireMention":true},"weixin":{"enabled":true,"tokenEnv":"PIN_UNSET_TOKEN","apiBase":"https://wx.test","tokenSet":false},"connections":[{"id":"c1","provider":"feishu","domain":"lark","label":"Team","enabled":true,"status":"ready","model":"loop/m2","toolApprovalMode":"yolo","workspaceRoot":"/w","lastError":"e","createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06Z"},{"id":"","provider":"","domain":"","label":"","enabled":false,"status":"","model":"","toolApprovalMode":"","workspaceRoot":"","lastError":"","createdAt":"","updatedAt":""}]},"appearance":{"persisted":{"theme":"light","themeStyle":"slate","density":"standard","scale":"default","uiFont":"system","uiFontCustom":"","codeFont":"system","codeFontCustom":"","codeSize":13,"motion":"system","contrast":"system","transparency":"system"},"runtime":{"theme":"light","themeStyle":"slate","density":"standard","scale":"default","uiFont":"system","uiFontCustom":"","codeFont":"system","codeFontCustom":"","codeSize":13,"motion":"system","contrast":"system","transparency":"system"}},"desktopLanguage":"","desktopLayoutStyle":"workbench","desktopTheme":"light","desktopThemeStyle":"slate","displayMode":"standard","statusBarStyle":"text","statusBarItems":["model","workspace","git_branch","cache","cache_avg","session_tokens","turn_tokens","turn_cost","session_turns","context","compact","cost","balance"],"checkUpdates":true})json"},
          {"DesktopStartupSettingsView defaults", DesktopStartupSettingsFromConfig(nullptr).dump(), R"json({"bot":{"enabled":false,"model":"","toolApprovalMode":"","maxSteps":0,"debounceMs":0,"queueMode":"","queueCap":0,"queueDrop":"","ignoreSelfMessages":false,"allowlist":{"enabled":false,"allowAll":false,"qqUsers":[],"feishuUsers":[],"weixinUsers":[],"qqGroups":[],"feishuGroups":[],"weixinGroups":[]},"qq":{"enabled":false,"appId":"","appSecretEnv":"","secretSet":false,"sandbox":false,"privateDomain":false},"feishu":{"enabled":false,"domain":"feishu","appSecretEnv":"","secretSet":false,"mode":"webhook","webhookPort":0,"requireMention":false},"weixin":{"enabled":false,"tokenEnv":"","apiBase":"","tokenSet":false},"connections":[]},"appearance":{"persisted":{"theme":"light","themeStyle":"slate","density":"standard","scale":"default","uiFont":"system","uiFontCustom":"","codeFont":"system","codeFontCustom":"","codeSize":13,"motion":"system","contrast":"system","transparency":"system"},"runtime":{"theme":"light","themeStyle":"slate","density":"standard","scale":"default","uiFont":"system","uiFontCustom":"","codeFont":"system","codeFontCustom":"","codeSize":13,"motion":"system","contrast":"system","transparency":"system"}},"desktopLanguage":"","desktopLayoutStyle":"workbench","desktopTheme":"light","desktopThemeStyle":"slate","displayMode":"standard","statusBarStyle":"text","statusBarItems":["model","workspace","git_branch","cache","cache_avg","session_tokens","turn_tokens","turn_cost","session_turns","context","compact","cost","balance"],"checkUpdates":true})json"},
          {"SkillView full", Json(SkillView{"s", "d", "project", "subagent", false}).dump(), R"json({"name":"s","description":"d","scope":"project","runAs":"subagent","enabled":false})json"},
          {"SkillView empty", Json(SkillView{}).dump(), R"json({"name":"","description":"","scope":"","runAs":"","enabled":true})json"},
          {"SkillRootSkillView", Json(SkillRootSkillView{"s", "d", "user", "inline"}).dump(), R"json({"name":"s","description":"d","scope":"user","runAs":"inline"})json"},
          {"SkillRootView full",
           Json(SkillRootView{"/r", "user", 2, "ok", true, false, 1, {{"s", "d", "user", "inline"}}, "w"}).dump(),
           R"json({"dir":"/r","scope":"user","priority":2,"status":"ok","configured":true,"removable":false,"skills":1,"skillItems":[{"name":"s","description":"d","scope":"user","runAs":"inline"}],"warning":"w"})json"},
          {"SkillRootView empty", Json(SkillRootView{}).dump(), R"json({"dir":"","scope":"","priority":0,"status":"","configured":false,"removable":true,"skills":0})json"},
          {"SkillsSettingsView with a tab", with_tab.Said(with_tab.app().settings().extensions().SkillsSettings()), R"json({"skills":[{"name":"review","description":"does review","scope":"project","runAs":"subagent","enabled":true},{"name":"off-skill","description":"does off-skill","scope":"user","runAs":"subagent","enabled":true}],"skillRoots":[{"dir":"$WORK/.kestrune/skills","scope":"project","priority":1,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.agents/skills","scope":"project","priority":2,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.agent/skills","scope":"project","priority":3,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.claude/skills","scope":"project","priority":4,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/state/projects/$WORK_KEY/skill-profiles/standard","scope":"project","priority":5,"status":"missing","configured":true,"removable":false,"skills":0},{"dir":"$HOME/state/skill-profiles/standard/global","scope":"global","priority":6,"status":"missing","configured":true,"removable":false,"skills":0},{"dir":"$HOME/config/skills","scope":"global","priority":7,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.agents/skills","scope":"global","priority":8,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.agent/skills","scope":"global","priority":9,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.claude/skills","scope":"global","priority":10,"status":"missing","configured":false,"removable":true,"skills":0}]})json"},
          {"SkillsSettingsView without a tab", without_tab.Said(without_tab.app().settings().extensions().SkillsSettings()), R"json({"skills":[],"skillRoots":[]})json"},
          {"HooksSettingsView global", with_tab.Said(with_tab.app().settings().extensions().HooksSettings("global")), R"json({"scope":"global","path":"$HOME/config/settings.json","projectRoot":"","trusted":true,"hooks":[],"events":["PreToolUse","PostToolUse","PermissionRequest","UserPromptSubmit","Stop","CompletionGate","PostLLMCall","SessionStart","SessionEnd","SubagentStop","Notification","PreCompact"],"toolEvents":["PreToolUse","PostToolUse","PermissionRequest"]})json"},
          {"HooksSettingsView project", with_tab.Said(with_tab.app().settings().extensions().HooksSettings("project")), R"json({"scope":"project","path":"$WORK/.kestrune/settings.json","projectRoot":"$WORK","trusted":false,"hooks":[],"events":["PreToolUse","PostToolUse","PermissionRequest","UserPromptSubmit","Stop","CompletionGate","PostLLMCall","SessionStart","SessionEnd","SubagentStop","Notification","PreCompact"],"toolEvents":["PreToolUse","PostToolUse","PermissionRequest"]})json"},
          {"HooksSettingsView no project", without_tab.Said(without_tab.app().settings().extensions().HooksSettings("project")),
           R"json({"scope":"project","path":"","projectRoot":"","trusted":false,"hooks":[],"events":["PreToolUse","PostToolUse","PermissionRequest","UserPromptSubmit","Stop","CompletionGate","PostLLMCall","SessionStart","SessionEnd","SubagentStop","Notification","PreCompact"],"toolEvents":["PreToolUse","PostToolUse","PermissionRequest"]})json"},
          {"CommandInfo with a tab", with_tab.Said(with_tab.app().settings().extensions().Commands()), R"json([{"name":"new","description":"start new session; save transcript","kind":"builtin"},{"name":"clear","description":"discard current context","kind":"builtin"},{"name":"compact","description":"compact context","kind":"builtin"},{"name":"model","description":"switch model","kind":"builtin"},{"name":"provider","description":"switch provider","kind":"builtin"},{"name":"effort","description":"set reasoning effort","kind":"builtin"},{"name":"memory","description":"show memory files","kind":"builtin"},{"name":"goal","description":"set or clear the active goal","kind":"builtin"},{"name":"remember","description":"save a memory note","kind":"builtin"},{"name":"mcp","description":"MCP servers","kind":"builtin"},{"name":"hooks","description":"manage hooks","kind":"builtin"},{"name":"plugins","description":"manage plugin packages","kind":"builtin"},{"name":"theme","description":"switch CLI theme","kind":"builtin"},{"name":"skill","description":"manage skills","kind":"builtin"},{"name":"reload-cmd","description":"reload custom commands","kind":"builtin"},{"name":"review","description":"does review","kind":"skill"},{"name":"deploy","description":"ship it","hint":"<env>","kind":"custom"},{"name":"plain","description":"","kind":"custom"}])json"},
          {"CommandInfo without a tab", without_tab.Said(without_tab.app().settings().extensions().Commands()), R"json([{"name":"new","description":"start new session; save transcript","kind":"builtin"},{"name":"clear","description":"discard current context","kind":"builtin"},{"name":"compact","description":"compact context","kind":"builtin"},{"name":"model","description":"switch model","kind":"builtin"},{"name":"provider","description":"switch provider","kind":"builtin"},{"name":"effort","description":"set reasoning effort","kind":"builtin"},{"name":"memory","description":"show memory files","kind":"builtin"},{"name":"goal","description":"set or clear the active goal","kind":"builtin"},{"name":"remember","description":"save a memory note","kind":"builtin"},{"name":"mcp","description":"MCP servers","kind":"builtin"},{"name":"hooks","description":"manage hooks","kind":"builtin"},{"name":"plugins","description":"manage plugin packages","kind":"builtin"},{"name":"theme","description":"switch CLI theme","kind":"builtin"},{"name":"skill","description":"manage skills","kind":"builtin"},{"name":"reload-cmd","description":"reload custom commands","kind":"builtin"}])json"},
          {"CapabilitiesView with a tab", with_tab.Said(with_tab.app().settings().extensions().Capabilities()), R"json({"servers":[],"skills":[{"name":"review","description":"does review","scope":"project","runAs":"subagent","enabled":true},{"name":"off-skill","description":"does off-skill","scope":"user","runAs":"subagent","enabled":true}],"skillRoots":[{"dir":"$WORK/.kestrune/skills","scope":"project","priority":1,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.agents/skills","scope":"project","priority":2,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.agent/skills","scope":"project","priority":3,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$WORK/.claude/skills","scope":"project","priority":4,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/state/projects/$WORK_KEY/skill-profiles/standard","scope":"project","priority":5,"status":"missing","configured":true,"removable":false,"skills":0},{"dir":"$HOME/state/skill-profiles/standard/global","scope":"global","priority":6,"status":"missing","configured":true,"removable":false,"skills":0},{"dir":"$HOME/config/skills","scope":"global","priority":7,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.agents/skills","scope":"global","priority":8,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.agent/skills","scope":"global","priority":9,"status":"missing","configured":false,"removable":true,"skills":0},{"dir":"$HOME/.claude/skills","scope":"global","priority":10,"status":"missing","configured":false,"removable":true,"skills":0}],"plugins":[]})json"},
          {"CapabilitiesView without a tab", without_tab.Said(without_tab.app().settings().extensions().Capabilities()), R"json({"servers":[],"skills":[],"skillRoots":[],"plugins":[]})json"},
          {"ProtectedItem list", ProtectedItemsJson({FullProtectedItem(), knowledge::vault::ProtectedItem{}}).dump(),
           R"json([{"id":"protected-0123456789abcdef0123456789abcdef","category":"api_key","service":"loop","accountAlias":"work","tags":["a","b"],"projectId":"p1","sourceRefs":["note-1"],"policy":{"localMode":"strict","modelSend":"never","epoch":3},"createdAt":"2025-12-06T05:46:40.123456789Z","updatedAt":"2025-12-06T05:46:41Z"},{"id":"","category":"","service":"","accountAlias":"","tags":[],"projectId":"","sourceRefs":[],"policy":{"localMode":"","modelSend":"","epoch":0},"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"}])json"},
          {"ProtectedItem none", ProtectedItemsJson({}).dump(), R"json([])json"},
          {"ProtectedAccessEvent list",
           ProtectedAccessEventsJson({FullAccessEvent(), knowledge::vault::ProtectedAccessEvent{}}).dump(),
           R"json([{"actor":"trusted_local_user","operation":"reveal","itemId":"protected-0123456789abcdef0123456789abcdef","purpose":"reveal","decision":"allowed","grantId":"grant-1","result":"ok","at":"2025-12-06T05:46:40.000000005Z"},{"actor":"","operation":"","itemId":"","purpose":"","decision":"","grantId":"","result":"","at":"0001-01-01T00:00:00Z"}])json"},
          {"ProtectedAccessEvent none", ProtectedAccessEventsJson({}).dump(), R"json([])json"},
          {"KnowledgeProtectedSaveResult",
           Json(DesktopKnowledgeProtectedSaveResult{FullProtectedItem(), "complete"}).dump(), R"json({"item":{"id":"protected-0123456789abcdef0123456789abcdef","category":"api_key","service":"loop","accountAlias":"work","tags":["a","b"],"projectId":"p1","sourceRefs":["note-1"],"policy":{"localMode":"strict","modelSend":"never","epoch":3},"createdAt":"2025-12-06T05:46:40.123456789Z","updatedAt":"2025-12-06T05:46:41Z"},"status":"complete"})json"},
          {"DesktopAppearanceView full",
           Json(DesktopAppearanceView{
                    SettingsScope{"project", "/w", "student"},
                    "rev",
                    DesktopAppearanceSnapshot{"dark", "slate", "compact", "110", "system", "", "custom", "Iosevka", 13,
                                              "reduced", "high", "off"},
                    DesktopAppearanceSnapshot{},
                    true,
                    {DesktopFontOption{"system", "ui", "System", true, false},
                     DesktopFontOption{"custom", "code", "Custom", false, true}}})
               .dump(),
           R"json({"scope":{"kind":"project","workspaceRoot":"/w","skillProfile":"student"},"revision":"rev","persisted":{"theme":"dark","themeStyle":"slate","density":"compact","scale":"110","uiFont":"system","uiFontCustom":"","codeFont":"custom","codeFontCustom":"Iosevka","codeSize":13,"motion":"reduced","contrast":"high","transparency":"off"},"runtime":{"theme":"","themeStyle":"","density":"","scale":"","uiFont":"","uiFontCustom":"","codeFont":"","codeFontCustom":"","codeSize":0,"motion":"","contrast":"","transparency":""},"legacyTheme":true,"availableFonts":[{"id":"system","kind":"ui","label":"System","available":true},{"id":"custom","kind":"code","label":"Custom","available":false,"custom":true}]})json"},
          {"DesktopAppearanceView empty", Json(DesktopAppearanceView{}).dump(), R"json({"scope":{"kind":""},"revision":"","persisted":{"theme":"","themeStyle":"","density":"","scale":"","uiFont":"","uiFontCustom":"","codeFont":"","codeFontCustom":"","codeSize":0,"motion":"","contrast":"","transparency":""},"runtime":{"theme":"","themeStyle":"","density":"","scale":"","uiFont":"","uiFontCustom":"","codeFont":"","codeFontCustom":"","codeSize":0,"motion":"","contrast":"","transparency":""},"legacyTheme":false,"availableFonts":[]})json"},
          {"MCPServerView full", ToJson(FullServerView()).dump(), R"json({"name":"files","transport":"stdio","status":"connected","startIntent":"automatic","runtimeState":"ready","configured":true,"autoStart":true,"tier":"eager","command":"mcp-files","args":["--root","/w"],"url":"http://127.0.0.1:9/mcp","envKeys":["TOKEN"],"headerKeys":["Authorization"],"tools":2,"prompts":1,"resources":3,"error":"e","toolList":[{"name":"read","description":"reads","readOnlyHint":true},{"name":"write","description":""}],"trustedReadOnlyTools":["read"],"authStatus":"required","authUrl":"https://auth.test","authConfigured":true,"heldBack":"trust the workspace"})json"},
          {"MCPServerView empty", ToJson(ServerView{}).dump(), R"json({"name":"","transport":"","status":"","autoStart":false,"tools":0,"prompts":0,"resources":0})json"},
          {"MCPToolView", ToJson(McpToolView{"t", "d", false}).dump(), R"json({"name":"t","description":"d"})json"},
          {"ToolResultData", with_tab.Bound("ToolResultForTab", Json::array({"tab_pin", "call_1"})), R"json({"args":"{\"path\":\"a\"}","output":"line 1\n"})json"},
          {"ToolResultData none", with_tab.Bound("ToolResultForTab", Json::array({"tab_pin", "call_2"})),
           R"json(null)json"},
          {"KnowledgeWorkbench empty", ToJson(DesktopKnowledgeWorkbench{}).dump(), R"json({"overview":{"status":{"root":"","sequence":0,"chainHash":"","readOnly":false,"objectCount":0,"operationCount":0},"stats":{"knowledgeItems":0,"wikiPages":0,"usableKnowledge":0,"claims":0,"entities":0,"sources":0,"knowledgeSets":0,"candidates":0,"conflicts":0,"pendingDeletes":0,"healthScore":0,"lintChecked":false,"lintErrors":0,"lintWarnings":0,"schemaVersion":0}},"items":[],"pages":[],"sources":[],"sets":[],"candidates":[],"conflicts":[],"receipts":[],"schema":{"id":"","version":0,"name":"","description":"","pageRules":null,"allowedRelations":null,"namingPolicy":"","mergePolicy":"","evidencePolicy":"","conflictPolicy":"","humanReviewPolicy":"","lintRules":null,"promptTemplateHash":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"},"health":{"id":"","schemaId":"","inputHash":"","healthScore":0,"status":"","pagesScanned":0,"claimsScanned":0,"sourcesScanned":0,"errors":0,"warnings":0,"information":0,"createdAt":"0001-01-01T00:00:00Z"},"events":[],"claims":[],"claimConflicts":[],"aliases":[],"deletionJobs":[],"conflictGroups":[],"compilationReceipts":[],"compilationRollbacks":[],"language":""})json"},
          {"KnowledgeWorkbench grouped", ToJson(GroupedWorkbench()).dump(), R"json({"overview":{"status":{"root":"","sequence":0,"chainHash":"","readOnly":false,"objectCount":0,"operationCount":0},"stats":{"knowledgeItems":0,"wikiPages":0,"usableKnowledge":0,"claims":0,"entities":0,"sources":0,"knowledgeSets":0,"candidates":0,"conflicts":0,"pendingDeletes":0,"healthScore":0,"lintChecked":false,"lintErrors":0,"lintWarnings":0,"schemaVersion":0}},"items":[],"pages":[],"sources":[],"sets":[],"candidates":[],"conflicts":[],"receipts":[],"schema":{"id":"","version":0,"name":"","description":"","pageRules":null,"allowedRelations":null,"namingPolicy":"","mergePolicy":"","evidencePolicy":"","conflictPolicy":"","humanReviewPolicy":"","lintRules":null,"promptTemplateHash":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"},"health":{"id":"","schemaId":"","inputHash":"","healthScore":0,"status":"","pagesScanned":0,"claimsScanned":0,"sourcesScanned":0,"errors":0,"warnings":0,"information":0,"createdAt":"0001-01-01T00:00:00Z"},"events":[],"claims":[],"claimConflicts":[],"aliases":[],"deletionJobs":[],"conflictGroups":[{"id":"conflict-group-0123456789abcdef01234567","itemIds":["i1","i2"],"projectIds":["p1"],"sourceIds":["s1"],"evidenceIds":["e1"]},{"id":"conflict-group-","itemIds":[]}],"compilationReceipts":[],"compilationRollbacks":[],"language":""})json"},
          {"KnowledgeOverview empty", knowledge::ToJson(knowledge::LibraryOverview{}).dump(), R"json({"status":{"root":"","sequence":0,"chainHash":"","readOnly":false,"objectCount":0,"operationCount":0},"stats":{"knowledgeItems":0,"wikiPages":0,"usableKnowledge":0,"claims":0,"entities":0,"sources":0,"knowledgeSets":0,"candidates":0,"conflicts":0,"pendingDeletes":0,"healthScore":0,"lintChecked":false,"lintErrors":0,"lintWarnings":0,"schemaVersion":0}})json"},
          {"KnowledgeAttachResult empty", Json(DesktopKnowledgeAttachResult{}).dump(), R"json({"plan":{"action":"none","scope":"current_project","recall":"relevant","cleanQuery":"","explanation":"","continuousSync":false,"modelCallExpected":false},"set":{"id":"","name":"","query":"","lastEvaluatedAt":"0001-01-01T00:00:00Z","continuousSync":false,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"}})json"},
          {"BotRuntimeStatusView running",
           Json(BotRuntimeStatusView{true, "degraded", "m \"q\"", 2, "2026-01-02T03:04:05Z",
                                     {{"feishu", "feishu", "feishu", "Bot", "degraded", "refused", "2026-01-02T03:05:00Z", 1, "refused"}},
                                     "",
                                     {{"qq", "qq app_id is empty", "", "qq", ""}},
                                     {{"feishu", "refused", "refused", "feishu", "feishu"}}})
               .dump(),
           R"json({"running":true,"status":"degraded","message":"m \"q\"","connections":2,"startedAt":"2026-01-02T03:04:05Z","adapters":[{"id":"feishu","platform":"feishu","domain":"feishu","name":"Bot","status":"degraded","lastError":"refused","lastErrorAt":"2026-01-02T03:05:00Z","lastErrorKind":"refused","sendErrors":1}],"reason":"","failedToStart":[{"id":"qq","error":"qq app_id is empty","kind":"","platform":"qq","domain":""}],"notReceiving":[{"id":"feishu","error":"refused","kind":"refused","platform":"feishu","domain":"feishu"}]})json"},
          {"BotRuntimeStatusView empty", Json(BotRuntimeStatusView{}).dump(),
           R"json({"running":false,"status":"","message":"","connections":0,"startedAt":"","adapters":[],"reason":"","failedToStart":[],"notReceiving":[]})json"},
          {"tabs file empty", EncodeTabsFile({}), R"({
  "tabs": null,
  "activeTab": ""
})"},
      };
  // EXPECT_EQ goes on after a mismatch, so one run reports all the records that changed, with the
  // name to find each by.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A hook row the page sends: absent and null members stay empty, and a member of
// another type is refused by its name.
TEST(WireRecords, HookRowsFromThePage) {
  struct Case {
    // Kept as raw text and not as a parsed value, so a failing case can print the row exactly as
    // it was sent.
    const char* json;
    std::string want;  // the row written back, or the error
  };
  // Unknown members such as other are ignored. Keys are case-sensitive: Event is not event, so
  // that row is accepted with an empty event. A timeout is neither converted nor rounded, since
  // both the text 5 and the number 1.5 are refused. One bad member refuses the row even when its
  // command is good.
  const Case cases[] = {
      {R"({"event":"Stop","match":"m","command":"c","description":"d","timeout":7,"cwd":"/w"})",
       R"({"event":"Stop","match":"m","command":"c","description":"d","timeout":7,"cwd":"/w"})"},
      {R"({"event":"Stop","command":"c","match":null,"timeout":null,"other":1})",
       R"({"event":"Stop","command":"c"})"},
      {R"({"Event":"Stop","command":"c"})", R"({"event":"","command":"c"})"},
      {R"([])", R"(error: hook row must be an object)"},
      {R"({"event":5})", R"(error: hook event must be a text)"},
      {R"({"command":"c","cwd":true})", R"(error: hook cwd must be a text)"},
      {R"({"command":"c","timeout":"5"})", R"(error: hook timeout must be an integer)"},
      {R"({"command":"c","timeout":1.5})", R"(error: hook timeout must be an integer)"},
  };
  for (const Case& c : cases) {
    // A new row for each case, so a member missing from the input shows its default and not the
    // value of the case before.
    HookConfigView row;
    // The inputs are all well-formed JSON, so parse succeeds and the refusals come from FromJson.
    // It fills the row through the pointer and reports trouble through its return value.
    Error err = FromJson(Json::parse(c.json), &row);
    // An error reads as true, and then the row itself is not looked at. On success the row is
    // written back, which leaves out empty members; that is why match and timeout sent as null are
    // missing from the second result. event and command are written even when empty.
    EXPECT_EQ(err ? "error: " + err.Text() : Json(row).dump(), c.want) << c.json;
  }
}

// The evidence the page submits for a criterion: keys match exactly, null leaves a
// member empty, and a member of the wrong type is refused by the getters' words.
TEST(WireRecords, EvidenceFromThePage) {
  struct Case {
    // Raw text here too, as it also serves to name the case when it fails.
    const char* json;
    std::string want;  // the evidence read, or the error
  };
  // Paths are refused in two ways: a text in place of the list is reported against type array,
  // while a list holding 1 is reported against type string, with the value named as number 1. For
  // the other members the message gives just the JSON type that was found. ID stands beside a null
  // id in the second case, and its text is not taken over.
  const Case cases[] = {
      {R"({"id":"e","kind":"k","summary":"s","source":"src","command":"c","paths":["a"],"accepted":true})",
       R"({"id":"e","kind":"k","summary":"s","source":"src","command":"c","paths":["a"],"accepted":true})"},
      {R"({"ID":"e","id":null,"paths":null,"accepted":null,"other":1})",
       R"({"id":"","kind":"","summary":"","source":"","command":"","paths":[],"accepted":false})"},
      {R"("x")", R"(error: evidence must be an object)"},
      {R"({"id":5})", R"(error: json: cannot unmarshal number into field "id" of type string)"},
      {R"({"command":true})", R"(error: json: cannot unmarshal bool into field "command" of type string)"},
      {R"({"paths":"a"})", R"(error: json: cannot unmarshal string into field "paths" of type array)"},
      {R"({"paths":[1]})", R"(error: json: cannot unmarshal number 1 into field "paths" of type string)"},
      {R"({"accepted":"yes"})", R"(error: json: cannot unmarshal string into field "accepted" of type bool)"},
  };
  for (const Case& c : cases) {
    // Starts from defaults in each round, which is what lets a null or missing member come out as
    // empty text, [] or false.
    AutoResearchEvidenceView e;
    // As with the hook rows, the input parses and the verdict is the returned error, which is
    // false when the evidence was accepted.
    Error err = FromJson(Json::parse(c.json), &e);
    // The object is put together here, with all seven members, so that empty ones stay visible in
    // the result. The written form of a finding, by contrast, drops an empty command and an empty
    // list of paths, which would hide what was read.
    const std::string got =
        err ? "error: " + err.Text()
            : Json{{"id", e.id},           {"kind", e.kind},   {"summary", e.summary},  {"source", e.source},
                   {"command", e.command}, {"paths", e.paths}, {"accepted", e.accepted}}
                  .dump();
    // The input is printed on a mismatch, since these cases carry no name, and the loop then goes
    // on with the next one.
    EXPECT_EQ(got, c.want) << c.json;
  }
}

}  // namespace
}  // namespace kestrune::desktop
