/*
 * Checks how a plan gets its id and how that id guards applying, with the planner and the apply
 * step replaced by fakes. A typical test plans once, takes planId from the reply, then calls again
 * with apply set and that id. The tool plans anew on the second call, so a skill file edited in
 * between leads to a different id and a refusal. The applied_ counter shows whether the fake apply
 * step was reached.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "fileutil/test_util.h"
#include "installsource/errors.h"
#include "installsource/skill_scan.h"
#include "installsource/test_util.h"

namespace kestrune::installsource {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Plans a copy of the skill file named by the source and, for an "mcp" kind, an MCP
// server from the request's command line, in the global scope.
detail::PlanFunc skillAndServerPlan() {
  return [](const Context&, const Request& req) -> Result<detail::Plan> {
    detail::Plan p;
    // The file is read on each planning call, not when the fake is made, so a test can rewrite it
    // between two calls and see the effect.
    SkillCandidate c = TRY(readSkillFile(req.source, "fallback", req.Strict()));
    Action skill = testing::MakeAction("skill", "copy_skill", c.name, "project");
    skill.source = req.source;
    skill.target = "/t/" + c.name + "/SKILL.md";
    // Carries the content that was read into the action, which lets the id follow the body
    // although the reply does not show it.
    skill.skill = c;
    p.actions.push_back(skill);
    if (req.kind == "mcp") {
      Action server = testing::MakeAction("mcp", "install_mcp_server", "srv", "global");
      server.command = req.command;
      server.args = req.args;
      p.actions.push_back(server);
    }
    p.warnings.push_back("plan warning");
    return p;
  };
}

// One folder serves as both workspace and home. The fake apply step captures the fixture, so a
// tool made by Tool() must not be used after its test ends.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSkill("first body"); }
  // Name and description stay fixed, so two calls differ in the body alone and the visible actions
  // remain equal.
  void WriteSkill(const std::string& body) {
    WriteFileOrDie(skill_, "---\nname: deploy\ndescription: Ships it\n---\n" + body + "\n");
  }
  std::shared_ptr<detail::installSourceTool> Tool(ApprovalFunc approval = nullptr) {
    detail::Deps deps = testing::TestDeps(dir_.path(), dir_.path());
    deps.approval = std::move(approval);
    deps.plan = skillAndServerPlan();
    // Adds a warning to the action it is given, which lets a test check that warnings from
    // applying reach the reply.
    deps.apply = [this](const Context&, Action& a, const Request&) -> Error {
      ++applied_;
      a.warnings.push_back("applied " + a.name);
      return {};
    };
    return testing::NewTestTool(std::move(deps));
  }
  Json Base() const { return Json{{"source", skill_}}; }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string skill_ = dir_.Join("SKILL.md");
  std::atomic<int> applied_{0};
  // The action name that the apply step in FailedActionsGivePartialOrFailed turns down; "*" turns
  // down all of them.
  std::string fail_name_;
};

TEST_F(PlanTest, IdentityCoversRequestAndContent) {
  auto t = Tool();
  const std::string base = testing::Call(*t, Base())["planId"];
  // The prefix "sha256:" takes 7 characters, which leaves 32 for the digest.
  ASSERT_EQ(base.size(), 39u);
  EXPECT_TRUE(base.starts_with("sha256:")) << base;
  // Planning the same request again must give the same id, or an approved plan could never be
  // applied.
  EXPECT_EQ(testing::Call(*t, Base())["planId"], base);

  struct Case {
    std::string what;
    Json args;
  } changes[] = {
      {"replace", {{"replace", true}}},         {"strict false", {{"strict", false}}},
      {"args", {{"args", {"--port", "1"}}}},    {"env", {{"env", {{"A", "1"}}}}},
      {"headers", {{"headers", {{"X", "y"}}}}}, {"name", {{"name", "other"}}},
  };
  // Each case changes one field of the base request. The fake planner does not look at replace,
  // env, headers or name, so for those the id can only differ if it covers the request itself and
  // not just the actions.
  for (const auto& c : changes) {
    Json args = Base();
    args.update(c.args);
    EXPECT_NE(testing::Call(*t, args)["planId"], base) << c.what;
  }
  // Strict is on by default, so stating it changes nothing: the id covers the value in effect, not
  // whether it was given.
  Json strict_true = Base();
  strict_true["strict"] = true;
  EXPECT_EQ(testing::Call(*t, strict_true)["planId"], base);

  // The model sees the same actions; only the body it would install differs.
  const Json before = testing::Call(*t, Base())["actions"];
  WriteSkill("second body");
  Json after = testing::Call(*t, Base());
  EXPECT_EQ(after["actions"], before);
  EXPECT_NE(after["planId"], base);
}

TEST_F(PlanTest, IdentityIgnoresApplyAndPlanIdAndReportsMixedScope) {
  auto t = Tool();
  auto req = decodeRequest(MustMarshal(Json{{"source", skill_}, {"kind", "mcp"}}));
  // normalizeRequest returns an error that tests true on failure, so this demands a decoded
  // request and no error.
  ASSERT_TRUE(req && !normalizeRequest(*req));
  auto planned = skillAndServerPlan()(Context::Background(), *req);
  ASSERT_TRUE(planned.has_value());
  const std::string id = t->computePlanID(planned->actions, *req);
  Request applied = *req;
  // The applying call carries these two fields and the planning call does not. If they were part
  // of the id, the ids of the two calls could not agree.
  applied.apply = true;
  applied.plan_id = "sha256:whatever";
  EXPECT_EQ(t->computePlanID(planned->actions, applied), id);
  // Actions are sorted before hashing, and "mixed" is the scope either way round.
  std::reverse(planned->actions.begin(), planned->actions.end());
  EXPECT_EQ(t->computePlanID(planned->actions, *req), id);
  // After the reversal the server comes first with scope "global" and the skill second with
  // "project". Copying the scope makes both "project", a real change that the id must reflect.
  planned->actions[0].scope = planned->actions[1].scope;
  EXPECT_NE(t->computePlanID(planned->actions, *req), id);
}

TEST_F(PlanTest, PlannedResponse) {
  auto t = Tool();
  // Kind "mcp" makes the fake planner return a skill in the project scope and a server in the
  // global one, hence "mixed" for both kind and scope below.
  Json r = testing::Call(*t, {{"source", skill_}, {"kind", "mcp"}, {"command", "srv-bin"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"], "planned");
  EXPECT_EQ(r["kind"], "mixed");
  EXPECT_EQ(r["scope"], "mixed");
  // A kind without actions is still listed, with a count of zero.
  EXPECT_EQ(r["kinds"], (Json{{"skill", 1}, {"mcp", 1}, {"plugin", 0}}));
  EXPECT_EQ(r["actions"][0]["status"], "planned");
  EXPECT_EQ(r["actions"][1]["command"], "srv-bin");
  EXPECT_FALSE(r["actions"][0].contains("contentSha256"));
  EXPECT_EQ(r["warnings"], Json::array({"plan warning"}));
  EXPECT_EQ(applied_, 0);
}

TEST_F(PlanTest, ApplyGate) {
  auto t = Tool();
  const std::string id = testing::Call(*t, Base())["planId"];

  // A wrong id is an error, not a reply with a status, and its text names both the id received and
  // the one expected.
  auto wrong = t->Execute(Context::Background(),
                          MustMarshal(Json{{"source", skill_}, {"apply", true}, {"planId", "sha256:0000"}}));
  ASSERT_TRUE(wrong.err);
  EXPECT_TRUE(wrong.err.Is(kErrHostDenied));
  EXPECT_EQ(wrong.err.Text(),
            "install_source: host denied the install: planId mismatch (got sha256:0000, expected " + id +
                "); re-plan and re-approve");

  // Leaving the id out is no error: the reply is the plan again, with the id to confirm, and
  // nothing is applied.
  Json unconfirmed = testing::Call(*t, {{"source", skill_}, {"apply", true}});
  EXPECT_EQ(unconfirmed["status"], "planned");
  EXPECT_EQ(unconfirmed["applied"], false);
  EXPECT_EQ(unconfirmed["planId"], id);
  EXPECT_EQ(applied_, 0);

  // A body changed after the user saw the plan is not what they approved.
  WriteSkill("changed behind the user's back");
  // The id was right for the old body. It is checked against a plan made from the file as it is
  // now, so it no longer matches.
  auto stale = t->Execute(Context::Background(),
                          MustMarshal(Json{{"source", skill_}, {"apply", true}, {"planId", id}}));
  EXPECT_TRUE(stale.err.Is(kErrHostDenied)) << stale.err.Text();
  EXPECT_EQ(applied_, 0);

  const std::string fresh = testing::Call(*t, Base())["planId"];
  Json done = testing::Call(*t, {{"source", skill_}, {"apply", true}, {"planId", fresh}});
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["next"], "Installed and verified.");
  // Warnings from planning come first, followed by those the action gathered while being applied.
  EXPECT_EQ(done["warnings"], Json::array({"plan warning", "applied deploy"}));
  EXPECT_EQ(applied_, 1);
}

TEST_F(PlanTest, RefusedApprovalAppliesNothing) {
  std::vector<Action> seen;
  // The callback keeps a copy of what it was shown, then refuses by returning an error.
  auto t = Tool([&](const std::vector<Action>& actions) {
    seen = actions;
    return Error::New("the user said no");
  });
  const std::string id = testing::Call(*t, Base())["planId"];
  Json r = testing::Call(*t, {{"source", skill_}, {"apply", true}, {"planId", id}});
  // A refusal by the user is an ordinary reply with a status, unlike the id mismatch in ApplyGate,
  // which fails the call.
  EXPECT_EQ(r["status"], "denied");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["applied"], false);
  EXPECT_EQ(r["warnings"].back(), "host approval was denied: the user said no");
  EXPECT_EQ(applied_, 0);
  ASSERT_EQ(seen.size(), 1u);
  // The callback gets actions with no status yet and without the skill content that the planner
  // attached.
  EXPECT_EQ(seen[0].status, "");
  EXPECT_FALSE(seen[0].skill.has_value());
}

TEST_F(PlanTest, FailedActionsGivePartialOrFailed) {
  detail::Deps deps = testing::TestDeps(dir_.path(), dir_.path());
  // Ignores the request, so the source "x" used below need not exist.
  deps.plan = [](const Context&, const Request&) -> Result<detail::Plan> {
    detail::Plan p;
    for (std::string name : {"a", "b", "c"})
      p.actions.push_back(testing::MakeAction("mcp", "install_mcp_server", name, "global"));
    return p;
  };
  // Reads fail_name_ at the time of the call, so one tool can serve both runs with different
  // failures.
  deps.apply = [this](const Context&, Action& a, const Request&) -> Error {
    if (a.name == fail_name_ || fail_name_ == "*")
      return newErr(kErrTargetExists, Sprintf("mcp server %q", a.name));
    return {};
  };
  auto t = testing::NewTestTool(std::move(deps));
  // Plans and then applies with the id just received, as the gate requires.
  auto run = [&](const std::string& fail) {
    fail_name_ = fail;
    const std::string id = testing::Call(*t, {{"source", "x"}})["planId"];
    return testing::Call(*t, {{"source", "x"}, {"apply", true}, {"planId", id}});
  };
  Json partial = run("b");
  EXPECT_EQ(partial["status"], "partial");
  EXPECT_EQ(partial["ok"], false);
  EXPECT_EQ(partial["applied"], true);
  EXPECT_EQ(partial["actions"][0]["status"], "done");
  EXPECT_EQ(partial["actions"][1]["status"], "failed");
  EXPECT_EQ(partial["actions"][1]["error"], "install_source: target already exists: mcp server \"b\"");
  EXPECT_EQ(partial["actions"][1]["next"],
            "Choose another name, remove the existing entry, or retry MCP installs with replace=true.");
  // The action after the failed one is still carried out: one failure does not stop the rest.
  EXPECT_EQ(partial["actions"][2]["status"], "done");
  Json failed = run("*");
  EXPECT_EQ(failed["status"], "failed");
  // Stays true although no action succeeded, so applied tells that the apply step was run and not
  // that something was installed.
  EXPECT_EQ(failed["applied"], true);
}

TEST(NextForError, EveryKind) {
  // The kind must be found through the wrapping error. The 27 characters compared are exactly the
  // first sentence of the advice, leaving the rest of its wording free.
  EXPECT_EQ(nextForError(Errorf("wrapped: %w", newErr(kErrAuthRequired, "x"))).substr(0, 27),
            "Authentication is required.");
  EXPECT_EQ(nextForError(newErr(kErrKindMismatch, "x")),
            "Inspect the error, fix the source or environment, then retry.");
  EXPECT_EQ(nextForError(Error::New("install_source: source is not readable")),  // same text, not the kind
            "Inspect the error, fix the source or environment, then retry.");
}

}  // namespace
}  // namespace kestrune::installsource
