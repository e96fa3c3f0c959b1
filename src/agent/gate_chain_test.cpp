/*
 * Runs single tool calls through the agent's executeOneWithPreview and checks the outcome they
 * return, the questions put to the gates, and the receipts and hook calls they leave. The chain
 * fixture shares its gate, hooks and lease with the agent, so a test can change them after the
 * agent is built and the next call meets the change. A large table covers refusals and failures,
 * with a fresh fixture for each row. The smaller tests cover what that table does not show, such
 * as the order of a write's steps and the context a tool receives.
 */
#include "agent/gate_chain.h"

#include <gtest/gtest.h>

#include "agent/context_values.h"
#include "agent/turn_test_util.h"
#include "evidence/ledger.h"
#include "planmode/planmode.h"
#include "tool/progress.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles

// Reports itself as a read-only tool, yet declares that flag untrusted. With the flag in doubt, a
// call in plan mode goes to the trust gate first, which the plan mode MCP rows and the routing
// test rely on.
struct McpTool : FuncTool, tool::MCPMetadata, tool::PlanModeUntrustedReadOnlyDeclarer {
  McpTool() : FuncTool("mcp__docs__search", true) {}
  std::string MCPRawToolName() const override { return "search"; }
  std::string MCPServerName() const override { return "docs"; }
  bool PlanModeUntrustedReadOnly() const override { return true; }
};

// Gives the same answer to each request and keeps a copy of the request, so a test can check both
// how often it was asked and with what.
class TrustGate : public PlanModeReadOnlyTrustGate {
 public:
  explicit TrustGate(GateDecision d) : d_(std::move(d)) {}
  GateDecision CheckPlanModeReadOnlyTrust(const Context&, const PlanModeReadOnlyTrustRequest& req) override {
    asked_.push_back(req);
    return d_;
  }
  GateDecision d_;
  std::vector<PlanModeReadOnlyTrustRequest> asked_;
};

// The collaborators a row may change, made before the agent that holds them.
struct ChainParts {
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  // Hands out the same shared objects that the fixture holds, not copies of them. This is why a
  // row can set f.gate->decision_ or close f.lease after the agent exists.
  AgentOptions Options() const {
    AgentOptions o;
    o.gate = gate;
    o.hooks = hooks;
    o.lease = lease;
    return o;
  }
};

// The order of the bases matters: C++ builds them as declared here, and TurnFixture's constructor
// argument comes from Options(), which reads the gate, hooks and lease. With ChainParts second,
// those members would be read before they exist.
struct ChainFixture : ChainParts, TurnFixture {
  std::shared_ptr<PreviewTool> edit;
  std::shared_ptr<FuncTool> bash, write;
  std::shared_ptr<McpTool> mcp;
  std::vector<std::string> order;  // what ran, in order

  // The lambdas given to the tools and hooks capture this, so the fixture must stay at one address
  // for as long as the agent can call them.
  ChainFixture() : ChainParts(), TurnFixture(Options()) {
    edit = Add(std::make_shared<PreviewTool>("edit_file", [this](const Context&, std::string_view) {
      order.push_back("tool");
      return tool::ExecuteResult{"edited", {}};
    }));
    bash = Add(std::make_shared<FuncTool>("bash", false));
    write = Add(std::make_shared<FuncTool>("write_file", false));
    mcp = Add(std::make_shared<McpTool>());
    // Returns output and an error together, with a two-line error text. The "tool error" row can
    // then show that the output holds the whole error followed by the partial text, while err_msg
    // keeps just the first line, "exploded".
    Add(std::make_shared<FuncTool>("broken", false, [](const Context&, std::string_view) {
      return tool::ExecuteResult{"partial\n\n", Error::New("exploded\nwith detail")};
    }));
  }
  // Installs the edit hooks that are asked for and passes an empty function for the other, which
  // is how a row gets an incomplete pair. Each installed hook logs its turn in order and returns
  // the given error, where a default Error means success.
  void Hooks(bool before, bool after, Error before_err = {}, Error after_err = {}) {
    BeforeEditHook b;
    AfterEditHook a;
    if (before)
      b = [this, before_err](const diff::Change&) {
        order.push_back("before");
        return before_err;
      };
    if (after)
      a = [this, after_err](const EditReceipt&) {
        order.push_back("after");
        return after_err;
      };
    agent->SetEditHooksGuardedResult(b, a);
  }
};

// Takes the expected text from the policy itself, so the plan mode row checks that the agent
// passes the policy's message on unchanged and does not pin its wording.
std::string planModeMessage(std::string_view tool, bool read_only, std::string_view args) {
  return planmode::Policy{}.Decide(tool, read_only, false, planmode::PlanSafety::kNone, args).message;
}

// Each row states the full output, the shorter err_msg and the blocked flag for one call. The
// texts are compared exactly, so a change of wording in a refusal has to be made here too.
TEST(GateChain, RefusalsInOrder) {
  const std::string edit_args = R"({"path":"a.txt","old_string":"a","new_string":"b"})";
  struct Row {
    const char* name;
    // A null setup leaves the fixture as built; the loop tests for it, since calling an empty
    // std::function throws.
    std::function<void(ChainFixture&)> setup;
    provider::ToolCall call;
    std::string output, err_msg;
    bool blocked;
  } rows[] = {
      {"unknown tool", nullptr, TC("1", "nope"), "error: unknown tool \"nope\"", "unknown tool \"nope\"",
       false},
      {"repeat success",
       [](ChainFixture& f) {
         // Two successes are recorded with the same tool and the same arguments as the row's call,
         // so that call would be the third. Other arguments here would not match the "succeeded 2
         // times" message.
         for (int i = 0; i < 2; ++i)
           f.agent->recordRepeatSuccess(*f.write, TC("0", "write_file", R"({"a":1})"));
       },
       TC("1", "write_file", R"({"a":1})"),
       "blocked: [loop guard] \"write_file\" has already succeeded 2 times with the same write-like "
       "arguments in "
       "this user turn. Re-running it is unlikely to help and may burn tokens or repeat file writes. Change "
       "approach: use edit_file or multi_edit for file changes, verify with a read/test command, or explain "
       "the "
       "blocker in your final answer.",
       "blocked by loop guard", true},
      {"stale anchor",
       [](ChainFixture& f) {
         // Records a successful write to a.txt, the path that edit_args names. This receipt stays
         // in the ledger, which is why the receipt check below makes an exception for this row.
         f.agent->evidence().Record(
             evidence::ReceiptFromToolCall("write_file", R"({"path":"a.txt"})", true, false));
       },
       TC("1", "edit_file", edit_args),
       "blocked: [fresh read required] \"edit_file\" targets a.txt, which was already modified earlier this "
       "turn. "
       "Re-read the current file with read_file without offset/limit before another anchor-based edit, or "
       "combine "
       "the final same-file changes in one multi_edit call. This prevents stale old_string anchors and "
       "half-deleted ranges.",
       "blocked: fresh read required", true},
      {"plan mode without a trust gate", [](ChainFixture& f) { f.agent->SetPlanMode(true); },
       TC("1", "edit_file", edit_args), planModeMessage("edit_file", false, edit_args),
       "blocked: plan mode is read-only", true},
      {"plan mode MCP hint declined",
       [](ChainFixture& f) {
         f.agent->SetPlanMode(true);
         // A reason of blanks counts as no reason: the row expects the default sentence about
         // declining, whereas "not that one" in the bash row below is shown as given.
         f.agent->SetPlanModeReadOnlyTrustGate(std::make_shared<TrustGate>(GateDecision{false, "  ", {}}));
       },
       TC("1", "mcp__docs__search"),
       "blocked: the user declined to trust this MCP read-only hint — do not retry it; continue planning "
       "with "
       "other trusted read-only tools.",
       "blocked by plan-mode MCP read-only trust", true},
      {"plan mode MCP trust aborted",
       [](ChainFixture& f) {
         f.agent->SetPlanMode(true);
         // An error from the trust gate is told apart from a plain refusal: the output says the
         // approval was aborted and puts the error in parentheses, and err_msg carries the error
         // instead of the general phrase.
         f.agent->SetPlanModeReadOnlyTrustGate(
             std::make_shared<TrustGate>(GateDecision{false, "", Error::New("prompt closed")}));
       },
       TC("1", "mcp__docs__search"), "blocked: plan-mode read-only trust approval aborted (prompt closed)",
       "blocked: prompt closed", true},
      {"plan mode bash trust declined with a reason",
       [](ChainFixture& f) {
         f.agent->SetPlanMode(true);
         f.agent->SetPlanModeReadOnlyTrustGate(
             std::make_shared<TrustGate>(GateDecision{false, "not that one", {}}));
       },
       TC("1", "bash", R"({"command":"acmectl inspect cluster"})"), "blocked: not that one",
       "blocked by plan-mode bash read-only trust", true},
      {"gate error",
       [](ChainFixture& f) {
         // The three values are the permission, the reason and the error. With an error, the
         // output joins reason and error as "approval aborted (prompt cancelled)"; the denial row
         // below has no error, so its err_msg is the general policy phrase.
         f.gate->decision_ = {false, "approval aborted", Error::New("prompt cancelled")};
       },
       TC("1", "write_file"), "blocked: approval aborted (prompt cancelled)", "blocked: prompt cancelled",
       true},
      {"gate denial",
       [](ChainFixture& f) {
         f.gate->decision_ = {false, "denied by rule", {}};
       },
       TC("1", "write_file"), "blocked: denied by rule", "blocked by permission policy", true},
      {"pre-tool hook without reason",
       [](ChainFixture& f) {
         // The first value blocks the call and the second is the reason. An empty reason is
         // replaced by a default sentence, so the output never ends at "blocked: ".
         f.hooks->pre_ = {true, ""};
       },
       TC("1", "write_file"), "blocked: blocked by a PreToolUse hook", "blocked by PreToolUse hook", true},
      {"pre-tool hook with reason",
       [](ChainFixture& f) {
         f.hooks->pre_ = {true, "no writes on Fridays"};
       },
       TC("1", "write_file"), "blocked: no writes on Fridays", "blocked by PreToolUse hook", true},
      {"lease unavailable", [](ChainFixture& f) { f.lease->Close(); }, TC("1", "edit_file", edit_args),
       "blocked: workspace mutation authority unavailable (mutation lease is closed)",
       "blocked by workspace mutation authority", true},
      {"shell commands take the lease too", [](ChainFixture& f) { f.lease->Close(); },
       TC("1", "bash", R"({"command":"ls"})"),
       "blocked: workspace mutation authority unavailable (mutation lease is closed)",
       "blocked by workspace mutation authority", true},
      {"edit hooks incomplete", [](ChainFixture& f) { f.Hooks(true, false); },
       TC("1", "edit_file", edit_args), "blocked: writer safety boundary is incomplete",
       "blocked by writer safety boundary", true},
      {"durable writer without a preview", [](ChainFixture& f) { f.Hooks(true, true); },
       TC("1", "write_file"), "blocked: writer safety preview is unavailable for write_file",
       "blocked by writer safety boundary", true},
      {"preview fails",
       [](ChainFixture& f) {
         // Both hooks have to be installed for a failed preview to block the edit. Without them
         // the same failure lets the tool run, as PreviewFailureWithoutHooksRunsUnpreviewed shows.
         f.Hooks(true, true);
         f.edit->preview_err_ = Error::New("old_string not found");
       },
       TC("1", "edit_file", edit_args), "blocked: writer safety preview unavailable (old_string not found)",
       "blocked by writer safety boundary", true},
      {"before-edit hook fails", [](ChainFixture& f) { f.Hooks(true, true, Error::New("snapshot failed")); },
       TC("1", "edit_file", edit_args), "blocked: writer safety boundary unavailable (snapshot failed)",
       "blocked by writer safety boundary", true},
      {"after-edit receipt fails",
       [](ChainFixture& f) { f.Hooks(true, true, {}, Error::New("journal full")); },
       TC("1", "edit_file", edit_args), "error: writer safety receipt failed: journal full",
       "writer safety receipt failed", false},
      {"arguments that are not JSON", nullptr, TC("1", "broken", "{\"a\":"),
       "error: invalid args: json: parse error at line 1, column 6: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal\n\nThe arguments were not valid JSON. "
       "Re-emit them exactly per this schema:\n{\"type\":\"object\"}",
       "invalid args: json: parse error at line 1, column 6: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal",
       false},
      {"tool error", nullptr, TC("1", "broken", "{}"), "error: exploded\nwith detail\npartial\n\n",
       "exploded", false},
      {"success", nullptr, TC("1", "edit_file", edit_args), "edited", "", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps recorded successes, receipts, plan mode and a closed lease
    // from leaking into the next row.
    ChainFixture f;
    if (row.setup) row.setup(f);
    std::vector<diff::Change> previews;
    ToolOutcome got = f.agent->executeOneWithPreview(
        Context(), [&](const diff::Change& c) { previews.push_back(c); }, row.call);
    // The row with broken JSON includes the parser's own message: {"a": is five characters long,
    // so the input ends at column 6.
    EXPECT_EQ(got.output, row.output);
    EXPECT_EQ(got.err_msg, row.err_msg);
    // A false flag does not mean that the tool ran. An unknown tool and invalid arguments give
    // false too, while a failed after-edit receipt gives false because the edit had already been
    // made.
    EXPECT_EQ(got.blocked, row.blocked);
    // A call refused before it ran leaves no receipt and reaches no post-tool hook.
    bool ran = !row.blocked && !row.output.starts_with("error: unknown tool") &&
               !row.output.starts_with("error: invalid args");
    // A call that ran leaves one receipt, even if the tool failed. The "stale anchor" row is
    // blocked but still counts one, the receipt its setup recorded; the other refused rows count
    // zero.
    EXPECT_EQ(f.agent->evidence().Receipts().size(),
              ran ? 1u : (std::string_view(row.name) == "stale anchor" ? 1u : 0u));
    EXPECT_EQ(f.hooks->post().size(), ran ? 1u : 0u);
  }
}

TEST(GateChain, UnknownToolFailsTheSurfaceOpen) {
  AgentOptions opts;
  // The limits are set to 1 so that a handful of tiny tools is enough to narrow the surface, with
  // read_file as the one core tool.
  opts.tool_surface.enabled = true;
  opts.tool_surface.narrow_after_rounds = 1;
  opts.tool_surface.min_savings_tokens = 1;
  opts.tool_surface.core = {"read_file"};
  TurnFixture f(opts);
  f.Add(std::make_shared<FuncTool>("read_file", true));
  for (int i = 0; i < 5; ++i) {
    f.Add(std::make_shared<FuncTool>("hidden_" + std::to_string(i), true));
  }
  f.agent->toolSurface()->beginTurn();
  f.agent->toolSurface()->observeCalls({TC("0", "read_file")});
  // Proves that the surface was narrowed before the unknown call. Without this check the last
  // expectation would also hold if narrowing had never happened.
  ASSERT_LT(f.agent->toolSurface()->schemas(f.registry.get(), 2).size(), f.registry->Len());
  f.agent->executeOneWithPreview(Context(), nullptr, TC("1", "nope"));
  // After a call to a name that is not registered, the schemas cover the whole registry again, so
  // the model can see the hidden tools.
  EXPECT_EQ(f.agent->toolSurface()->schemas(f.registry.get(), 3).size(), f.registry->Len());
}

TEST(GateChain, PlanModeTrustRoutesTheReadOnlyHint) {
  {  // a trusted bash command reaches the gate as read-only
    ChainFixture f;
    f.agent->SetPlanMode(true);
    // The gate is kept in a local as well as given to the agent, so its recorded requests can be
    // read after the call.
    auto trust = std::make_shared<TrustGate>(GateDecision{true, "", {}});
    f.agent->SetPlanModeReadOnlyTrustGate(trust);
    ToolOutcome got = f.agent->executeOneWithPreview(
        Context(), nullptr, TC("1", "bash", R"({"command":"acmectl inspect cluster"})"));
    EXPECT_FALSE(got.blocked) << got.output;
    // An ASSERT and not an EXPECT, because the next lines index the first request and must not run
    // on an empty list.
    ASSERT_EQ(trust->asked_.size(), 1u);
    EXPECT_EQ(trust->asked_[0].tool_name, "plan_mode_read_only_command");
    EXPECT_FALSE(trust->asked_[0].prefix.empty());
    // The fixture registers bash as not read-only, so the ":ro" here comes from the trust
    // decision. Comparing the whole vector also proves that the permission gate was asked exactly
    // once.
    EXPECT_EQ(f.gate->asked(), std::vector<std::string>{"bash:ro"});
  }
  {  // a trusted MCP hint keeps the tool's own flag
    ChainFixture f;
    f.agent->SetPlanMode(true);
    auto trust = std::make_shared<TrustGate>(GateDecision{true, "", {}});
    f.agent->SetPlanModeReadOnlyTrustGate(trust);
    EXPECT_FALSE(f.agent->executeOneWithPreview(Context(), nullptr, TC("1", "mcp__docs__search")).blocked);
    ASSERT_EQ(trust->asked_.size(), 1u);
    EXPECT_EQ(trust->asked_[0].server_name, "docs");
    EXPECT_EQ(trust->asked_[0].raw_tool_name, "search");
    EXPECT_EQ(f.gate->asked(), std::vector<std::string>{"mcp__docs__search:ro"});
  }
  {  // plan mode refusals never consult the permission gate
    ChainFixture f;
    f.agent->SetPlanMode(true);
    f.agent->executeOneWithPreview(Context(), nullptr, TC("1", "write_file"));
    // write_file would otherwise be put to the permission gate, so an empty list shows that plan
    // mode refused it earlier in the chain.
    EXPECT_TRUE(f.gate->asked().empty());
  }
}

TEST(GateChain, WriterOrderPreviewAndReceipt) {
  ChainFixture f;
  std::vector<EditReceipt> receipts;
  // Sets its own hooks in place of the fixture's Hooks(), because the checks need the change and
  // the receipt themselves and not only the order.
  f.agent->SetEditHooksGuardedResult(
      [&](const diff::Change& c) {
        // Keeps the first five characters, "edit-", and drops the number after them, which differs
        // from edit to edit, so the expected order can be a constant.
        f.order.push_back("before:" + c.correlation.substr(0, 5));
        return Error();
      },
      [&](const EditReceipt& r) {
        receipts.push_back(r);
        f.order.push_back("after");
        return Error();
      });
  std::vector<std::string> correlations;
  auto preview = [&](const diff::Change& c) {
    correlations.push_back(c.correlation);
    f.order.push_back("preview");
  };
  const std::string args = R"({"path":"a.txt","old_string":"a","new_string":"b"})";
  f.agent->executeOneWithPreview(Context(), preview, TC("e1", "edit_file", args));
  EXPECT_EQ(f.order, (std::vector<std::string>{"preview", "before:edit-", "tool", "after"}));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].call_id, "e1");
  EXPECT_TRUE(receipts[0].succeeded);
  // The preview and the receipt carry the same correlation, which lets a receiver match a finished
  // edit to the preview it saw.
  EXPECT_EQ(receipts[0].change.correlation, correlations[0]);
  // Re-read, then edit again: the next correlation id is one more.
  f.agent->evidence().Record(evidence::ReceiptFromToolCall("read_file", R"({"path":"a.txt"})", true, true));
  // The read receipt above is needed: without it this second edit of a.txt would be refused with
  // the message of the "stale anchor" row and would never reach the preview.
  f.agent->executeOneWithPreview(Context(), preview, TC("e2", "edit_file", args));
  ASSERT_EQ(correlations.size(), 2u);
  // The text after "edit-" is read as hexadecimal, so an id ending in 0f followed by one ending in
  // 10 compares as 15 and 16. Only the difference is checked, so it does not matter where the
  // count stood before.
  EXPECT_EQ(std::stoull(correlations[1].substr(5), nullptr, 16),
            std::stoull(correlations[0].substr(5), nullptr, 16) + 1);
}

TEST(GateChain, PreviewFailureWithoutHooksRunsUnpreviewed) {
  // No edit hooks are installed here, so the preview is optional: its failure skips the callback
  // and the edit still goes ahead.
  ChainFixture f;
  f.edit->preview_err_ = Error::New("cannot preview");
  bool previewed = false;
  ToolOutcome got = f.agent->executeOneWithPreview(
      Context(), [&](const diff::Change&) { previewed = true; }, TC("1", "edit_file", R"({"path":"a"})"));
  EXPECT_EQ(got.output, "edited");
  EXPECT_FALSE(previewed);
}

TEST(GateChain, ToolContextAndEvidence) {
  ChainFixture f;
  f.agent->SetAsker(nullptr);
  Context seen;
  f.Add(std::make_shared<FuncTool>("probe", true, [&](const Context& ctx, std::string_view) {
    // Copies the context out of the call, so that its values can be checked after the tool has
    // returned.
    seen = ctx;
    if (auto progress = tool::ProgressFrom(ctx)) progress("halfway");
    return tool::ExecuteResult{std::string(40000, 'x'), {}};
  }));
  ToolOutcome got = f.agent->executeOneWithPreview(Context(), nullptr, TC("p1", "probe"));
  EXPECT_TRUE(got.truncated);
  // Of the 40000 bytes, 7232 are elided, which leaves 32768, or 32 KiB.
  EXPECT_EQ(got.trunc_msg, "tool output truncated: 7232 of 40000 bytes elided");
  CallContextResult call = CallContext(seen);
  EXPECT_TRUE(call.found);
  EXPECT_EQ(call.parent_call_id, "p1");
  EXPECT_TRUE(static_cast<bool>(evidence::FromContext(seen)));
  EXPECT_NE(evidence::SessionMessagesFromContext(seen), nullptr);
  auto progress = f.sink->of(event::Kind::kToolProgress);
  ASSERT_EQ(progress.size(), 1u);
  // The progress event carries the id of the call, so the text is tied to "p1" although the tool
  // passed only "halfway".
  EXPECT_EQ(progress[0].tool.id, "p1");
  EXPECT_EQ(progress[0].tool.output, "halfway");

  // todo_write and complete_step update the canonical list from their receipts.
  f.Add(std::make_shared<FuncTool>("todo_write", false));
  f.Add(std::make_shared<FuncTool>("complete_step", false));
  f.agent->executeOneWithPreview(
      Context(), nullptr,
      TC("t", "todo_write",
         R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"pending"}]})"));
  EXPECT_EQ(f.agent->CanonicalTodoState().size(), 2u);
  f.agent->executeOneWithPreview(Context(), nullptr, TC("s", "complete_step", R"({"step":"a"})"));
  EXPECT_EQ(f.agent->CanonicalTodoState()[0].status, "completed");
}

TEST(GateChain, SubagentStopOnlyForForegroundTasks) {
  // A missing run_in_background counts as foreground, as the first case shows. Only an explicit
  // true, or arguments that do not parse, gives no stop.
  struct Case {
    std::string args;
    size_t stops;
  } cases[] = {{R"({"prompt":"x"})", 1},
               {R"({"run_in_background":false})", 1},
               {R"({"run_in_background":true})", 0},
               {"not json", 0}};  // answered before it runs
  for (const auto& c : cases) {
    ChainFixture f;
    f.Add(std::make_shared<FuncTool>("task", false));
    f.agent->executeOneWithPreview(Context(), nullptr, TC("1", "task", c.args));
    // Printing the arguments names the failing case, since this loop sets no trace.
    EXPECT_EQ(f.hooks->stops().size(), c.stops) << c.args;
  }
}

TEST(GateChain, CatalogueToolThatActivatesNothing) {
  AgentOptions opts;
  opts.gate = AllowAllGate();
  TurnFixture f(opts);
  f.Add(std::make_shared<FuncTool>(std::string(kCatalogToolName), true));
  ToolOutcome got = f.agent->executeOneWithPreview(
      Context(), nullptr, TC("1", std::string(kCatalogToolName), R"({"name":"gone"})"));
  // The name "gone" matches no registered tool, so the call ends in an error. The output has a
  // final newline that err_msg lacks: it is the separator that stands before a tool's own text in
  // the "tool error" row.
  EXPECT_EQ(got.output, "error: connect available tool: requested tool is no longer registered\n");
  EXPECT_EQ(got.err_msg, "connect available tool: requested tool is no longer registered");
}

}  // namespace
}  // namespace kestrune::agent
