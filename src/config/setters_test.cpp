/*
 * Runs the setters on in-memory records and checks the stored value, the exact error text and what
 * a refused call leaves behind. The word setters and the appearance setters are driven by tables
 * whose rows each start from a new Default() record, so rows do not affect one another. The list,
 * network and skill-path tests instead carry one record through a chain of calls, where later
 * expectations rest on earlier steps and the order must be kept. The skill-path test also sets
 * environment variables, so that "~" and ${SKILLS_ROOT} lead to known places.
 */
#include "config/setters.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/env.h"
#include "config/accessors.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

// One table per setter family: input, stored value or the whole error text.
struct Case {
  std::function<Error(Config&, std::string_view)> set;
  // Has to read the field that set writes, or a row would pass or fail on an unrelated value.
  std::function<std::string(const Config&)> get;
  std::string input;
  std::string want;  // stored value, or the error text when error is set
  // Last and defaulted, so rows that succeed can leave it out.
  bool error = false;
};

TEST(Setters, EnumeratedMessages) {
  auto auto_plan = [](const Config& c) { return c.agent.auto_plan; };
  auto approval = [](const Config& c) { return c.desktop.default_tool_approval_mode; };
  auto verbosity = [](const Config& c) { return c.agent.memory_compiler.verbosity; };
  auto layout = [](const Config& c) { return c.ui.shortcut_layout; };
  auto dlang = [](const Config& c) { return c.desktop.language; };
  auto rlang = [](const Config& c) { return c.agent.reasoning_language; };
  // Reads the desktop field for both close-behaviour setters, which shows that SetUICloseBehavior
  // writes there and not to the ui key.
  auto close = [](const Config& c) { return c.desktop.close_behavior; };
  auto mode = [](const Config& c) { return c.permissions.mode; };
  // The rows mix aliases, odd case and outer space with refused words. " ASK " needs trimming,
  // lower-casing and the alias table to become "on". Blank input is covered both ways: an error
  // for auto_plan, "observe" for the verbosity.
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
    // A marker that would reveal a write to this key: "exit" is an alias of "quit", so no setter
    // stores it as a value.
    cfg.ui.close_behavior = "exit";
    const std::string before = c.get(cfg);
    Error err = c.set(cfg, c.input);
    if (c.error) {
      // Compares the whole message, so a change of wording in a setter needs the same change in
      // its row.
      EXPECT_EQ(err.Text(), c.want) << c.input;
      // A refused word must leave the previous value in place.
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
  // The first appearance decides the order, and the trimmed " cost " counts as the same item as
  // "cost".
  EXPECT_EQ(cfg.desktop.status_bar_items, (std::vector<std::string>{"cost", "model"}));
  EXPECT_EQ(SetDesktopStatusBarItems(cfg, {"model", "weather"}).Text(), "status bar item \"weather\": unknown item");
  // "model" had already been accepted when "weather" failed; a size of 1 here would mean that the
  // partial list was stored.
  EXPECT_EQ(cfg.desktop.status_bar_items.size(), 2u);
  ASSERT_FALSE(SetDesktopStatusBarItems(cfg, {" "}));
  // Only a blank was given, so the full default list is stored. The number has to follow
  // kStatusBarItemNames when a name is added there.
  EXPECT_EQ(cfg.desktop.status_bar_items.size(), 13u);

  // "Read" is a valid rule, so the error can come only from the list name.
  EXPECT_EQ(AddPermissionRule(cfg, "maybe", "Read").Text(), "unknown permission list \"maybe\" (want allow|ask|deny)");
  // A pattern without a tool name does not parse, and the message quotes the rule after trimming.
  EXPECT_EQ(AddPermissionRule(cfg, "allow", " (src/**) ").Text(),
            "invalid permission rule \"(src/**)\" (want \"ToolName\" or \"ToolName(glob)\")");
  ASSERT_FALSE(AddPermissionRule(cfg, " Allow", " Bash(go test:*) "));
  // The same rule as the line above once that one is trimmed, so the list keeps a single entry.
  ASSERT_FALSE(AddPermissionRule(cfg, "allow", "Bash(go test:*)"));
  EXPECT_EQ(cfg.permissions.allow, (std::vector<std::string>{"Bash(go test:*)"}));
  EXPECT_EQ(RemovePermissionRule(cfg, "allow", "  Bash(go test:*) "), true);
  // The entry went with the call before; a second removal reports false without failing.
  EXPECT_EQ(RemovePermissionRule(cfg, "allow", "Bash(go test:*)"), false);

  EXPECT_EQ(SetSkillEnabled(cfg, "-x", false).Text(),
            "skill name \"-x\": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  // Written straight into the record, past the setter, to give it an invalid name and a repeat to
  // clean up.
  cfg.skills.disabled_skills = {"bad name", "review", "review"};
  ASSERT_FALSE(SetSkillEnabled(cfg, "lint", false));
  // Hiding a skill twice must not list it twice.
  ASSERT_FALSE(SetSkillEnabled(cfg, "lint", false));
  // The invalid name is gone, the two "review" entries are one, and "lint" is appended at the end.
  EXPECT_EQ(cfg.skills.disabled_skills, (std::vector<std::string>{"review", "lint"}));
  ASSERT_FALSE(SetSkillEnabled(cfg, "review", true));
  EXPECT_EQ(cfg.skills.disabled_skills, (std::vector<std::string>{"lint"}));

  SetColdResumePrune(cfg, true);
  SetDesktopCheckUpdates(cfg, true);
  // False is worth testing: it has to be stored as a value of its own, just like true.
  SetMemoryCompilerEnabled(cfg, false);
  EXPECT_EQ(cfg.agent.cold_resume_prune, true);  // present, not left to the default
  EXPECT_EQ(cfg.desktop.check_updates, true);
  EXPECT_EQ(cfg.agent.memory_compiler.enabled, false);
}

TEST(Setters, DesktopAppearance) {
  struct Case {
    // An empty want_theme means that only the message is compared, as in the "sepia" row. An empty
    // error means success, because Text() of a success is compared with it.
    std::string theme, style, want_theme, want_style, error;
  } cases[] = {
      {" ", "", "light", "", ""},
      {"DARK", " Aurora ", "dark", "aurora", ""},
      {"auto", "linen", "auto", "linen", ""},
      {"sepia", "slate", "", "", "desktop theme \"sepia\": must be auto|dark|light"},
      // The theme is stored before the style is refused.
      {"dark", " neon", "dark", "old", "desktop theme style \" neon\": must be graphite|aurora|slate|carbon|nocturne|amber"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    // Starting values that no successful row expects, so "light" and a cleared style are visible
    // as writes. "old" survives only where the style is refused.
    cfg.desktop.theme = "";
    cfg.desktop.theme_style = "old";
    EXPECT_EQ(SetDesktopAppearance(cfg, c.theme, c.style).Text(), c.error) << c.theme << c.style;
    if (!c.want_theme.empty()) {
      EXPECT_EQ(cfg.desktop.theme, c.want_theme);
      EXPECT_EQ(cfg.desktop.theme_style, c.want_style);
    }
  }
}

TEST(Setters, AppearancePreferences) {
  // Filled by position in the order of the struct's fields, so a field inserted in the middle
  // shifts the values after it. Case and outer space vary on purpose, to pass through Normalized.
  const DesktopAppearancePreferences valid{" Dark ", "Glacier", "Compact", "LARGE", "system", " My Font ",
                                           "custom", " Fira Code ", 14, "reduced", "MORE", "system"};
  Config cfg = Default();
  ASSERT_FALSE(SetDesktopAppearancePreferences(cfg, valid));
  EXPECT_EQ(cfg.desktop.theme, "dark");
  EXPECT_EQ(cfg.desktop.theme_style, "glacier");
  EXPECT_EQ(cfg.desktop.scale, "large");
  EXPECT_EQ(cfg.desktop.ui_font_custom, "My Font");  // kept though the UI font is not custom
  // Trimmed at the ends, with its capitals and inner space kept.
  EXPECT_EQ(cfg.desktop.code_font_custom, "Fira Code");
  EXPECT_EQ(cfg.desktop.contrast, "more");

  using P = DesktopAppearancePreferences;
  // Each row spoils or changes one aspect of a valid record. CheckPreferences stops at the first
  // problem, so the rest must be valid for the expected message to appear. The rows with 128 and
  // 129 bytes, and with sizes 9, 10, 20 and 21, mark both sides of the limits; the "\xff\xfe" row
  // shows that invalid UTF-8 is accepted in a font name.
  struct Case {
    std::function<void(P&)> change;
    std::string error;  // "" when accepted
  } cases[] = {
      {[](P& p) { p.theme = ""; }, "desktop theme \"\": must be auto|dark|light"},
      {[](P& p) { p.theme_style = ""; }, "desktop theme style \"\" is not supported"},
      {[](P& p) { p.density = "cozy"; }, "desktop density \"cozy\": must be compact|standard|comfortable"},
      {[](P& p) { p.scale = "huge"; }, "desktop scale \"huge\" is not supported"},
      {[](P& p) { p.ui_font = "comic"; }, "desktop UI font \"comic\" is not supported"},
      {[](P& p) { p.code_font = "mono"; }, "desktop code font \"mono\" is not supported"},
      {[](P& p) { p.ui_font = "custom"; p.ui_font_custom = std::string(129, 'f'); }, "desktop custom UI font is invalid"},
      {[](P& p) { p.ui_font = "custom"; p.ui_font_custom = std::string(128, 'f'); }, ""},
      {[](P& p) { p.ui_font = "custom"; p.ui_font_custom = "A\tB"; }, "desktop custom UI font is invalid"},
      {[](P& p) { p.ui_font = "custom"; p.ui_font_custom = "\xff\xfe \xe5\xad\x97"; }, ""},
      {[](P& p) { p.ui_font_custom = "A\tB"; }, ""},  // not checked unless chosen
      {[](P& p) { p.code_font_custom = " "; }, "desktop custom code font is invalid"},
      {[](P& p) { p.code_size = 9; }, "desktop code size 9: must be between 10 and 20"},
      {[](P& p) { p.code_size = 21; }, "desktop code size 21: must be between 10 and 20"},
      {[](P& p) { p.code_size = 10; }, ""},
      {[](P& p) { p.code_size = 20; }, ""},
      {[](P& p) { p.motion = "none"; }, "desktop motion \"none\": must be system|reduced"},
      {[](P& p) { p.contrast = "less"; }, "desktop contrast \"less\": must be system|more"},
      {[](P& p) { p.transparency = "full"; }, "desktop transparency \"full\": must be system|reduced"},
  };
  for (const Case& c : cases) {
    // A new copy for each row, so changes do not add up.
    P p = valid;
    c.change(p);
    Config target = Default();
    // Taken before the call, to compare the record as a whole and not just the field that was
    // refused.
    const Config before = target;
    EXPECT_EQ(SetDesktopAppearancePreferences(target, p).Text(), c.error);
    if (!c.error.empty()) {
      // A theme stored ahead of a later failing check, such as the one on code_size, would show up
      // here.
      EXPECT_TRUE(target == before) << c.error;  // nothing stored
    }
  }
}

TEST(Setters, Network) {
  Config cfg = Default();
  NetworkConfig n;
  n.proxy_mode = " CUSTOM ";
  n.no_proxy = " localhost ";
  // Each text has outer spaces, the password included, so the comparison below shows that the
  // password alone keeps them.
  n.proxy = {" SOCKS5 ", " 10.0.0.1 ", 1080, " me ", " pw "};
  ASSERT_FALSE(SetNetwork(cfg, n));
  EXPECT_EQ(cfg.network.proxy_mode, "custom");
  EXPECT_EQ(cfg.network.no_proxy, "localhost");
  EXPECT_EQ(cfg.network.proxy, (NetworkProxyConfig{"socks5", "10.0.0.1", 1080, "me", " pw "}));

  // The mode in n is still custom, which needs a proxy port; 0 lies just below the accepted range.
  n.proxy.port = 0;
  EXPECT_EQ(SetNetwork(cfg, n).Text(), "network proxy port must be 1..65535");
  EXPECT_EQ(cfg.network.proxy.port, 0);  // stored before the check; the caller discards the record
  // The port is still 0, so success here shows that the proxy fields are not checked in this mode.
  n.proxy_mode = "weird";
  ASSERT_FALSE(SetNetwork(cfg, n));  // any other mode is "auto", which needs no proxy
  EXPECT_EQ(cfg.network.proxy_mode, "auto");
}

TEST(Setters, SkillPaths) {
  fileutil::testing::TempDir home;
  // Declared after home, so it is destroyed first, while the directory object still exists.
  ScopedEnv env({{"HOME", home.path()}, {"SKILLS_ROOT", home.Join("skills")}});
  Config cfg = Default();
  EXPECT_EQ(AddSkillPath(cfg, " ").Text(), "skill path: empty path");
  EXPECT_EQ(ExcludeSkillPath(cfg, "").Text(), "skill path: empty path");
  EXPECT_EQ(RestoreSkillPath(cfg, " ").Text(), "skill path: empty path");
  // The removal returns a Result, so the same text is reached through error().
  EXPECT_EQ(RemoveSkillPath(cfg, " ").error().Text(), "skill path: empty path");

  // Excluded as an absolute path, added with a tilde: the exclusion goes, the tilde
  // form is kept as written.
  ASSERT_FALSE(ExcludeSkillPath(cfg, home.Join("skills/team")));
  ASSERT_FALSE(ExcludeSkillPath(cfg, "${SKILLS_ROOT}/team/"));  // the same place once
  EXPECT_EQ(cfg.skills.excluded_paths.size(), 1u);
  ASSERT_FALSE(AddSkillPath(cfg, " ~/skills/team "));
  EXPECT_TRUE(cfg.skills.excluded_paths.empty());
  // The "/./" part disappears in the canonical form, so this is the folder already added and the
  // tilde spelling stays the only entry.
  ASSERT_FALSE(AddSkillPath(cfg, home.Join("skills/./team")));
  EXPECT_EQ(cfg.skills.paths, (std::vector<std::string>{"~/skills/team"}));

  ASSERT_FALSE(ExcludeSkillPath(cfg, "~/skills/team"));
  EXPECT_EQ(cfg.skills.paths.size(), 1u);  // excluding leaves the paths alone
  // Lifts an exclusion that was written with a tilde, so the match rests on the canonical form and
  // not on the text.
  ASSERT_FALSE(RestoreSkillPath(cfg, "${SKILLS_ROOT}/team"));
  EXPECT_TRUE(cfg.skills.excluded_paths.empty());
  EXPECT_EQ(RemoveSkillPath(cfg, home.Join("skills/Team")), false);  // case matters
  // Removes the entry stored as "~/skills/team" through its absolute path.
  EXPECT_EQ(RemoveSkillPath(cfg, home.Join("skills/team")), true);
  EXPECT_TRUE(cfg.skills.paths.empty());
}

}  // namespace
}  // namespace kestrune::config
