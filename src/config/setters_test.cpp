#include "config/setters.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrune::config {
namespace {

// One table per setter family: input, stored value or the whole error text.
struct Case {
  std::function<Error(Config&, std::string_view)> set;
  std::function<std::string(const Config&)> get;
  std::string input;
  std::string want;  // stored value, or the error text when error is set
  bool error = false;
};

TEST(Setters, EnumeratedMessages) {
  auto auto_plan = [](const Config& c) { return c.agent.auto_plan; };
  auto approval = [](const Config& c) { return c.desktop.default_tool_approval_mode; };
  auto verbosity = [](const Config& c) { return c.agent.memory_compiler.verbosity; };
  auto layout = [](const Config& c) { return c.ui.shortcut_layout; };
  auto dlang = [](const Config& c) { return c.desktop.language; };
  auto rlang = [](const Config& c) { return c.agent.reasoning_language; };
  auto close = [](const Config& c) { return c.desktop.close_behavior; };
  auto mode = [](const Config& c) { return c.permissions.mode; };
  const Case cases[] = {
      {SetAutoPlan, auto_plan, " ASK ", "on"},
      {SetAutoPlan, auto_plan, "", "auto_plan \"\": must be off|on", true},
      {SetDesktopDefaultToolApprovalMode, approval, " Full-Access ", "yolo"},
      {SetDesktopDefaultToolApprovalMode, approval, "x", "default_tool_approval_mode \"x\": must be ask|auto|yolo", true},
      {SetMemoryCompilerVerbosity, verbosity, "contract", "compact"},
      {SetMemoryCompilerVerbosity, verbosity, "observed", "observe"},
      {SetMemoryCompilerVerbosity, verbosity, "", "observe"},
      {SetMemoryCompilerVerbosity, verbosity, "verbose", "memory_compiler.verbosity \"verbose\": must be observe|compact", true},
      {SetUIShortcutLayout, layout, "dual_axis", "desktop"},
      {SetUIShortcutLayout, layout, "vim", "shortcut_layout \"vim\": must be classic|desktop", true},
      {SetDesktopLanguage, dlang, "ZH_HANT", "zh-TW"},
      {SetDesktopLanguage, dlang, "fr", "desktop language \"fr\": must be auto|en|zh|zh-TW", true},
      {SetLanguage, [](const Config& c) { return c.language; }, "fr", "language \"fr\": must be auto|en|zh", true},
      {SetReasoningLanguage, rlang, " \xe4\xb8\xad\xe6\x96\x87 ", "zh"},
      {SetReasoningLanguage, rlang, "model_default", ""},
      {SetReasoningLanguage, rlang, "de", "reasoning language \"de\": must be auto|zh|en", true},
      {SetUICloseBehavior, close, "hide", "background"},
      {SetDesktopCloseBehavior, close, "later", "close behavior \"later\": must be quit|background", true},
      {SetDesktopLayoutStyle, [](const Config& c) { return c.desktop.layout_style; }, "workspace", "workbench"},
      {SetDesktopDisplayMode, [](const Config& c) { return c.desktop.display_mode; }, "minimal", "compact"},
      {SetDesktopStatusBarStyle, [](const Config& c) { return c.desktop.status_bar_style; }, "icons", "icon"},
      {SetPermissionMode, mode, " DENY", "deny"},
      {SetPermissionMode, mode, "maybe", "permission mode \"maybe\": must be ask|allow|deny", true},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    cfg.ui.close_behavior = "exit";
    const std::string before = c.get(cfg);
    Error err = c.set(cfg, c.input);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.want) << c.input;
      EXPECT_EQ(c.get(cfg), before) << c.input;
    } else {
      EXPECT_FALSE(err) << c.input << ": " << err.Text();
      EXPECT_EQ(c.get(cfg), c.want) << c.input;
      EXPECT_EQ(cfg.ui.close_behavior, "exit");  // the legacy key is never written
    }
  }
}

TEST(Setters, ListsAndFlags) {
  Config cfg = Default();
  ASSERT_FALSE(SetDesktopStatusBarItems(cfg, {" cost ", "cost", "", "model"}));
  EXPECT_EQ(cfg.desktop.status_bar_items, (std::vector<std::string>{"cost", "model"}));
  EXPECT_EQ(SetDesktopStatusBarItems(cfg, {"model", "weather"}).Text(), "status bar item \"weather\": unknown item");
  EXPECT_EQ(cfg.desktop.status_bar_items.size(), 2u);
  ASSERT_FALSE(SetDesktopStatusBarItems(cfg, {" "}));
  EXPECT_EQ(cfg.desktop.status_bar_items.size(), 13u);

  EXPECT_EQ(AddPermissionRule(cfg, "maybe", "Read").Text(), "unknown permission list \"maybe\" (want allow|ask|deny)");
  EXPECT_EQ(AddPermissionRule(cfg, "allow", " (src/**) ").Text(),
            "invalid permission rule \"(src/**)\" (want \"ToolName\" or \"ToolName(glob)\")");
  ASSERT_FALSE(AddPermissionRule(cfg, " Allow", " Bash(go test:*) "));
  ASSERT_FALSE(AddPermissionRule(cfg, "allow", "Bash(go test:*)"));
  EXPECT_EQ(cfg.permissions.allow, (std::vector<std::string>{"Bash(go test:*)"}));
  EXPECT_EQ(RemovePermissionRule(cfg, "allow", "  Bash(go test:*) "), true);
  EXPECT_EQ(RemovePermissionRule(cfg, "allow", "Bash(go test:*)"), false);

  EXPECT_EQ(SetSkillEnabled(cfg, "-x", false).Text(),
            "skill name \"-x\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  cfg.skills.disabled_skills = {"bad name", "review", "review"};
  ASSERT_FALSE(SetSkillEnabled(cfg, "lint", false));
  ASSERT_FALSE(SetSkillEnabled(cfg, "lint", false));
  EXPECT_EQ(cfg.skills.disabled_skills, (std::vector<std::string>{"review", "lint"}));
  ASSERT_FALSE(SetSkillEnabled(cfg, "review", true));
  EXPECT_EQ(cfg.skills.disabled_skills, (std::vector<std::string>{"lint"}));

  SetColdResumePrune(cfg, true);
  SetDesktopCheckUpdates(cfg, true);
  SetMemoryCompilerEnabled(cfg, false);
  EXPECT_EQ(cfg.agent.cold_resume_prune, true);  // present, not left to the default
  EXPECT_EQ(cfg.desktop.check_updates, true);
  EXPECT_EQ(cfg.agent.memory_compiler.enabled, false);
}

}  // namespace
}  // namespace kestrune::config
