/*
 * Checks that prefix shapes depend on content and not on schema order, that the kept last shape
 * never answers for other inputs, and that comparing two shapes names the changed parts in a fixed
 * order. CaptureShape keeps its last answer across calls, so the order of calls decides whether a
 * test reaches the kept shape or a new computation. The last test covers checkpoint stamps in a
 * Context.
 */
#include "agent/prefix_shape.h"

#include <gtest/gtest.h>

namespace kestrune::agent {
namespace {

// The tools are deliberately out of name order, so sorting shows in the text, and "<cmd>" brings
// in characters that the encoder escapes.
std::vector<provider::ToolSchema> Schemas() {
  return {{"read_file", "Read a file", R"({"type":"object"})"},
          {"bash", "Run <cmd>", R"({"type":"object"})"}};
}

TEST(PrefixShape, Hashes) {
  PrefixShape a = CaptureShape("system", Schemas(), 3);
  auto reversed = Schemas();
  std::swap(reversed[0], reversed[1]);
  // The reversed list does not equal the kept one, so this shape is computed anew and the equality
  // below really tests the sorting.
  PrefixShape b = CaptureShape("system", reversed, 3);
  EXPECT_EQ(a, b);  // order of the schemas does not matter
  EXPECT_EQ(a.system_hash.size(), 16u);
  EXPECT_EQ(a.log_rewrite_version, 3);
  std::string text = *detail::toolSchemaText(detail::normalizeToolSchemas(Schemas()));
  EXPECT_EQ(text, R"([{"name":"bash","description":"Run \u003ccmd\u003e","parameters":{"type":"object"}},)"
                  R"({"name":"read_file","description":"Read a file","parameters":{"type":"object"}}])");
  EXPECT_EQ(a.tool_schema_tokens, static_cast<int64_t>(text.size() / 4));
  // Known value: the hash of the JSON string "system".
  EXPECT_EQ(detail::shortHash(Json("system")), "0dc8cd0a92280156");
}

// The shape of the round before is kept: asked again, alternately and with another
// rewrite version, each answer is the one its own inputs give.
TEST(PrefixShape, AKeptShapeAnswersOnlyItsOwnInputs) {
  // Only the parameters of bash differ, so a comparison by name and description would wrongly
  // reuse the kept shape.
  auto other_params = Schemas();
  other_params[1].parameters = R"({"type":"object","required":["cmd"]})";
  const PrefixShape a = CaptureShape("system", Schemas(), 0);
  const PrefixShape p = CaptureShape("system", other_params, 0);
  const PrefixShape s = CaptureShape("system!", Schemas(), 0);
  EXPECT_NE(p.tools_hash, a.tools_hash);
  EXPECT_NE(p.tool_schema_tokens, a.tool_schema_tokens);
  EXPECT_EQ(s.tools_hash, a.tools_hash);
  EXPECT_NE(s.system_hash, a.system_hash);
  EXPECT_NE(s.prefix_hash, a.prefix_hash);
  // The calls go a, p, p with version 7, then s. A change of inputs forces a new computation each
  // time, and the second round starts with s kept, so a must be computed again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(CaptureShape("system", Schemas(), 0), a) << round;
    EXPECT_EQ(CaptureShape("system", other_params, 0), p) << round;
    // Same prompt and schemas as the call just before, so the kept shape answers and just the
    // version is replaced. Setting it back to 0 shows that the rest is unchanged.
    PrefixShape later = CaptureShape("system", other_params, 7);
    EXPECT_EQ(later.log_rewrite_version, 7);
    later.log_rewrite_version = 0;
    EXPECT_EQ(later, p) << round;
    EXPECT_EQ(CaptureShape("system!", Schemas(), 0), s) << round;
  }
}

TEST(PrefixShape, Compare) {
  PrefixShape first = CaptureShape("system", Schemas(), 0);
  auto changed_tools = Schemas();
  // A changed description is enough to move the tools hash and with it the prefix hash, while the
  // system hash stays.
  changed_tools[0].description = "Read a file, faster";
  PrefixShape tools = CaptureShape("system", changed_tools, 0);
  EXPECT_NE(tools.tools_hash, first.tools_hash);
  EXPECT_NE(tools.prefix_hash, first.prefix_hash);
  EXPECT_EQ(tools.system_hash, first.system_hash);

  provider::Usage usage;
  usage.cache_hit_tokens = 10;
  usage.cache_miss_tokens = 20;
  struct Case {
    const char* name;
    PrefixShape previous, current;
    std::vector<std::string> want;
  } cases[] = {
      {"same", first, first, {}},
      {"tools", first, tools, {"tools"}},
      {"system", first, CaptureShape("other", Schemas(), 0), {"system"}},
      {"rewrite", first, CaptureShape("system", Schemas(), 1), {"log_rewrite"}},
      {"all", first, CaptureShape("other", changed_tools, 2), {"system", "tools", "log_rewrite"}},
      {"nothing captured", PrefixShape{}, CaptureShape("other", changed_tools, 2), {"log_rewrite"}},
  };
  // The "all" case fixes the order of the reasons. In "nothing captured" the empty hashes stay
  // silent and the version, 0 against 2, is still reported.
  for (const auto& c : cases) {
    auto d = CompareShape(c.previous, &usage, c.current);
    EXPECT_EQ(d.prefix_change_reasons, c.want) << c.name;
    EXPECT_EQ(d.prefix_changed, !c.want.empty()) << c.name;
    EXPECT_EQ(d.prefix_hash, c.current.prefix_hash) << c.name;
    EXPECT_EQ(d.cache_hit_tokens, 10) << c.name;
    EXPECT_EQ(d.cache_miss_tokens, 20) << c.name;
  }
  EXPECT_EQ(CompareShape(first, nullptr, first).cache_miss_tokens, 0);
}

TEST(PrefixShape, UnencodableSchemasGiveEmptyText) {
  // Unreadable parameters raise no error: the schema text becomes empty, which gives 0 tokens and
  // the hash of an empty JSON string.
  PrefixShape shape = CaptureShape("s", {{"bad", "d", "{not json"}}, 0);
  EXPECT_EQ(shape.tool_schema_tokens, 0);
  EXPECT_EQ(shape.tools_hash, detail::shortHash(Json("")));
}

TEST(CheckpointTurn, Stamps) {
  Context base;
  EXPECT_FALSE(CheckpointTurnFromContext(base).present);
  EXPECT_FALSE(CheckpointTurnFromContext(WithoutCheckpointTurn(base)).present);
  // Turn 0 is a real turn, so presence has to be read from the present flag and not from the
  // number.
  auto zero = CheckpointTurnFromContext(WithCheckpointTurn(base, 0, "assoc"));
  EXPECT_TRUE(zero.present);
  EXPECT_EQ(zero.turn, 0);
  EXPECT_EQ(zero.id, "assoc");
  // Any negative turn counts as no checkpoint, not just the -1 used as the mark, and a valid turn
  // without an id does too.
  EXPECT_FALSE(CheckpointTurnFromContext(WithCheckpointTurn(base, -2, "assoc")).present);
  EXPECT_FALSE(CheckpointTurnFromContext(WithCheckpointTurn(base, 4, "")).present);
  // The nearer mark wins.
  EXPECT_FALSE(CheckpointTurnFromContext(WithoutCheckpointTurn(WithCheckpointTurn(base, 4, "x"))).present);
  auto assoc = detail::checkpointAssociationFromContext(WithCheckpointTurn(base, 5, "x"));
  EXPECT_EQ(assoc.turn, 5);
  EXPECT_FALSE(detail::checkpointAssociationFromContext(base).turn.has_value());
}

}  // namespace
}  // namespace kestrune::agent
