// The bytes the page receives for the tab and status records, each filled in every
// member and left at its defaults: what the page reads must not change when the way
// a record is written does.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "desktop/context_panel.h"
#include "desktop/hooks_settings.h"
#include "desktop/memory_suggestions.h"
#include "desktop/memory_view.h"
#include "desktop/project_tree.h"
#include "desktop/prompt_history.h"
#include "desktop/rewind_view.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_settings.h"
#include "desktop/tab_status.h"
#include "desktop/tabs_file.h"
#include "desktop/topic_operations.h"

namespace kestrune::desktop {
namespace {

// A key that the writer drops at its default, such as gitBranch or goal, shows up in the bytes
// only when its member holds something else, so the members here get non-default values. A new
// TabMeta member needs one here as well: if its key is dropped when empty, the default record
// cannot show that it exists.
TabMeta FullTabMeta() {
  TabMeta m;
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
  // True is needed to see readOnly at all, since the default record has no such key. The same goes
  // for pendingPrompt, cancelRequested and recovered, whereas ready, running and cancellable are
  // written even when false.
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
  // This is 2^64 - 1, the largest unsigned 64-bit value. Written through a signed type it would
  // come out as -1, and through a double it would round up to 18446744073709551616, so the
  // expected digits hold only if the number stays an unsigned integer all the way.
  m.run_generation = 18446744073709551615u;
  // Too large for 32 bits, so a narrowing anywhere between the member and turnStartedAt would
  // change the digits. Zero, the default, leaves the key out.
  m.turn_started_at = 1765000000000;
  m.mode = "plan";
  m.collaboration_mode = "plan";
  m.tool_approval_mode = "auto";
  m.token_mode = "economy";
  m.student_mode = true;
  m.skill_profile = "student";
  // The inner quotes make the writer escape: the expected bytes carry ship \"it\" with the
  // backslashes in them.
  m.goal = "ship \"it\"";
  m.goal_status = "running";
  // The values are positional: task id, status, iteration, pivot required, stale count. In the
  // bytes they become one nested object under autoResearch, a key that the default TabMeta does
  // not have.
  m.auto_research = AutoResearchCompactView{"ar_1", "running", 3, true, 1};
  m.recovered = true;
  m.recovery_reason = "crash";
  m.recovery_digest = "d1";
  m.recovery_parent_id = "p1";
  m.startup_err = "boom";
  m.active = true;
  m.cwd = "/w/p";
  return m;
}

// Used, window, sessionTokens, sessionCost and the two flags are written even at zero or false.
// The ratio, the currency, the two cache counts and the sources are dropped at their defaults, so
// they need the values given here to appear.
ContextInfo FullContextInfo() {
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
  // Only the prompt count is set. The expected object still lists the other counts as 0 and the
  // flags as false, so a zero inside a source is written although a zero cache count in the
  // enclosing record is dropped.
  telemetry::UsageSourceStats s;
  s.prompt_tokens = 5;
  // The map key becomes the JSON key, giving "sources":{"openai":{...}}. With no entry in the map,
  // sources would be missing from the record altogether.
  c.sources["openai"] = s;
  return c;
}

// Nothing is set here for eventChannel, yet both the full and the default record are expected to
// carry "agent:event": the value does not depend on what a caller fills in.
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
  // Zeros and false are chosen on purpose next to the filled view in FullTabMeta. The view is
  // still written whole, with iteration 0, pivotRequired false and staleCount 0, so a zero inside
  // it does not remove a key.
  m.auto_research = AutoResearchCompactView{"ar", "done", 0, false, 0};
  return m;
}

// This record drops nothing: the default one has the same keys, with empty texts, zeros and an
// empty openCriteria list. The second criterion, filled with empty values apart from its id, shows
// that the same holds for the nested objects.
AutoResearchStatusView FullResearchStatus() {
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

// A default entry comes before the filled one, so a single encoding shows both forms: the first
// keeps only id, scope, workspaceRoot, topicId and skillProfile, the second has all the keys.
DesktopTabsFile FullTabsFile() {
  // The empty effort is deliberate. It is expected back as "effort": "", while the default entry
  // has no effort key at all, so an effort set to nothing has to stay distinct from one that was
  // not set.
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
  // The list comes first and the active tab's id second. That id names the filled entry, tab_b,
  // and is written as activeTab after the list.
  return {{DesktopTabEntry{}, full}, "tab_b"};
}

// The count and the list are separate members: file_count is 70 with two names in files, and both
// are expected unchanged, so the writer must not derive fileCount from the length of the list. The
// two truncation flags are the only keys that the default record lacks.
CheckpointMeta FullCheckpoint() {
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

// The second item has no conflict text and so loses its conflict key, while the first keeps
// "modified". The plan's key is spelled planID, with a capital D, unlike taskId in the research
// records, and the page depends on that exact spelling.
RewindPreviewView FullRewindPreview() {
  return {.plan_id = "plan_1",
          .turn = 2,
          .scope = "both",
          .items = {{"a", "write", "modified"}, {"b", "delete", ""}},
          .has_conflicts = true,
          .conversation_turns = 1};
}

// Only key, kind and label are written whatever they hold; the other members vanish at their
// defaults. The two times differ by one, ending in 000 and 001, so that swapping createdAt and
// lastActivityAt would change the bytes.
ProjectNode FullProjectNode() {
  // A partly filled child shows that the dropping applies at each level: it has turns and
  // sessionPath but no open, status or children key. The default node placed after it shrinks to
  // three empty texts.
  ProjectNode leaf{.key = "s1", .kind = "session", .label = "S", .session_path = "/s.jsonl", .turns = 4};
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
          .status = "running",
          .pinned = true,
          .recovered = true,
          .recovery_reason = "crash",
          .recovery_digest = "d",
          .recovery_parent_id = "p",
          .children = {leaf, ProjectNode{}}};
}

// The counts run from 1 to 13 without a repeat, so a value written under the wrong key shows up as
// a wrong number. The costs 1.5 and 1.75 differ for the same reason and are exact in binary, which
// keeps rounding out of the comparison. The second changed file shows what empty does there:
// sources and turns stay as [], latestPrompt and latestTime go.
ContextPanelInfo FullContextPanel() {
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
  // A source with nothing counted is still listed under its name with zeros. Only a map without
  // entries removes the sources key, as the default panel shows.
  c.sources["s"] = telemetry::UsageSourceStats{};
  return c;
}

// Two orders differ here. A fact is initialised as name, title, description, type, body, but its
// bytes end with the title, and a fact without one, such as n2, has no title key. Likewise
// storeGlobalDir is written after available, although the two directories are set side by side.
MemoryView FullMemoryView() {
  MemoryView v;
  v.docs = {{"/m/KESTRUNE.md", "project", "be brief"}};
  v.facts = {{"n", "T", "d", "user", "b"}, {"n2", "", "d2", "project", "b2"}};
  MemoryArchive a;
  a.name = "old";
  a.description = "gone";
  a.type = "user";
  a.body = "x";
  a.path = "/m/old.md";
  a.archived_at = "2026-01-02T03:04:05Z";
  // The default archive keeps an empty path but loses archivedAt, so the pair shows which of the
  // two keys may be missing.
  v.archives = {a, MemoryArchive{}};
  v.scopes = {{"user", "/u"}};
  v.store_dir = "/m";
  v.store_global_dir = "/g";
  v.available = true;
  return v;
}

// The comparison is on text and not on parsed JSON, so key order, spacing and number form count
// too: a zero cost must read 0.0, not 0. Moving a key in a writer fails here even though a JSON
// reader would see the same object.
TEST(WireRecords, BytesOfEachRecord) {
  // Both texts are made while the table is built, so all the records are written before the first
  // comparison. The name is there only to say which row failed.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Empty lists follow no common rule, so each record has its own row: RewindResultView writes [],
  // AutoResearchFindingView drops paths, and PromptHistoryResult writes null for entries never set
  // but [] for a list set to empty. Some defaults are not empty either: EffortInfo starts with
  // current as "auto". The tabs file differs in form, being indented by two spaces with no newline
  // at the end, and its default has null for tabs.
  const Case cases[] =
      {
          {"TabMeta full", ToJson(FullTabMeta()).dump(),
           R"({"id":"tab_a","sessionId":"session_1","bindingId":"binding_1","scope":"project","workspaceRoot":"/w","workspaceName":"w","workspacePath":"/w/p","gitBranch":"main","topicId":"topic_1","topicTitle":"Title","sessionPath":"/s/a.jsonl","readOnly":true,"projectColor":"#ff0000","label":"Label","ready":true,"running":true,"pendingPrompt":true,"backgroundJobs":2,"cancelRequested":true,"cancellable":true,"submissionId":"sub_1","runGeneration":18446744073709551615,"turnStartedAt":1765000000000,"mode":"plan","collaborationMode":"plan","toolApprovalMode":"auto","tokenMode":"economy","studentMode":true,"skillProfile":"student","goal":"ship \"it\"","goalStatus":"running","autoResearch":{"taskId":"ar_1","status":"running","iteration":3,"pivotRequired":true,"staleCount":1},"recovered":true,"recoveryReason":"crash","recoveryDigest":"d1","recoveryParentId":"p1","startupErr":"boom","active":true,"cwd":"/w/p"})"},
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
           Json(RewindResultView{{"w"}, {"d1", "d2"}, {"u"}, "partial", "undo_1", true, "boom", "stale"})
               .dump(),
           R"({"written":["w"],"deleted":["d1","d2"],"unchanged":["u"],"outcome":"partial","undoID":"undo_1","incomplete":true,"error":"boom","authority":"stale"})"},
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
          {"ProjectNode full", Json(FullProjectNode()).dump(),
           R"({"key":"p1","kind":"project","label":"P","root":"/w","topicId":"t","sessionPath":"/s.jsonl","projectColor":"#00ff00","turns":3,"createdAt":1765000000000,"lastActivityAt":1765000000001,"open":true,"running":true,"status":"running","pinned":true,"recovered":true,"recoveryReason":"crash","recoveryDigest":"d","recoveryParentId":"p","children":[{"key":"s1","kind":"session","label":"S","sessionPath":"/s.jsonl","turns":4},{"key":"","kind":"","label":""}]})"},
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
          {"tabs file empty", EncodeTabsFile({}), R"({
  "tabs": null,
  "activeTab": ""
})"},
      };
  // EXPECT rather than ASSERT lets the loop go on, so one run lists every record whose bytes
  // changed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A hook row the page sends: absent and null members stay empty, and a member of
// another type is refused by its name.
TEST(WireRecords, HookRowsFromThePage) {
  struct Case {
    const char* json;
    std::string want;  // the row written back, or the error
  };
  // Key names are case-sensitive: "Event" is treated like the unknown "other", so event stays
  // empty and is still written, as event and command always are. A missing event is no error,
  // which is why the cwd and timeout rows reach their own messages without one. For the timeout
  // neither "5" nor 1.5 is converted; only a JSON integer is taken.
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
    // A new row for each case, because FromJson fills the row it is given and the cases rely on
    // untouched members still being at their defaults.
    HookConfigView row;
    Error err = FromJson(Json::parse(c.json), &row);
    // An error counts as true, so a refused row yields its message and an accepted one is written
    // back with the writer that BytesOfEachRecord checks. That writer drops empty members, so a
    // null match or timeout is simply missing from the result.
    EXPECT_EQ(err ? "error: " + err.Text() : Json(row).dump(), c.want) << c.json;
  }
}

// The evidence the page submits for a criterion: keys match exactly, null leaves a
// member empty, and a member of the wrong type is refused by the getters' words.
TEST(WireRecords, EvidenceFromThePage) {
  struct Case {
    const char* json;
    std::string want;  // the evidence read, or the error
  };
  // The refusals name the JSON type found, the field and the type wanted. A wrong element inside
  // paths also shows its value, "number 1", and asks for a string, whereas a wrong paths as a
  // whole asks for an array. "ID" does not match id, and the null id beside it leaves the member
  // empty instead of failing.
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
    // Declared inside the loop so that no member read in one case can show up in the next, which
    // matters most for the row that expects everything empty.
    AutoResearchEvidenceView e;
    Error err = FromJson(Json::parse(c.json), &e);
    // The object is put together by hand, with every member that was read, so defaults are
    // visible: the row of nulls gives "paths":[] and "accepted":false where a hook row would leave
    // its empty members out. The order of the pairs is the order of the expected text, so the two
    // must be changed together.
    const std::string got =
        err ? "error: " + err.Text()
            : Json{{"id", e.id},           {"kind", e.kind},   {"summary", e.summary},  {"source", e.source},
                   {"command", e.command}, {"paths", e.paths}, {"accepted", e.accepted}}
                  .dump();
    // The input is printed on a failure because these cases have no names.
    EXPECT_EQ(got, c.want) << c.json;
  }
}

}  // namespace
}  // namespace kestrune::desktop
