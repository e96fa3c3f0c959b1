/*
 * Pins down the shape of references, the exact bytes of the metadata file, the tool identity and
 * the rules for continuing a stored run. fullMeta gives the encoding and decoding tests a record
 * with every field but the owner filled, and baseRequest gives the request that the conversion and
 * identity tests start from. The identity test derives its stored record from that request,
 * changes one side or both, and compares the text of the refusal. Times come from fixed dates or a
 * fake clock, so the expected timestamps do not depend on the day of the run.
 */
#include "agent/subagent/subagent_meta.h"

#include <gtest/gtest.h>

#include "agent/subagent/subagent_ref.h"
#include "base/hash.h"
#include "tool/registry.h"
#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using tool::testing::Fake;

TEST(SubagentRef, NewRefShape) {
  FakeClock clock(Time::Date(2026, 3, 4, 5, 6, 7, 890000000, 3600));  // 04:06:07 UTC
  std::string ref = newRef(clock);
  ASSERT_EQ(ref.size(), 41u) << ref;
  // Three prefix characters, 8 of date, 6 of time, 9 zeros and 3 underscores make 29, and 12 hex
  // digits bring the total to 41. The clock's 890 milliseconds do not appear: the nine digits stay
  // zero.
  EXPECT_EQ(ref.substr(0, 29), "sa_20260304_040607_000000000_");
  EXPECT_EQ(ref.find_first_not_of("0123456789abcdef", 29), std::string::npos) << ref;
  EXPECT_TRUE(validSubagentRef(ref));
  // The clock stands still, so the two references can differ in the random digits alone.
  EXPECT_NE(newRef(clock), ref);
  EXPECT_EQ(newTimestampedID("wk_", 8, clock).size(), 45u);
}

// The refused names cover a missing or wrongly cased prefix, a dot, a space, a slash, bytes
// outside ASCII and an embedded zero byte. That last one is built with an explicit length of 6,
// since a plain literal would end at the zero and leave the valid "sa_x".
TEST(SubagentRef, Validity) {
  struct Case {
    std::string_view ref;
    bool valid;
  } cases[] = {
      {"sa_", true},
      {"sa_20260101_000000_000000000_abcdef012345", true},
      {"sa_A-b_9", true},
      {"", false},
      {"sa", false},
      {"SA_x", false},
      {"Xsa_x", false},
      {"sa_x.y", false},
      {"sa_x y", false},
      {"sa_../x", false},
      {"sa_x/y", false},
      {"sa_\xc3\xa9", false},
      {std::string_view("sa_x\0y", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSubagentRef(c.ref), c.valid) << c.ref;
}

SubagentMeta fullMeta() {
  SubagentMeta m;
  m.ref = "sa_20260101_000000_000000000_0123456789ab";
  m.created_at = Time::Date(2026, 1, 2, 3, 4, 5, 120000000);
  m.updated_at = Time::Date(2026, 1, 2, 5, 4, 5, 7, 7200);  // shown in UTC
  m.status = "completed";
  m.kind = "task";
  m.name = "task";
  m.workspace_root = "/w";
  m.parent_session = "conv";
  m.parent_tool_call_id = "call_1";
  m.forked_from = "sa_src";
  m.system_prompt_hash = "ph";
  m.tool_scope = std::vector<std::string>{"bash", "write_file"};
  m.tool_schema_hash = "sh";
  m.model = "m";
  m.effort = "high";
  return m;
}

TEST(SubagentMeta, FileBytes) {
  EXPECT_EQ(MarshalSubagentMeta(fullMeta()),
            "{\n"
            "  \"ref\": \"sa_20260101_000000_000000000_0123456789ab\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05.12Z\",\n"
            "  \"updatedAt\": \"2026-01-02T03:04:05.000000007Z\",\n"
            "  \"status\": \"completed\",\n"
            "  \"kind\": \"task\",\n"
            "  \"name\": \"task\",\n"
            "  \"workspaceRoot\": \"/w\",\n"
            "  \"parentSession\": \"conv\",\n"
            "  \"parentToolCallId\": \"call_1\",\n"
            "  \"forkedFrom\": \"sa_src\",\n"
            "  \"systemPromptHash\": \"ph\",\n"
            "  \"toolScope\": [\n"
            "    \"bash\",\n"
            "    \"write_file\"\n"
            "  ],\n"
            "  \"toolSchemaHash\": \"sh\",\n"
            "  \"model\": \"m\",\n"
            "  \"effort\": \"high\"\n"
            "}\n");

  // The sparse case: the empty parent, call and lineage keys vanish, while blank texts, zero times
  // and a null scope are still written, and an owner that is set appears as an object.
  SubagentMeta bare;
  bare.ref = "sa_x";
  bare.owner = {"boot", 42, 7};
  EXPECT_EQ(MarshalSubagentMeta(bare),
            "{\n"
            "  \"ref\": \"sa_x\",\n"
            "  \"createdAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updatedAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"status\": \"\",\n"
            "  \"kind\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"workspaceRoot\": \"\",\n"
            "  \"systemPromptHash\": \"\",\n"
            "  \"toolScope\": null,\n"
            "  \"toolSchemaHash\": \"\",\n"
            "  \"model\": \"\",\n"
            "  \"effort\": \"\",\n"
            "  \"owner\": {\n"
            "    \"bootId\": \"boot\",\n"
            "    \"pid\": 42,\n"
            "    \"processStart\": 7\n"
            "  }\n"
            "}\n");
}

TEST(SubagentMeta, DecodesWhatItWritesAndRefusesWrongTypes) {
  SubagentMeta m = fullMeta();
  m.owner = {"b", 1, 2};
  auto back = ParseSubagentMeta(MarshalSubagentMeta(m));
  ASSERT_TRUE(back) << back.error().Text();
  // The decoded time is the same instant but in UTC, not at the original two-hour offset. The
  // instant is checked with Equal and the field is then overwritten, so that the comparison of
  // whole records below covers the rest.
  EXPECT_TRUE(back->updated_at.Equal(m.updated_at));
  back->updated_at = m.updated_at;
  EXPECT_EQ(*back, m);

  // An empty list and an absent key stay distinct after decoding, even though validateMeta treats
  // them alike.
  auto empty_scope = ParseSubagentMeta(R"({"ref":"sa_x","toolScope":[]})");
  ASSERT_TRUE(empty_scope);
  EXPECT_EQ(empty_scope->tool_scope, std::vector<std::string>{});
  EXPECT_FALSE(ParseSubagentMeta(R"({"ref":"sa_x"})")->tool_scope.has_value());

  // In turn: cut-off text, a list in place of the record, and wrong types for a text, a scope
  // entry, a time and the owner.
  for (std::string_view bad : {"{", "[]", R"({"status":1})", R"({"toolScope":[1]})",
                               R"({"createdAt":"yesterday"})", R"({"owner":"me"})"}) {
    EXPECT_FALSE(ParseSubagentMeta(bad)) << bad;
  }
}

TEST(ToolIdentity, SortedScopeAndSchemaHash) {
  auto reg = tool::NewRegistry();
  // write_file is added first and without "properties". The expected scope lists bash first, and
  // the expected hash input has an empty "properties" object filled in and the keys of the
  // parameters in name order.
  reg->Add(Fake("write_file", R"({"type":"object"})", "writes <files> & more"));
  reg->Add(Fake("bash", R"({"type":"object","properties":{}})", "runs"));
  ToolIdentity id = toolIdentity(reg.get());
  EXPECT_EQ(id.scope, (std::vector<std::string>{"bash", "write_file"}));
  // The exact bytes hashed: compact, sorted, HTML characters escaped.
  EXPECT_EQ(
      id.schema_hash,
      Sha256Hex(R"([{"name":"bash","description":"runs","parameters":{"properties":{},"type":"object"}},)"
                R"({"name":"write_file","description":"writes \u003cfiles\u003e \u0026 more",)"
                R"("parameters":{"properties":{},"type":"object"}}])"));

  auto reordered = tool::NewRegistry();
  reordered->Add(Fake("bash", R"({"type":"object","properties":{}})", "runs"));
  reordered->Add(Fake("write_file", R"({"type":"object"})", "writes <files> & more"));
  ToolIdentity same = toolIdentity(reordered.get());
  EXPECT_EQ(same.scope, id.scope);
  EXPECT_EQ(same.schema_hash, id.schema_hash);

  // No registry means no scope, whereas a registry without tools has an empty one.
  ToolIdentity none = toolIdentity(nullptr);
  EXPECT_FALSE(none.scope.has_value());
  EXPECT_EQ(none.schema_hash, Sha256Hex(""));
  EXPECT_EQ(toolIdentity(tool::NewRegistry().get()).scope, std::vector<std::string>{});
}

// Some texts carry outer spaces for the conversion test: those around the kind, workspace and
// parent must go, while those around the prompt count towards its hash.
SubagentRequest baseRequest() {
  SubagentRequest request;
  request.kind = " task ";
  request.name = "task";
  request.workspace_root = "/w ";
  request.parent_session = " conv ";
  request.parent_tool_call_id = "call";
  request.system_prompt = " persona ";
  request.model = "m";
  request.effort = "high";
  request.registry = tool::NewRegistry();
  request.registry->Add(Fake("read_file"));
  return request;
}

TEST(SubagentMeta, FromSpecTrimsButHashesThePromptAsGiven) {
  // Midnight one hour west of UTC, so the stored time must have offset 0 and still be the same
  // instant, 01:00 UTC.
  Time now = Time::Date(2026, 1, 1, 0, 0, 0, 0, -3600);
  SubagentMeta m = metaFromRequest("sa_x", "running", now, baseRequest());
  EXPECT_EQ(m.kind, "task");
  EXPECT_EQ(m.workspace_root, "/w");
  EXPECT_EQ(m.parent_session, "conv");
  EXPECT_EQ(m.system_prompt_hash, Sha256Hex(" persona "));
  EXPECT_EQ(m.tool_scope, std::vector<std::string>{"read_file"});
  EXPECT_EQ(m.created_at.offset_seconds(), 0);
  EXPECT_TRUE(m.created_at.Equal(now));
  EXPECT_TRUE(m.forked_from.empty());
}

// Shows which differences refuse a run and, where two are present, which one is reported. Adding
// bash changes the schema hash as well as the scope, and the scope message wins because the scope
// is checked first. The persona case differs from the base prompt just in its outer spaces.
TEST(SubagentMeta, IdentityCheck) {
  const std::string q = "\"sa_x\"";
  struct Case {
    std::string what;
    std::function<void(SubagentMeta&, SubagentRequest&)> change;
    std::string want;  // "" = passes
  } cases[] = {
      {"same", [](auto&, auto&) {}, ""},
      {"parent, call, lineage, times and owner are not compared",
       [](SubagentMeta& m, SubagentRequest& s) {
         s.parent_session = "other";
         s.parent_tool_call_id = "other";
         m.forked_from = "sa_y";
         m.created_at = Time::Unix(5);
         m.owner = {"b", 1, 1};
       },
       ""},
      {"running", [](SubagentMeta& m, auto&) { m.status = "running"; },
       "subagent reference " + q + " is still in progress"},
      {"failed", [](SubagentMeta& m, auto&) { m.status = "failed"; },
       "subagent reference " + q + " failed and cannot be continued"},
      {"interrupted", [](SubagentMeta& m, auto&) { m.status = "interrupted"; },
       "subagent reference " + q +
           " was interrupted by a previous shutdown or crash and cannot be continued or forked; run a fresh "
           "subagent instead"},
      {"kind", [](auto&, SubagentRequest& s) { s.kind = "skill"; },
       "subagent reference " + q + " has kind \"task\", want \"skill\""},
      {"name", [](auto&, SubagentRequest& s) { s.name = "x"; },
       "subagent reference " + q + " has name \"task\", want \"x\""},
      {"workspace", [](auto&, SubagentRequest& s) { s.workspace_root = "/v"; },
       "subagent reference " + q + " belongs to workspace \"/w\", current workspace is \"/v\""},
      {"persona", [](auto&, SubagentRequest& s) { s.system_prompt = "persona"; },
       "subagent reference " + q +
           " uses a different subagent persona; run a fresh subagent to use the current persona"},
      {"scope", [](auto&, SubagentRequest& s) { s.registry->Add(Fake("bash")); },
       "subagent reference " + q + " uses a different tool scope"},
      {"no registry", [](auto&, SubagentRequest& s) { s.registry = nullptr; },
       "subagent reference " + q + " uses a different tool scope"},
      {"schemas", [](auto&, SubagentRequest& s) { s.registry->Add(Fake("read_file", R"({"type":"string"})")); },
       "subagent reference " + q + " uses different tool schemas"},
      {"effort only", [](auto&, SubagentRequest& s) { s.effort = "low"; },
       "subagent reference " + q + " uses model/effort \"m\"/\"high\", current run would use \"m\"/\"low\""},
      {"status before identity",
       [](SubagentMeta& m, SubagentRequest& s) {
         m.status = "failed";
         s.kind = "skill";
       },
       "subagent reference " + q + " failed and cannot be continued"},
      {"kind before model",
       [](auto&, SubagentRequest& s) {
         s.model = "n";
         s.kind = "skill";
       },
       "subagent reference " + q + " has kind \"task\", want \"skill\""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a change to one registry does not reach the next case.
    SubagentRequest request = baseRequest();
    // Recorded from the unchanged request, so the two sides agree until the change below; the
    // "same" case proves that.
    SubagentMeta stored = metaFromRequest("sa_x", "completed", Time::Unix(1), request);
    request.registry = tool::NewRegistry();  // a fresh registry with the same tools
    request.registry->Add(Fake("read_file"));
    c.change(stored, request);
    Error err = validateMeta(stored, request);
    EXPECT_EQ(err.Text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kestrune::agent
