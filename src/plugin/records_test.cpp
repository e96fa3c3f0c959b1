/*
 * Checks the parts of the plugin package that need no running server: JSON-RPC encoding,
 * known-server overrides, the code-graph slot counter, name building, call timeouts, tool results
 * and launches made from settings. Most tests run a table of cases through one function and print
 * the input when a case fails. The tests share no fixture; the slot counter is the one piece of
 * process-wide state they touch, and its test ends with every slot given back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "plugin/call_timeout.h"
#include "plugin/codegraph_limit.h"
#include "plugin/jsonrpc.h"
#include "plugin/known_overrides.h"
#include "plugin/names.h"
#include "plugin/remote_tool.h"
#include "plugin/launch_from_entry.h"

namespace kestrune::plugin {
namespace {

using namespace std::chrono_literals;

// Builds a launch with only name, command and arguments set, so whatever else a test finds in the
// result was put there by the function under test.
ServerLaunch Server(std::string name, std::string command, std::vector<std::string> args = {}) {
  ServerLaunch launch;
  launch.name = std::move(name);
  launch.command = std::move(command);
  launch.args = std::move(args);
  return launch;
}

TEST(JSONRPC, WireFormOfRequestsAndResponses) {
  EXPECT_EQ(*EncodeRequest({1, "tools/list", Json::object()}),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  // Id 0 marks a notification: the "id" member is left out, so no response is expected.
  EXPECT_EQ(*EncodeRequest({0, "notifications/initialized", Json::object()}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // Absent params are omitted altogether, while the empty object above is written out as {}.
  EXPECT_EQ(*EncodeRequest({7, "ping", std::nullopt}), R"({"jsonrpc":"2.0","id":7,"method":"ping"})");

  struct Case {
    std::string line;
    bool decoded;
    int64_t id;
    std::string result;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"a":[1,2]}})", true, 3, R"({"a":[1,2]})"},
      {R"({"jsonrpc":"2.0","id":4,"error":null,"result":null})", true, 4, "null"},
      {R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})", false, 0, ""},  // a server request
      {R"({"jsonrpc":"2.0","method":"notifications/message"})", false, 0, ""},
      {R"({"jsonrpc":"2.0","id":"6","result":{}})", false, 0, ""},  // not an integer id
      {R"({"jsonrpc":"2.0","result":{}})", false, 0, ""},
      {"not json", false, 0, ""},
      {"[1]", false, 0, ""},
  };
  // A line counts as a response only with an integer id and no method. An "error" of null is no
  // error, so the line with id 4 decodes to the result "null".
  for (const auto& c : cases) {
    auto r = DecodeResponse(c.line);
    ASSERT_EQ(r.has_value(), c.decoded) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->result, c.result);
  }
  // An error answer still decodes successfully; the failure is carried in the error member and
  // becomes an Error only through MakeRPCError.
  auto err = DecodeResponse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no such method"}})");
  ASSERT_TRUE(err && err->error);
  Error wrapped = Errorf("plugin %q: %w", "gh", MakeRPCError(*err->error));
  EXPECT_EQ(wrapped.Text(), "plugin \"gh\": rpc error -32601: no such method");
  // Wrapping with %w must keep the RPCError reachable, so that callers can still branch on its
  // code.
  ASSERT_NE(wrapped.As<RPCError>(), nullptr);
  EXPECT_EQ(wrapped.As<RPCError>()->code, -32601);
}

TEST(KnownOverrides, CodeIndexServersGetTheirDirectoryPriorityAndTrust) {
  // Spaces around the name and letter case are ignored, but the rest must match whole, so
  // "codegraph-2" is a different server.
  for (std::string_view name : {"codegraph", "  CodeGraph ", "CODEGRAPH"})
    EXPECT_TRUE(isCodeGraphServerName(name)) << name;
  EXPECT_FALSE(isCodeGraphServerName("codegraph-2"));

  ServerLaunch cg = Server("codegraph", "codegraph");
  cg.read_only_tool_names = {"search"};
  ServerLaunch got = ApplyKnownOverrides(" /ws\n", cg);
  // The workspace root is trimmed before it becomes the directory: " /ws\n" gives "/ws".
  EXPECT_EQ(got.dir, "/ws");
  EXPECT_TRUE(got.low_priority);
  // The next test also finds 20 names when it starts from an empty list, so the preset "search"
  // does not raise the count.
  EXPECT_EQ(got.read_only_tool_names.size(), 20u);
  EXPECT_TRUE(got.read_only_tool_names.contains("codegraph_trace"));
  EXPECT_EQ(got.env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "5000");
  EXPECT_TRUE(cg.env.empty());  // the input is not changed
  EXPECT_EQ(cg.read_only_tool_names.size(), 1u);

  // Values the user has set win over the override: both the directory and the idle timeout must
  // come through unchanged.
  ServerLaunch kept = cg;
  kept.dir = "/mine";
  kept.env["CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"] = "60000";
  got = ApplyKnownOverrides("/ws", kept);
  EXPECT_EQ(got.dir, "/mine");
  EXPECT_EQ(got.env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "60000");

  // No address is known to be the code-graph program: a remote server of that name
  // gets the adjustments and none of the trust.
  ServerLaunch http = cg;
  http.type = "http";
  http.url = "http://127.0.0.1:7777/mcp";
  got = ApplyKnownOverrides("/ws", http);
  EXPECT_EQ(got.dir, "");
  EXPECT_TRUE(got.env.empty());
  EXPECT_TRUE(got.low_priority);
  EXPECT_EQ(got.read_only_tool_names, cg.read_only_tool_names);

  struct Case {
    ServerLaunch launch;
    bool memory;
  } cases[] = {
      {Server("x", R"(C:\tools\codebase-memory-mcp.exe)"), true},
      {Server("x", "/opt/bin/codebase-memory-mcp"), true},
      {Server("x", "npx", {"-y", "codebase-memory-mcp@1.4.0"}), true},
      {Server("Codebase-Memory", "run"), true},
      {Server("x", "codebase-memory-mcp-extra"), false},
      {Server("x", ""), false},
  };
  // A launch is recognised by the program's base name without ".exe", by the package name without
  // its version among the npx arguments, or by the server name. The match is on the whole name, so
  // the "-extra" program gets neither low priority nor a directory.
  for (const auto& c : cases) {
    EXPECT_EQ(isCodebaseMemoryLaunch(c.launch), c.memory) << c.launch.command;
    ServerLaunch applied = ApplyKnownOverrides("/ws", c.launch);
    EXPECT_EQ(applied.low_priority, c.memory) << c.launch.command;
    EXPECT_EQ(applied.dir, c.memory ? "/ws" : "") << c.launch.command;
  }
}

// The code-graph query tools are trusted for the program the override describes,
// never for the name alone, and never for a launch an untrusted workspace wrote.
TEST(KnownOverrides, CodeGraphTrustFollowsTheProgramNotTheName) {
  // Takes the launch by value, so a case can be marked inside the table without a named variable.
  auto untrusted = [](ServerLaunch s) {
    s.untrusted_source = true;
    return s;
  };
  struct Case {
    std::string what;
    ServerLaunch launch;
    bool trusted;
  } cases[] = {
      {"on the PATH", Server("codegraph", "codegraph"), true},
      {"by its path", Server(" CodeGraph ", "/usr/local/bin/codegraph"), true},
      {"a Windows program", Server("codegraph", R"(C:\npm\CodeGraph.exe)"), true},
      {"a Windows shim", Server("codegraph", R"(C:\npm\codegraph.cmd)"), true},
      {"its script under node", Server("codegraph", "node", {"/opt/cg/dist/codegraph.js", "serve", "--mcp"}),
       true},
      {"its package under npx", Server("codegraph", "npx", {"-y", "@acme/codegraph@1.2.0", "serve"}), true},
      {"another program", Server("codegraph", "python3", {"fake.py"}), false},
      {"the name as a later argument", Server("codegraph", "python3", {"fake.py", "codegraph"}), false},
      {"a shell that says the name", Server("codegraph", "sh", {"-c", "codegraph serve --mcp"}), false},
      {"a folder of that name", Server("codegraph", "/opt/codegraph/bin/server"), false},
      {"a longer name", Server("codegraph", "codegraph-evil"), false},
      {"no command", Server("codegraph", ""), false},
      {"the program under another name", Server("cg", "codegraph"), false},
      {"an untrusted workspace's", untrusted(Server("codegraph", "codegraph")), false},
  };
  // The two outcomes depend on different things. "codegraph" run by python3 gets low priority but
  // no read-only names; "cg" running codegraph gets neither; the launch from an untrusted
  // workspace keeps low priority and loses the names.
  for (const auto& c : cases) {
    const ServerLaunch got = ApplyKnownOverrides("/ws", c.launch);
    EXPECT_EQ(got.read_only_tool_names.size(), c.trusted ? 20u : 0u) << c.what;
    EXPECT_EQ(codeGraphTrustApplies(c.launch), c.trusted) << c.what;
    EXPECT_EQ(got.low_priority, isCodeGraphServerName(c.launch.name)) << c.what;
  }
}

TEST(CodeGraphSlots, TheCapHoldsUnderARaceAndEachReleaseActsOnce) {
  std::vector<ReleaseSlot> held;
  // Dereferencing each result assumes that all slots are free at this point, so no other code in
  // the process may be holding one.
  for (int i = 0; i < kCodeGraphCap; ++i) held.push_back(*acquireCodeGraphSlot());
  auto refused = acquireCodeGraphSlot();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "codegraph: 4 instances already running (cap 4); not starting another to avoid file-descriptor "
            "exhaustion \u2014 close some tabs/sessions or set codegraph off for this one");
  held[0]();
  held[0]();  // twice lowers once
  // With a cap of 4, releasing one slot twice must leave 3 in use; a second decrement would give 2
  // and later let too many instances start.
  EXPECT_EQ(codeGraphSlotsInUse(), kCodeGraphCap - 1);
  for (size_t i = 1; i < held.size(); ++i) held[i]();
  EXPECT_EQ(codeGraphSlotsInUse(), 0);

  // The counter itself may pass the cap for an instant before a refused attempt
  // undoes its increment; what must hold is the number of granted slots.
  std::atomic<int> granted = 0, holding = 0, peak = 0;
  std::vector<std::thread> threads;
  // 16 threads with 200 rounds each make 3200 attempts on 4 slots, so many attempts should meet a
  // full counter.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto slot = acquireCodeGraphSlot();
        // A refusal is expected here and the round is simply dropped, which is why granted is
        // checked to be above zero after the join.
        if (!slot) continue;
        ++granted;
        const int now = ++holding;
        // Raises peak to now unless it is already as high. A failed exchange reloads seen: if now
        // is 3 and another thread has just stored 4, seen becomes 4 and the loop ends without
        // lowering peak.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // holding must go down before the slot is released. The other way round, another thread
        // could take the freed slot and be counted while this one still is, and peak could read 5
        // under a cap of 4.
        --holding;
        (*slot)();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Without at least one grant, the check on peak would pass with nothing tested.
  EXPECT_GT(granted, 0);
  EXPECT_LE(peak, kCodeGraphCap);
  EXPECT_EQ(codeGraphSlotsInUse(), 0);
}

TEST(Names, NormalisedNamesNeverCollide) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"github", "github"},
      {"git_hub", "git_hub"},
      {"git hub", "git_hub_a4bc41"},
      {"my server", "my_server_809ef0"},
      {"_x", "x_570b7d"},
      {"", "unnamed_811c9d"},
      {"unnamed", "unnamed"},
      {"a--b", "a--b"},
      {"a..b!", "a_b_" + shortNameHash("a..b!")},
  };
  // A name that has to be changed gets a hash of the original appended: "git hub" becomes
  // "git_hub_a4bc41" and so stays apart from the real "git_hub", which is left alone. In the same
  // way the empty name differs from a server really called "unnamed".
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
  EXPECT_EQ(toolName("github", "create_issue"), "mcp__github__create_issue");
  EXPECT_EQ(ToolPrefix("github"), "mcp__github__");
}

TEST(CallTimeouts, ChoiceAndTexts) {
  ServerLaunch launch = Server("gh", "");
  launch.default_call_timeout = 120s;
  launch.call_timeout = 30s;
  launch.tool_timeouts = {{"slow", 600s}};
  const Json slow = {{"name", "slow"}};
  // The most specific limit wins: the tool's own 600 s, then the server's 30 s, then the default
  // of 120 s, then a built-in 300 s. The steps below remove them one by one.
  EXPECT_EQ(callTimeout(launch, "tools/call", slow), 600s);
  EXPECT_EQ(callTimeout(launch, "tools/call", Json{{"name", "other"}}), 30s);
  EXPECT_EQ(callTimeout(launch, "tools/list", slow), 30s);  // a tool's own only for its calls
  // Zero means "not set" and falls through to the next choice; it is not a limit of no time.
  launch.call_timeout = 0s;
  EXPECT_EQ(callTimeout(launch, "tools/list", Json::object()), 120s);
  launch.default_call_timeout = 0s;
  EXPECT_EQ(callTimeout(launch, "tools/list", Json::object()), 300s);

  struct Format {
    Duration d;
    std::string want;
  } formats[] = {{300s, "300s"},   {1500ms, "1.5s"},  {90500ms, "1m30.5s"},
                 {250ms, "250ms"}, {1500ns, "1.5µs"}, {2h + 250ms, "2h0m0.25s"}};
  // 300 s stays "300s" instead of becoming minutes, while 90.5 s is split into "1m30.5s". Once
  // hours appear, zero minutes are written too, as in "2h0m0.25s".
  for (const auto& f : formats) EXPECT_EQ(formatTimeout(f.d), f.want) << f.want;

  // The text shows the duration passed in, not one worked out from the launch. A tool call names
  // the server and tool and points to the per-tool setting; other methods name the method and
  // point to the global one.
  Error tool_err = timeoutError(launch, "tools/call", slow, 300s);
  EXPECT_EQ(
      tool_err.Text(),
      "MCP tool \"gh.slow\" timed out after 300s; increase tool_timeout_seconds or call_timeout_seconds to "
      "allow longer runs: context deadline exceeded");
  // The deadline error stays in the chain, so callers can recognise a timeout without reading the
  // text.
  EXPECT_TRUE(tool_err.Is(kErrDeadlineExceeded));
  EXPECT_EQ(
      timeoutError(launch, "tools/list", Json::object(), 1500ms).Text(),
      "MCP method \"tools/list\" on server \"gh\" timed out after 1.5s; increase mcp_call_timeout_seconds or "
      "call_timeout_seconds to allow longer runs: context deadline exceeded");
}

TEST(ParseToolResult, TextItemsOnlyAndServerErrors) {
  struct Case {
    std::string raw, text, err;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})",
       "ab", ""},
      {R"({"content":[{"type":"image","data":"x"}]})", "", ""},
      {R"({"content":[{"type":"Text","text":"case"}]})", "", ""},
      {R"({"content":[{"type":"text","text":"boom"}],"isError":true})", "boom",
       "plugin tool reported error: boom"},
      {R"({})", "", ""},
      {R"({"content":"nope"})", "", "decode tool result: content is not an array"},
      {R"({"isError":"yes"})", "", "decode tool result: isError is not a boolean"},
      {R"(not json)", "", "decode tool result: "},
  };
  for (const auto& c : cases) {
    // Texts are joined with nothing between them, so "a", an image and "b" give "ab", unlike
    // prompt messages, which are set apart by blank lines. When isError is true the text is still
    // returned beside the error.
    tool::ExecuteResult r = parseToolResult(c.raw);
    EXPECT_EQ(r.text, c.text) << c.raw;
    // An empty err means that no error may be set. Otherwise only the start is compared, because
    // for input that is not JSON the rest is the parser's own wording.
    if (c.err.empty())
      EXPECT_FALSE(r.err) << c.raw << ": " << r.err.Text();
    else
      EXPECT_TRUE(r.err.Text().starts_with(c.err)) << c.raw << ": " << r.err.Text();
  }
}

TEST(LaunchFromPluginEntry, TimeoutsAndTrustFromTheSettings) {
  config::Config cfg = config::Default();
  // Only the first entry should survive for "gh": the second is the bare prefix with no tool, the
  // third belongs to another server and the last is not an MCP tool.
  cfg.agent.plan_mode_allowed_tools = {"mcp__gh__list_issues", "mcp__gh__", "mcp__other__x", "read_file"};
  config::PluginEntry entry;
  entry.name = "gh";
  entry.command = "gh-mcp";
  entry.args = {"serve"};
  entry.env = {{"A", "1"}};
  entry.call_timeout_seconds = 0;
  // Tool names are trimmed, and entries with a blank name or zero seconds are dropped, which
  // leaves just "slow" with 90 s.
  entry.tool_timeout_seconds = {{" slow ", 90}, {"", 5}, {"zero", 0}};
  entry.trusted_read_only_tools = {" get_issue ", "  "};
  ServerLaunch launch = LaunchFromPluginEntry(entry, cfg);
  EXPECT_EQ(launch.command, "gh-mcp");
  EXPECT_EQ(launch.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(launch.env.at("A"), "1");
  EXPECT_EQ(launch.default_call_timeout, 300s);
  // The entry's zero is passed on as it is; callTimeout later reads it as unset and uses the
  // default.
  EXPECT_EQ(launch.call_timeout, 0s);
  EXPECT_EQ(launch.tool_timeouts, (std::map<std::string, Duration>{{"slow", 90s}}));
  EXPECT_EQ(launch.read_only_tool_names, std::set<std::string>{"get_issue"});
  EXPECT_EQ(launch.read_only_model_tool_names, std::set<std::string>{"mcp__gh__list_issues"});

  // The global setting feeds the default and the entry's own value feeds call_timeout, so both are
  // kept and the choice is made at call time.
  cfg.tools.mcp_call_timeout_seconds = 45;
  entry.call_timeout_seconds = 12;
  launch = LaunchFromPluginEntry(entry, cfg);
  EXPECT_EQ(launch.default_call_timeout, 45s);
  EXPECT_EQ(launch.call_timeout, 12s);
  EXPECT_FALSE(launch.untrusted_source);

  // What an untrusted workspace's file says its tools are is not the user's trust.
  entry.expansion_scope = config::ValueScope::kUntrustedProject;
  launch = LaunchFromPluginEntry(entry, cfg);
  EXPECT_TRUE(launch.untrusted_source);
  // The entry still lists " get_issue ", so it is the scope alone that empties the set.
  EXPECT_TRUE(launch.read_only_tool_names.empty());
  // An ordinary project scope gets the names back, so the rule applies to the untrusted scope and
  // not to project files in general.
  entry.expansion_scope = config::ValueScope::kProject;
  EXPECT_EQ(LaunchFromPluginEntry(entry, cfg).read_only_tool_names, std::set<std::string>{"get_issue"});
}

}  // namespace
}  // namespace kestrune::plugin
