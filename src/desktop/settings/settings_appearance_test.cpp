/*
 * Checks how the user settings file becomes a revision and an appearance view, with real files
 * under the fixture's folder and with values built in memory. The file tests load a path, save
 * inside config::WithFileWriteLock and load again, comparing the revision found with one computed
 * from known bytes or from the settings before the save. The in-memory tests take a configuration
 * or a proposal to its persisted and runtime forms and pin the JSON keys and their order. An Error
 * tests true when it holds a failure, so ASSERT_FALSE around a save or a setter means that it
 * succeeded.
 */
#include "desktop/settings/settings_appearance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "config/lock.h"
#include "config/render.h"
#include "config/save.h"
#include "config/setters.h"
#include "desktop/core/state_test_util.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// A missing file and an empty one both have no bytes, yet their revisions differ, because
// AppearanceRevision also takes whether the file exists. Both values are pinned, so a change in
// how revisions are computed fails here even when load and save still agree with each other.
constexpr std::string_view kMissingRevision = "6c2399decd1be64d9d5a00f12f71cb3de136d3fb969d2ac3ae6bece5b4c27420";
constexpr std::string_view kEmptyRevision = "1b913211a56050b6bab67c11e55039490b4ef994385a05370d68be01770165b9";

// Gives each test a configuration folder with bits 0700 and a path in it where no file stands yet.
// A test that needs a file, a link or a pipe at path_ puts it there itself.
class SettingsRevisionTest : public testing::PrivateRootsTest {
 protected:
  SettingsRevisionTest() {
    home_ = dir_.Join("config");
    ::mkdir(home_.c_str(), 0700);
    path_ = home_ + "/config.toml";
  }
  // Configurations are compared through their user-scope rendering, so a difference that the
  // rendering does not show goes unnoticed by these tests.
  static std::string Rendered(const config::Config& cfg) { return config::RenderTOMLForScope(&cfg, "user"); }
  std::string home_, path_;
};

TEST_F(SettingsRevisionTest, AMissingFileIsTheDefaultsWithAFixedRevision) {
  // The second round proves that loading has no effect on the disk: had the first load created the
  // file, exists would now be true and the revision another one.
  for (int i = 0; i < 2; ++i) {
    Result<DesktopAppearanceConfigState> state = LoadDesktopAppearanceConfigState(path_);
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    EXPECT_FALSE(state->exists);
    EXPECT_EQ(state->raw, "");
    EXPECT_EQ(state->revision, kMissingRevision);
    EXPECT_EQ(Rendered(state->config), Rendered(config::Default()));
  }
  // A missing folder on the way is a missing file too.
  Result<DesktopAppearanceConfigState> deeper = LoadDesktopAppearanceConfigState(home_ + "/gone/config.toml");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ(deeper->revision, kMissingRevision);
}

TEST_F(SettingsRevisionTest, TheRevisionIsOfTheExactBytes) {
  // From here the file exists with zero bytes, so exists must turn true and the revision must
  // leave the missing one, although raw would be the same empty string.
  WriteFileOrDie(path_, "", 0600);
  Result<DesktopAppearanceConfigState> empty = LoadDesktopAppearanceConfigState(path_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->exists);
  EXPECT_EQ(empty->revision, kEmptyRevision);

  WriteFileOrDie(path_, "default_model = \"a/b\"", 0644);  // any bits for the settings file
  Result<DesktopAppearanceConfigState> one = LoadDesktopAppearanceConfigState(path_);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(one->config.default_model, "a/b");
  // The expected value comes from the 21 bytes just written, without a newline. The next write
  // adds one, making 22 bytes that decode to the same settings, so only a revision taken from the
  // raw bytes can tell the two files apart.
  EXPECT_EQ(one->revision, AppearanceRevision("default_model = \"a/b\"", true));
  WriteFileOrDie(path_, "default_model = \"a/b\"\n", 0644);
  Result<DesktopAppearanceConfigState> two = LoadDesktopAppearanceConfigState(path_);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Rendered(two->config), Rendered(one->config));
  EXPECT_NE(two->revision, one->revision) << "a trailing newline is a change";

  // Only the very string matches.
  const std::string rev = two->revision;
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {upper, rev.substr(0, 63), rev + "0", " " + rev}) {
    EXPECT_NE(other, rev);
  }
  // Pins the form of a revision: 64 characters, all digits or lower-case a to f. Code that
  // compares revisions as plain strings depends on there being one spelling.
  EXPECT_EQ(rev.size(), 64u);
  EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SettingsRevisionTest, UnsafeOrBrokenFilesGiveNoState) {
  // A link to a valid file: the link's open error, and its target is never decoded.
  const std::string target = dir_.Join("elsewhere.toml");
  WriteFileOrDie(target, "default_model = \"x/y\"\n", 0600);
  // The target is valid and has bits 0600, so the link itself is the one reason left for the load
  // to fail. ELOOP is what an open that refuses to follow a link reports.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  Result<DesktopAppearanceConfigState> linked = LoadDesktopAppearanceConfigState(path_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(fileutil::ErrnoOf(linked.error()), ELOOP) << linked.error().Text();
  // Each obstacle must be gone before the next is made, as mkfifo fails with EEXIST on a name
  // already taken.
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // The pipe has the bits of a private file, so it is refused for its type. No writer ever opens
  // it, and a load that opened it in blocking mode would hang the test here instead of failing.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Result<DesktopAppearanceConfigState> fifo = LoadDesktopAppearanceConfigState(path_);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Text(), "unsafe appearance file");
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // A regular file with good bits but an unclosed array: the read succeeds and the decoding fails.
  // That too must give an error and not the default settings, which a later save could write over
  // the user's file.
  WriteFileOrDie(path_, "default_model = [unclosed\n", 0600);
  EXPECT_FALSE(LoadDesktopAppearanceConfigState(path_).has_value());
}

// A caller about to save knows the revision the save leaves, for a new file and for
// one that holds its settings' rendering; after a hand edit only the read-back is true.
TEST_F(SettingsRevisionTest, TheRevisionAfterASaveIsKnown) {
  config::Config cfg = config::Default();
  cfg.default_model = "gateway/model-a";
  // Computed before anything is on disk, from the settings alone. It can match the saved file
  // because a new file receives exactly the rendering, with no earlier text to keep.
  const std::string expected_new = AppearanceRevisionOfRendering(cfg);
  Result<std::string> saved;
  // The lambda hands its result out through saved, as the lock wrapper passes on only an Error.
  // ErrorOf turns a failed save into that Error, so the assertion stops the test before *saved is
  // read.
  ASSERT_FALSE(config::WithFileWriteLock(path_, [&]() -> Error {
    saved = SaveDesktopUserConfigLocked(cfg, path_);
    return ErrorOf(saved);
  }));
  EXPECT_EQ(*saved, expected_new);
  EXPECT_EQ(LoadDesktopAppearanceConfigState(path_)->revision, expected_new);

  // The edit starts from the settings as loaded, and the file still holds their exact rendering,
  // so the revision after the next save can again be foretold.
  DesktopAppearanceConfigState state = *LoadDesktopAppearanceConfigState(path_);
  ASSERT_FALSE(config::SetDesktopAppearance(state.config, "dark", "nocturne"));
  const std::string expected_edit = AppearanceRevisionOfRendering(state.config);
  // This saver gives back only an Error, so the new revision has to be found by loading the file
  // again.
  ASSERT_FALSE(config::WithFileWriteLock(path_, [&] { return config::SaveToLocked(state.config, path_); }));
  EXPECT_EQ(LoadDesktopAppearanceConfigState(path_)->revision, expected_edit);

  // The user's own comment survives the save, so the bytes are not the rendering.
  WriteFileOrDie(path_, "# mine\n" + ReadFileOrDie(path_), 0600);
  // Loaded again after the hand edit, so that the save starts from the file with the comment in
  // it.
  state = *LoadDesktopAppearanceConfigState(path_);
  state.config.default_model = "gateway/model-b";
  ASSERT_FALSE(config::WithFileWriteLock(path_, [&]() -> Error {
    saved = SaveDesktopUserConfigLocked(state.config, path_);
    return ErrorOf(saved);
  }));
  Result<DesktopAppearanceConfigState> after = LoadDesktopAppearanceConfigState(path_);
  ASSERT_TRUE(after->raw.starts_with("# mine\n"));
  // The save must return the revision of the bytes that reached the disk, the comment included.
  // The revision of the bare rendering lacks the comment line and so must differ, as the next
  // check shows.
  EXPECT_EQ(*saved, after->revision);
  EXPECT_NE(AppearanceRevisionOfRendering(state.config), after->revision);
}

// The revision an open appearance change is checked against at start-up depends on
// these bytes: a change of the rendering must show here, not in users' start-ups.
TEST_F(SettingsRevisionTest, TheUserRenderingIsGolden) {
  // The rendering names the settings file's path; nothing is written there.
  ScopedEnv home("KESTRUNE_HOME", "/home/user/.config/Kestrune");
  // Sets a spread of fields to fixed values, so that the golden text covers their spelling as well
  // as the layout of the defaults around them.
  config::Config cfg = config::Default();
  cfg.default_model = "deepseek/deepseek-chat";
  cfg.desktop.theme = "dark";
  cfg.desktop.theme_style = "midnight";
  cfg.desktop.density = "compact";
  cfg.desktop.ui_font = "custom";
  cfg.desktop.ui_font_custom = "Inter";
  cfg.desktop.code_size = 15;
  const std::string golden_path = std::string(KESTRUNE_TESTDATA) + "/settings_user_rendering.toml";
  const std::string text = config::RenderTOMLForScope(&cfg, "user");
  // With the variable set, the golden file is rewritten first and the comparisons below then read
  // back the same text, so such a run proves nothing. Read the difference in the golden file
  // before keeping it.
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr) WriteFileOrDie(golden_path, text, 0644);
  EXPECT_EQ(text, ReadFileOrDie(golden_path));
  // Ties the golden bytes to the revision: AppearanceRevisionOfRendering must equal the revision
  // of an existing file that holds just this text.
  EXPECT_EQ(AppearanceRevisionOfRendering(cfg), AppearanceRevision(ReadFileOrDie(golden_path), true));
}

TEST(AppearanceSnapshot, StoredAndShownForms) {
  struct Case {
    std::string style, persisted, runtime;
    bool legacy;
  };
  // An old style is kept as stored but shown as its successor: "midnight" stays "midnight" in
  // persisted, becomes "nocturne" in runtime and sets the legacy flag. A current style is the same
  // in both, and an empty one becomes "slate" in both without counting as legacy.
  const Case cases[] = {
      {"midnight", "midnight", "nocturne", true},
      {"ember", "ember", "carbon", true},
      {"nocturne", "nocturne", "nocturne", false},
      {"", "slate", "slate", false},
  };
  for (const Case& c : cases) {
    DesktopAppearanceConfigState state{config::Default(), "", false, "rev"};
    state.config.desktop.theme_style = c.style;
    DesktopAppearanceView v = BuildDesktopAppearanceView(SettingsScope{"global", "", ""}, state);
    EXPECT_EQ(v.persisted.theme_style, c.persisted) << c.style;
    EXPECT_EQ(v.runtime.theme_style, c.runtime) << c.style;
    EXPECT_EQ(v.legacy_theme, c.legacy) << c.style;
    // Puts the persisted style into a copy of the runtime form. If the two are then equal, no
    // other field was changed on the way to the runtime form.
    DesktopAppearanceSnapshot same = v.runtime;
    same.theme_style = v.persisted.theme_style;
    EXPECT_EQ(same, v.persisted) << "only the style differs";
    // The view passes on the revision it is given: "rev" could not come out of hashing the state.
    EXPECT_EQ(v.revision, "rev");
    EXPECT_EQ(v.available_fonts.size(), 10u);
  }
  DesktopAppearanceConfigState state{config::Default(), "", false, "r"};
  const Json j = Json(BuildDesktopAppearanceView(SettingsScope{"global", "", ""}, state));
  // Keys are collected in iteration order and compared as a list, so a key that is renamed, added,
  // dropped or moved fails the test. The expected order is that of the fields, not the alphabet.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "revision", "persisted", "runtime", "legacyTheme",
                                            "availableFonts"}));
  keys.clear();
  for (auto it = j["persisted"].begin(); it != j["persisted"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "themeStyle", "density", "scale", "uiFont", "uiFontCustom",
                                            "codeFont", "codeFontCustom", "codeSize", "motion", "contrast",
                                            "transparency"}));
  // The size must be written as an integer; a floating-point number of the same value would fail.
  EXPECT_TRUE(j["persisted"]["codeSize"].is_number_integer());
}

DesktopAppearanceSnapshot DefaultProposal() {
  return SnapshotFromConfig(config::Default(), false);
}

// Each case starts from the default proposal and spoils one setting, so the code returned belongs
// to that setting. "yahei" is a valid interface font but no code font, and a custom font needs a
// name that is not blank. The density "Fontaine" shows that the code follows the field refused and
// not the word "font" turning up in a message.
TEST(AppearanceSnapshot, ProposalsAreNormalisedOrRefusedWithACode) {
  struct Case {
    std::string what;
    void (*change)(DesktopAppearanceSnapshot&);
    std::string code;  // "" for success
  };
  const Case cases[] = {
      {"ui font", [](DesktopAppearanceSnapshot& s) { s.ui_font = "comic"; }, "invalid_font"},
      {"code font", [](DesktopAppearanceSnapshot& s) { s.code_font = "yahei"; }, "invalid_font"},
      {"custom name", [](DesktopAppearanceSnapshot& s) { s.ui_font = "custom"; s.ui_font_custom = " "; },
       "invalid_font"},
      {"density", [](DesktopAppearanceSnapshot& s) { s.density = "huge"; }, "validation"},
      {"a density that says font", [](DesktopAppearanceSnapshot& s) { s.density = "Fontaine"; }, "validation"},
      {"style", [](DesktopAppearanceSnapshot& s) { s.theme_style = "neon"; }, "validation"},
      {"code size", [](DesktopAppearanceSnapshot& s) { s.code_size = 21; }, "validation"},
      {"motion", [](DesktopAppearanceSnapshot& s) { s.motion = "fast"; }, "validation"},
  };
  for (const Case& c : cases) {
    DesktopAppearanceSnapshot p = DefaultProposal();
    c.change(p);
    auto got = NormalizeDesktopAppearanceSnapshot(p);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what << ": " << got.error().err.Text();
    EXPECT_FALSE(got.error().err.Text().empty());
  }

  // Choices are trimmed and put in lower case, while a custom font name is only trimmed, so "  My
  // Font  " keeps its capitals. The code font here is "jetbrains" and not "custom", so the name
  // given with it is dropped.
  DesktopAppearanceSnapshot p{" DARK ", " Midnight ", " Comfortable", "Large ", " CUSTOM ", "  My Font  ",
                              " JetBrains ", " Ignored Name ", 14, " Reduced ", " More ", " Reduced "};
  auto got = NormalizeDesktopAppearanceSnapshot(p);
  ASSERT_TRUE(got.has_value()) << got.error().err.Text();
  const DesktopAppearanceSnapshot want{"dark",      "midnight", "comfortable", "large", "custom", "My Font",
                                       "jetbrains", "",         14,            "reduced", "more", "reduced"};
  EXPECT_EQ(got->persisted, want);
  DesktopAppearanceSnapshot want_runtime = want;
  want_runtime.theme_style = "nocturne";
  EXPECT_EQ(got->runtime, want_runtime);
  // The configuration is filled from the persisted form, so an old style stays "midnight" on disk
  // and is not replaced by the "nocturne" that is shown.
  EXPECT_EQ(ConfigPreferences(got->persisted), config::DesktopAppearancePreferences(
                                                   {"dark", "midnight", "comfortable", "large", "custom", "My Font",
                                                    "jetbrains", "", 14, "reduced", "more", "reduced"}));
}

TEST(AppearanceSnapshot, TheTenFontChoices) {
  std::vector<DesktopFontOption> fonts = DesktopAppearanceFontOptions();
  ASSERT_EQ(fonts.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"ui", "system"},   {"ui", "yahei"},      {"ui", "pingfang"},  {"ui", "noto"},   {"ui", "custom"},
      {"code", "system"}, {"code", "cascadia"}, {"code", "jetbrains"}, {"code", "sfmono"}, {"code", "custom"}};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(std::make_pair(fonts[i].kind, fonts[i].id), ids[i]) << i;
    // Fonts marked as not available stay in the list, so it has ten entries and a fixed order
    // either way.
    EXPECT_EQ(fonts[i].available, fonts[i].id != "yahei" && fonts[i].id != "cascadia") << fonts[i].id;
    EXPECT_EQ(fonts[i].custom, fonts[i].id == "custom") << fonts[i].id;
  }
  EXPECT_EQ(fonts[1].label, "Microsoft YaHei UI");
  EXPECT_EQ(fonts[5].label, "System monospace");
  // The "custom" key is written only when true, which is why it is missing here and present for
  // the custom choice below.
  EXPECT_EQ(Json(fonts[0]).dump(), R"({"id":"system","kind":"ui","label":"System","available":true})");
  EXPECT_EQ(Json(fonts[4]).dump(), R"({"id":"custom","kind":"ui","label":"Custom","available":true,"custom":true})");
  // Changing the returned list and asking again proves that callers get their own copy, not a
  // shared table.
  fonts[0].label = "changed";
  fonts.pop_back();
  EXPECT_EQ(DesktopAppearanceFontOptions()[0].label, "System");
  EXPECT_EQ(DesktopAppearanceFontOptions().size(), 10u);
}

}  // namespace
}  // namespace kestrune::desktop
