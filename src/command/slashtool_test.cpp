/*
 * Checks placeholder expansion on its own, then the slash command tool through its public
 * interface, from JSON arguments to the returned text or error. The tool tests mostly share one
 * set of entries in which a skill and a command have the same name, so replacement is exercised
 * along with listing and expansion. The expected texts are spelled out in full where this module
 * produces them, and a change of wording there has to be made here too.
 */
#include "command/slashtool.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "command/command.h"

namespace kestrune::command {
namespace {

Command Cmd(std::string name, std::string body, std::string description = "", std::string hint = "") {
  Command c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.description = std::move(description);
  c.arg_hint = std::move(hint);
  return c;
}

skill::Skill Skill(std::string name, std::string description, std::string body) {
  skill::Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.body = std::move(body);
  return s;
}

// "$$$1" is an escaped dollar followed by word one, hence "$a", while "$$1" leaves a literal "1"
// after the dollar. $ARGUMENTS needs no word boundary, so "$ARGUMENTSX" gives "a bX". Of the two
// huge numbers the first overflows the parse and the second, 2^63, parses but exceeds the word
// count; both vanish and leave the two blanks before "x".
TEST(CommandRender, Placeholders) {
  const std::vector<std::string> ab = {"a", "b"};
  std::vector<std::string> twelve;
  // Twelve words tell "$12" read as word twelve from word one followed by a "2".
  for (int i = 1; i <= 12; ++i) twelve.push_back("w" + std::to_string(i));
  struct Case {
    std::string body;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"run $1 then $2 ($ARGUMENTS) $$5 $3", ab, "run a then b (a b) $5 "},
      {"run $1/$2/$ARGUMENTS/$$5/$3/$0.", ab, "run a/b/a b/$5//."},
      {"$$1 $$$1 $$$$", ab, "$1 $a $$"},
      {"$12 $1 $012", twelve, "w12 w1 w12"},
      {"$99999999999999999999 $9223372036854775808 x", ab, "  x"},  // past 64 bits
      {"$ARGUMENTS", {}, ""},
      {"$ARGUMENTSX $$ARGUMENTS $arguments", ab, "a bX $ARGUMENTS $arguments"},
      {"cost $ and $x, end $", ab, "cost $ and $x, end $"},
      {"no placeholders", ab, "no placeholders"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmd("c", c.body).Render(c.args), c.want) << c.body;
  }
}

// Four entries go in and three names come out, because "review" is both a skill and a command.
std::vector<SlashEntry> Entries() {
  return EntriesFor({Skill("review", "Review code", "Look hard."), Skill("explain", "", "Explain it.")},
                    {Cmd("deploy", "deploy to $1 in $2 ($ARGUMENTS)", "Ship it", "<env> <region>"),
                     Cmd("review", "the project's own review of $1")});
}

tool::ExecuteResult Call(const tool::ToolPtr& t, std::string_view args) {
  return t->Execute(Context::Background(), args);
}

TEST(SlashCommandTool, Listing) {
  const tool::ToolPtr none = NewSlashCommandTool({});
  EXPECT_EQ(none->Name(), "slash_command");
  EXPECT_TRUE(none->ReadOnly());
  // The schema is a hand-written string, so a slip in its JSON would show up here.
  EXPECT_TRUE(ParseJson(none->Schema()).has_value());
  EXPECT_TRUE(none->Description().ends_with(
      "to see what's available. No slash commands are configured in this project."));
  // Each of these asks for the listing: no input, no key, null, a blank name, a slash before the
  // word, and a key and word in capitals beside an unknown key.
  for (std::string_view args : {"", "{}", "null", R"({"command":"  "})", R"({"command":"/list"})",
                                R"({"COMMAND":"LIST","other":1})"}) {
    tool::ExecuteResult r = Call(none, args);
    EXPECT_FALSE(r.err) << args;
    EXPECT_EQ(r.text, "No slash commands are configured in this project.") << args;
  }

  const tool::ToolPtr t = NewSlashCommandTool(Entries());
  // Sorted by name, although the entries arrive as review, explain, deploy, review.
  EXPECT_TRUE(t->Description().ends_with("Available: deploy, explain, review."));
  // "/review" has no description: the command replaces the skill's entry whole, and the skill's
  // "Review code" is not carried over.
  const std::string want =
      "Available slash commands:\n"
      "- /deploy <env> <region> — Ship it\n"
      "- /explain\n"
      "- /review";
  EXPECT_EQ(Call(t, R"({"command":"list"})").text, want);
  EXPECT_EQ(Call(t, "").text, want);
}

TEST(SlashCommandTool, Expansion) {
  const tool::ToolPtr t = NewSlashCommandTool(Entries());
  // The JSON escape becomes a real tab, and splitting leaves the two words "prod" and "eu" for $1
  // and $2.
  tool::ExecuteResult r = Call(t, R"({"command":" /deploy ","arguments":"  prod \t eu  "})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "Expanded /deploy — follow these instructions now:\n\ndeploy to prod in eu (prod eu)");

  // The command of a skill's name replaces the skill; a skill renders with its words.
  EXPECT_EQ(Call(t, R"({"command":"review","arguments":"src"})").text,
            "Expanded /review — follow these instructions now:\n\nthe project's own review of src");
  r = Call(t, R"({"command":"explain","arguments":"a   b"})");
  // Only fragments are sought, so the test does not depend on how skill::Render arranges the body
  // and the words.
  EXPECT_NE(r.text.find("Explain it."), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("a b"), std::string::npos) << r.text;
}

TEST(SlashCommandTool, Failures) {
  const tool::ToolPtr t = NewSlashCommandTool(Entries());
  struct Case {
    std::string_view args;
    std::string want;
  } cases[] = {
      {R"({"command":"Deploy"})", R"(no slash command "Deploy"; available: deploy, explain, review)"},
      {R"({"command":"a\"b"})", R"(no slash command "a\"b"; available: deploy, explain, review)"},
      {"{", "invalid args: json: "},
      {"[1]", "invalid args: json: cannot unmarshal array into Go value of type object"},
      {R"({"command":5})", "invalid args: json: cannot unmarshal number"},
      {R"({"command":"deploy","arguments":["x"]})", "invalid args: json: cannot unmarshal array"},
  };
  // The wanted texts are prefixes, which leaves the tail of the JSON messages free to vary.
  for (const auto& c : cases) {
    tool::ExecuteResult r = Call(t, c.args);
    ASSERT_TRUE(r.err) << c.args;
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.args << ": " << r.err.Text();
  }
  // The decoder's error stays attached under the prefix.
  EXPECT_TRUE(Call(t, "{").err.Unwrap());
  // With no entries the joined list is empty and the message ends right after "available: ".
  EXPECT_EQ(Call(NewSlashCommandTool({}), R"({"command":"x"})").err.Text(),
            R"(no slash command "x"; available: )");
}

TEST(SlashCommandTool, EntryNames) {
  auto entry = [](std::string name, std::string body) {
    return CommandEntry(Cmd(std::move(name), std::move(body)));
  };
  // The first two names clean to nothing and are dropped; "x" and "/x" clean to the same name, so
  // "second" stays.
  const tool::ToolPtr t = NewSlashCommandTool(
      {entry(" / ", "blank"), entry("", "empty"), entry("x", "first"), entry("/x", "second")});
  EXPECT_TRUE(t->Description().ends_with("Available: x."));
  EXPECT_EQ(Call(t, R"({"command":"x"})").text, "Expanded /x — follow these instructions now:\n\nsecond");
  // One slash is removed from "//x", and the remaining "/x" matches no entry.
  EXPECT_EQ(Call(t, R"({"command":"//x"})").err.Text(), R"(no slash command "/x"; available: x)");
}

}  // namespace
}  // namespace kestrune::command
