/*
 * Pins down the exact bytes, headers, addresses and error texts the OpenAI-compatible client
 * produces, without sending anything over the network. Small builders make a Config and a Request;
 * tests that need a client pass the Config to NewClient, mostly through Must, and then compare
 * EncodeRequest's output or an accessor with a literal. The other tests call the vendor host
 * checks, header functions, schema compaction and truncation directly. Bodies are compared as
 * whole strings, so a changed key order, escape or omitted field fails a test even when the JSON
 * means the same.
 */
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <string>

#include "provider/openai/client.h"

namespace kestrune::provider::openai {
namespace {

using Options = std::map<std::string, std::any, std::less<>>;

// The default name "p" is the one quoted in the expected error texts below. Passing an empty name
// exercises the fallback, where the client calls itself "openai". Entries in extra are std::any,
// so a string option must be wrapped in std::string: a bare literal would be stored as const
// char*, a different type.
Config MakeConfig(std::string base_url, std::string model, Options extra = {}, std::string name = "p") {
  Config c;
  c.name = std::move(name);
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  c.api_key = "sk-test";
  c.extra = std::move(extra);
  return c;
}

// Custom mode with no server filled in, which NewClient must reject; the expected text is in
// NewOptionsAndErrors.
netclient::ProxySettings CustomProxyWithoutServer() {
  netclient::ProxySettings p;
  p.mode = "custom";
  return p;
}

Message Msg(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

// diff and added are filled in on purpose although no expected body contains them: if the encoder
// began to send these local fields, the golden comparisons would fail.
ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(args);
  c.diff = "--- a\n+++ b\n";
  c.added = 3;
  return c;
}

Request Simple() {
  Request r;
  r.messages = {Msg("system", "be brief"), Msg("user", "hi <b> & you")};
  return r;
}

// EXPECT is used because ASSERT can't be used in a function that returns a value. A failure is
// therefore recorded and null returned; GoldenBodies skips such a case, while the other callers
// dereference the result at once and so pass only configurations that have to build.
std::shared_ptr<Client> Must(const Config& c) {
  auto client = NewClient(c);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Text());
  return client ? *client : nullptr;
}

// The host alone selects the dialect: this one gets the DeepSeek reasoning fields, while kPlain
// matches no vendor and gets the plain form.
constexpr std::string_view kDeepSeek = "https://api.deepseek.com/v1";
constexpr std::string_view kPlain = "https://llm.example.com/v1";

TEST(OpenAIRequest, GoldenBodies) {
  // A full tool round: question, assistant call, tool result, closing answer. It is encoded once
  // for DeepSeek and once for the plain dialect, so the two expected bodies show which fields
  // depend on the dialect.
  Request with_tools;
  with_tools.messages = {Msg("user", "list"), Msg("assistant", ""), Msg("tool", "a.go"),
                         Msg("assistant", "done")};
  with_tools.messages[1].tool_calls = {Call("c1", "ls", R"({"dir":"."})")};
  // DeepSeek gets this text back as reasoning_content, the plain dialect doesn't. The signature on
  // the next line appears in neither body.
  with_tools.messages[1].reasoning_content = "need ls";
  with_tools.messages[1].reasoning_signature = "sig";
  with_tools.messages[2].tool_call_id = "c1";
  with_tools.messages[2].name = "ls";
  // This message has no tool calls, so its reasoning is left out even for DeepSeek.
  with_tools.messages[3].reasoning_content = "not sent";
  // The first schema contains spaces, which are gone from the expected body while "type" still
  // comes before "properties". The second tool is empty: its description key is omitted and its
  // schema becomes {"properties":{},"type":"object"}.
  with_tools.tools = {
      {"ls", "List files.", R"({"type": "object", "properties": {"dir": {"type": "string"}}})"},
      {"now", "", ""}};
  with_tools.temperature = 0.7;
  with_tools.max_tokens = 100;

  // Encoded with vision on and off. The assistant image must be missing both times; the user
  // images appear only with vision on, after the text part and in their given order.
  Request images;
  images.messages = {Msg("user", "what is this"), Msg("assistant", "a cat")};
  images.messages[0].images = {"data:image/png;base64,AAAA", "data:image/jpeg;base64,BBBB"};
  images.messages[1].images = {"data:image/png;base64,CCCC"};

  // The cases vary the options against a few shared requests. Option values are trimmed and
  // matched in any case, so " MAX " on the plain dialect is sent as "high" while DeepSeek keeps
  // "max". With no effort set, DeepSeek still sends "high" plus enabled thinking, and the plain
  // dialect sends neither field. An extra_body makes the whole body come out with sorted keys,
  // which is why that expected text starts with max_tokens instead of model.
  struct Case {
    std::string name;
    Config config;
    Request request;
    std::string want;
  } cases[] = {
      {"plain dialect, no effort", MakeConfig(std::string(kPlain), "gpt-x"), Simple(),
       R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"plain dialect: max is sent as high",
       MakeConfig(std::string(kPlain), "gpt-x", {{"effort", std::string(" MAX ")}}), Simple(),
       R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high"})"},
      {"plain dialect with thinking and xhigh",
       MakeConfig(std::string(kPlain), "gpt-x",
                  {{"effort", std::string("xhigh")}, {"thinking", std::string("Enabled")}}),
       Simple(),
       R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"xhigh","thinking":{"type":"enabled"}})"},
      {"deepseek: tools, reasoning replayed on the tool-call message only, canonical empty schema",
       MakeConfig(std::string(kDeepSeek), "deepseek-chat"), with_tools,
       R"({"model":"deepseek-chat","messages":[{"role":"user","content":"list"},{"role":"assistant","content":null,"reasoning_content":"need ls","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"dir\":\".\"}"}}]},{"role":"tool","content":"a.go","tool_call_id":"c1","name":"ls"},{"role":"assistant","content":"done"}],"tools":[{"type":"function","function":{"name":"ls","description":"List files.","parameters":{"type":"object","properties":{"dir":{"type":"string"}}}}},{"type":"function","function":{"name":"now","parameters":{"properties":{},"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":100,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek: effort disabled",
       MakeConfig(std::string(kDeepSeek), "deepseek-chat", {{"effort", std::string("disabled")}}), Simple(),
       R"({"model":"deepseek-chat","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
      {"deepseek: max kept",
       MakeConfig(std::string(kDeepSeek), "deepseek-chat", {{"effort", std::string("max")}}), Simple(),
       R"({"model":"deepseek-chat","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"max","thinking":{"type":"enabled"}})"},
      {"deepseek: thinking disabled accepts any effort and sends none",
       MakeConfig(std::string(kDeepSeek), "deepseek-chat",
                  {{"effort", std::string("medium")}, {"thinking", std::string("disabled")}}),
       Simple(),
       R"({"model":"deepseek-chat","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
      {"minimax: adaptive thinking, no effort field", MakeConfig("https://api.minimaxi.com/v1", "MiniMax-M2"), Simple(), R"({"model":"MiniMax-M2","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"adaptive"}})"},
      {"zhipu: effort becomes the thinking type",
       MakeConfig("https://open.bigmodel.cn/api/paas/v4", "glm-4.6", {{"effort", std::string("disabled")}}),
       Simple(),
       R"({"model":"glm-4.6","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})"},
      {"ollama cloud: xhigh becomes max",
       MakeConfig("https://ollama.com/v1", "gpt-oss:120b", {{"effort", std::string("xhigh")}}), Simple(),
       R"({"model":"gpt-oss:120b","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"max"})"},
      {"reasoning_protocol none drops any effort",
       MakeConfig(std::string(kDeepSeek), "deepseek-chat",
                  {{"effort", std::string("bogus")}, {"reasoning_protocol", std::string(" NONE ")}}),
       Simple(),
       R"({"model":"deepseek-chat","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \u003cb\u003e \u0026 you"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"vision: user images as parts with detail; assistant images never sent",
       MakeConfig(std::string(kPlain), "gpt-x", {{"vision", true}, {"vision_detail", std::string(" High ")}}),
       images,
       R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"what is this"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB","detail":"high"}}]},{"role":"assistant","content":"a cat"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"vision off: only the text", MakeConfig(std::string(kPlain), "gpt-x"), images,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"what is this"},{"role":"assistant","content":"a cat"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {"extra body: reserved keys dropped in any case, body keys sorted at every depth",
       MakeConfig(std::string(kPlain), "gpt-x", {{"extra_body", Json{{"Model", "evil"}, {" top_k ", 40}, {"zeta", Json{{"b", 1}, {"a", 2.5}}}}}}), with_tools, R"({"max_tokens":100,"messages":[{"content":"list","role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"dir\":\".\"}","name":"ls"},"id":"c1","type":"function"}]},{"content":"a.go","name":"ls","role":"tool","tool_call_id":"c1"},{"content":"done","role":"assistant"}],"model":"gpt-x","stream":true,"stream_options":{"include_usage":true},"temperature":0.7,"tools":[{"function":{"description":"List files.","name":"ls","parameters":{"properties":{"dir":{"type":"string"}},"type":"object"}},"type":"function"},{"function":{"name":"now","parameters":{"properties":{},"type":"object"}},"type":"function"}],"top_k":40,"zeta":{"a":2.5,"b":1}})"},
  };
  for (const auto& c : cases) {
    auto client = Must(c.config);
    if (!client) continue;
    auto body = client->EncodeRequest(c.request);
    // ASSERT ends the whole test here, so the cases after a failed encoding are not run; a client
    // that can't be built skips only its own case.
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Text();
    // An encoded body ends with one newline, added here so that the literals above can leave it
    // out.
    EXPECT_EQ(*body, c.want + "\n") << c.name;
  }
}

// A managed provider gets a shortened tool description, a schema stripped of its descriptions and
// a default max_tokens. The second half encodes the same request under an ordinary name to show
// that none of this applies there.
TEST(OpenAIRequest, ManagedProviderLimits) {
  // Each é takes two bytes in UTF-8, so the length is 506 + 6 + 88 = 600. The first é fills bytes
  // 507 and 508, which puts the cut in the middle of the second.
  std::string long_desc = std::string(506, 'a') + "\u00e9\u00e9\u00e9" + std::string(88, 'b');  // 600 bytes
  ASSERT_EQ(long_desc.size(), 600u);
  Request r;
  r.messages = {Msg("user", "x")};
  // "description" occurs here in two roles. As a string annotation it is dropped, but the property
  // that is itself named description has an object as its value and must survive.
  r.tools = {
      {"t", long_desc,
       R"({"type":"object","description":"drop me","properties":{"description":{"type":"string","description":"and me"},"n":{"type":"number","minimum":5}}})"}};
  // Blanks and capitals around the name check that the managed provider is recognised after
  // trimming and without regard to case.
  auto managed = Must(MakeConfig(std::string(kPlain), "m", {}, " Kestrune-Managed "));
  auto body = managed->EncodeRequest(r);
  ASSERT_TRUE(body.has_value());
  // 509 bytes fit: 506 a's and one é; the cut never splits the next é.
  std::string want_desc = std::string(506, 'a') + "\u00e9\u2026";
  // The shortened description is 506 + 2 + 3 = 511 bytes, the last three being the ellipsis. The
  // request sets no max_tokens, so the 4096 comes from the managed limits, and the schema's keys
  // come out sorted.
  EXPECT_EQ(
      *body,
      R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"function","function":{"name":"t","description":")" +
          want_desc +
          R"(","parameters":{"properties":{"description":{"type":"string"},"n":{"minimum":5,"type":"number"}},"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},"max_tokens":4096})"
          "\n");
  auto other = Must(MakeConfig(std::string(kPlain), "m"));
  auto plain = other->EncodeRequest(r);
  ASSERT_TRUE(plain.has_value());
  // Searching for the key alone is enough: the request never set a limit, so any occurrence would
  // have been added by the client.
  EXPECT_EQ(plain->find("max_tokens"), std::string::npos);
  EXPECT_NE(plain->find("drop me"), std::string::npos);
}

// Three repairs in one history. The cut-off arguments {"dir": are completed to {"dir":null}; the
// tool message for "other" answers no known call and is dropped; call c1, left without a result,
// gets a placeholder result carrying its id and name.
TEST(OpenAIRequest, HistoryIsRepairedBeforeSending) {
  Request r;
  r.messages = {Msg("user", "go"), Msg("assistant", ""), Msg("tool", "stray")};
  r.messages[1].tool_calls = {Call("c1", "ls", R"({"dir":)")};
  r.messages[2].tool_call_id = "other";
  auto body = Must(MakeConfig(std::string(kPlain), "gpt-x"))->EncodeRequest(r);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"model":"gpt-x","messages":[{"role":"user","content":"go"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"dir\":null}"}}]},{"role":"tool","content":"[no result: the previous turn was interrupted before this tool call completed]","tool_call_id":"c1","name":"ls"}],"stream":true,"stream_options":{"include_usage":true}})"
      "\n");
}

// A tool schema that isn't JSON has to fail in EncodeRequest, before any request exists. Only the
// start of the text is compared, because the rest comes from the JSON parser.
TEST(OpenAIRequest, InvalidToolParametersFailToEncode) {
  Request r;
  r.messages = {Msg("user", "x")};
  r.tools = {{"t", "", "{not json"}};
  auto body = Must(MakeConfig(std::string(kPlain), "gpt-x"))->EncodeRequest(r);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Text().starts_with("p: marshal request: ")) << body.error().Text();
}

// Configuration errors come first, each compared as full text, then the values a valid
// configuration resolves to.
TEST(OpenAIClient, NewOptionsAndErrors) {
  // The accepted effort words differ by dialect: "high" is fine for DeepSeek but refused for
  // MiniMax and Zhipu, and "medium" is fine for the plain dialect but refused for DeepSeek. The
  // row with an empty name expects "openai" in the message.
  struct Case {
    Config config;
    std::string want_err;
  } errors[] = {
      {MakeConfig("", "m"), R"(openai: base_url is required for provider "p")"},
      {MakeConfig(std::string(kPlain), ""), R"(openai: model is required for provider "p")"},
      {MakeConfig(std::string(kDeepSeek), "m", {{"effort", std::string("medium")}}),
       R"(openai: provider "p" uses DeepSeek thinking; effort must be high, max, or disabled)"},
      {MakeConfig("https://api.minimax.io/v1", "m", {{"effort", std::string("high")}}),
       R"(openai: provider "p" uses MiniMax thinking; effort must be adaptive or disabled)"},
      {MakeConfig("https://api.z.ai/api", "m", {{"effort", std::string("high")}}),
       R"(openai: provider "p" uses Zhipu thinking; effort must be enabled or disabled)"},
      {MakeConfig("https://ollama.com", "m", {{"effort", std::string("xlow")}}),
       R"(openai: provider "p" uses Ollama Cloud thinking; effort must be none, low, medium, high, or max)"},
      {MakeConfig(std::string(kPlain), "m", {{"effort", std::string("max2")}}, ""),
       R"(openai: provider "openai": effort must be low, medium, high, or xhigh)"},
      {MakeConfig(std::string(kPlain), "m", {{"proxy_spec", CustomProxyWithoutServer()}}),
       "openai: network: network proxy server is required when proxy_mode = custom"},
  };
  for (const auto& c : errors) {
    auto client = NewClient(c.config);
    // ASSERT guards the next line, since error() may be read only when there is no value.
    ASSERT_FALSE(client.has_value()) << c.want_err;
    EXPECT_EQ(client.error().Text(), c.want_err);
  }

  // All trailing slashes of the base are removed before the path is added, so "//" doesn't end up
  // inside the address.
  EXPECT_EQ(Must(MakeConfig("https://x.example.com//", "m"))->chat_url(),
            "https://x.example.com/chat/completions");
  // An explicit chat_url replaces the derived address. It is trimmed of blanks and of its trailing
  // slash, and no path is appended.
  EXPECT_EQ(Must(MakeConfig("https://x.example.com", "m",
                            {{"chat_url", std::string("  https://y.example.com/chat/ ")}}))
                ->chat_url(),
            "https://y.example.com/chat");
  // On DeepSeek "off" and "auto" both resolve to the default effort "high"; the word that turns
  // thinking off there is "disabled". On Ollama Cloud "off" resolves to an empty effort instead.
  EXPECT_EQ(Must(MakeConfig(std::string(kDeepSeek), "m", {{"effort", std::string(" Off ")}}))->effort(),
            "high");
  EXPECT_EQ(Must(MakeConfig(std::string(kDeepSeek), "m", {{"effort", std::string("auto")}}))->effort(),
            "high");
  EXPECT_EQ(Must(MakeConfig("https://ollama.com", "m", {{"effort", std::string("off")}}))->effort(), "");
  // The OpenAI protocol on a DeepSeek host is the plain dialect.
  auto openai_proto =
      Must(MakeConfig(std::string(kDeepSeek), "m", {{"reasoning_protocol", std::string("openai")}}));
  EXPECT_EQ(openai_proto->dialect(), Dialect::kPlain);
  // A value of the wrong type counts as absent.
  EXPECT_EQ(Must(MakeConfig(std::string(kPlain), "m", {{"effort", 5}}))->effort(), "");

  // A stop with reasoning and no answer is accepted only on DeepSeek with thinking on. The option
  // can withdraw that, as the false case shows, but setting it to true doesn't grant it to the
  // plain dialect.
  EXPECT_TRUE(Must(MakeConfig(std::string(kDeepSeek), "m"))->AcceptsReasoningOnlyStop());
  EXPECT_FALSE(Must(MakeConfig(std::string(kDeepSeek), "m", {{"effort", std::string("disabled")}}))
                   ->AcceptsReasoningOnlyStop());
  EXPECT_FALSE(Must(MakeConfig(std::string(kDeepSeek), "m", {{"reasoning_only_stop_allowed", false}}))
                   ->AcceptsReasoningOnlyStop());
  EXPECT_FALSE(Must(MakeConfig(std::string(kPlain), "m"))->AcceptsReasoningOnlyStop());
  EXPECT_FALSE(Must(MakeConfig(std::string(kPlain), "m", {{"reasoning_only_stop_allowed", true}}))
                   ->AcceptsReasoningOnlyStop());

  // The model is matched trimmed and in any case, yet returned exactly as configured, blanks
  // included. A model that makes no images gives an empty string and false.
  EXPECT_EQ(Must(MakeConfig(std::string(kPlain), " DALL-E-3 "))->ImageGenerationModel(),
            std::make_pair(std::string(" DALL-E-3 "), true));
  EXPECT_EQ(Must(MakeConfig(std::string(kPlain), "gpt-4o"))->ImageGenerationModel(),
            std::make_pair(std::string(), false));
}

// Hosts match in any case, with a port and with further subdomains in front, but only at a label
// boundary: "notdeepseek.com" doesn't count. Text without a scheme or that doesn't parse matches
// no vendor.
TEST(OpenAIClient, VendorHosts) {
  struct Case {
    std::string_view url;
    bool deepseek, minimax, zhipu, ollama, mimo;
  } cases[] = {
      {"https://api.deepseek.com", true, false, false, false, false},
      {"https://API.DeepSeek.com:443/v1", true, false, false, false, false},
      {"https://eu.api.deepseek.com/v1", true, false, false, false, false},
      {"https://deepseek.com", false, false, false, false, false},  // the bare domain is not listed
      {"https://notdeepseek.com", false, false, false, false, false},
      {"api.deepseek.com", false, false, false, false, false},  // no scheme, no host
      {"https://api.minimax.io/v1", false, true, false, false, false},
      {"https://open.bigmodel.cn/api/paas/v4", false, false, true, false, false},
      {"https://api.z.ai/api/paas/v4", false, false, true, false, false},
      {"https://ollama.com", false, false, false, true, false},
      {"https://x.ollama.com", false, false, false, true, false},
      {"https://api.xiaomimimo.com/v1", false, false, false, false, true},
      {"::bad url", false, false, false, false, false},
  };
  // Every check runs on every address, so a row also proves that the other vendors don't claim the
  // host.
  for (const auto& c : cases) {
    EXPECT_EQ(IsDeepSeek(c.url), c.deepseek) << c.url;
    EXPECT_EQ(IsMiniMax(c.url), c.minimax) << c.url;
    EXPECT_EQ(IsZhipu(c.url), c.zhipu) << c.url;
    EXPECT_EQ(IsOllamaCloud(c.url), c.ollama) << c.url;
    EXPECT_EQ(IsMiMo(c.url), c.mimo) << c.url;
  }
}

// The key header depends on the base address: MiMo takes a bare "api-key", the plain host an
// Authorization with "Bearer". Keys are trimmed, and a blank key adds no header at all, not even
// an empty one.
TEST(OpenAIClient, Headers) {
  netclient::Headers h;
  Client::applyAPIKeyHeader(h, "https://api.xiaomimimo.com/v1", " k1 ");
  EXPECT_EQ(h.Get("api-key"), "k1");
  EXPECT_FALSE(h.Has("Authorization"));
  netclient::Headers b;
  Client::applyAPIKeyHeader(b, std::string(kPlain), "k2");
  EXPECT_EQ(b.Get("Authorization"), "Bearer k2");
  netclient::Headers none;
  Client::applyAPIKeyHeader(none, std::string(kPlain), "  ");
  EXPECT_TRUE(none.Fields().empty());

  // Four custom headers go in and one is added. Authorization can't be set this way, a blank value
  // is skipped, and "accept" leaves the earlier Accept in place. The remaining name is trimmed and
  // written as X-Team-Id with its value trimmed to "7", so two fields remain.
  netclient::Headers custom;
  custom.Set("Accept", "text/event-stream");
  Client::applyCustomHeaders(
      custom, {{" Authorization ", "x"}, {"x-empty", " "}, {"x-team-id", " 7 "}, {"accept", "no"}});
  ASSERT_EQ(custom.Fields().size(), 2u);
  EXPECT_EQ(custom.Fields()[1], std::make_pair(std::string("X-Team-Id"), std::string("7")));
  EXPECT_EQ(custom.Get("Accept"), "text/event-stream");
}

// The limit decides what happens to string descriptions: zero removes them, a positive number is
// their maximum in bytes. With limit 6, "abcdefgh" becomes three letters plus the three-byte
// ellipsis. A description that isn't a string is kept, as the value 5 shows. Of duplicate keys the
// last wins, a lone surrogate becomes U+FFFD, and input that isn't JSON is returned as it came.
TEST(OpenAIClient, CompactSchemaDescriptions) {
  struct Case {
    std::string_view in;
    int limit;
    std::string_view want;
  } cases[] = {
      // Numbers stay as written; keys sort; strings are escaped again.
      {R"({"z":1.0,"a":[1e2,-0.50],"description":"x","s":"\u00e9<"})", 0,
       R"({"a":[1e2,-0.50],"s":"é\u003c","z":1.0})"},
      {R"({"description":{"description":"abcdefgh"}})", 6, R"({"description":{"description":"abc…"}})"},
      {R"({"description":5,"b":true,"a":null})", 0, R"({"a":null,"b":true,"description":5})"},
      {R"({"a":1,"a":2})", 0, R"({"a":2})"},
      {R"({"s":"\ud83d\ude00 \ud800"})", 0, "{\"s\":\"\U0001F600 \uFFFD\"}"},
      {"{not json", 0, "{not json"},
      {R"({"a":1})", -1, R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::compactSchemaDescriptions(c.in, c.limit), c.want) << c.in;
}

// The limit counts bytes and includes the three of the ellipsis. Limit 0 means no limit, a text of
// exactly the limit is left whole, and limit 3 has no room for text beside the ellipsis, so the
// result is empty.
TEST(OpenAIClient, TruncateUTF8Bytes) {
  EXPECT_EQ(detail::truncateUTF8Bytes("abc", 0), "abc");
  EXPECT_EQ(detail::truncateUTF8Bytes("abcdef", 6), "abcdef");
  EXPECT_EQ(detail::truncateUTF8Bytes("abcdefg", 6), "abc\u2026");
  EXPECT_EQ(detail::truncateUTF8Bytes("abcdefg", 3), "");
  // Seven bytes against a limit of 6 leave three for text: "a" and one whole é. In the next case
  // "ab" leaves a single byte, too little for an é, so the result is one byte shorter than the
  // limit allows.
  EXPECT_EQ(detail::truncateUTF8Bytes("a\u00e9\u00e9\u00e9", 6), "a\u00e9\u2026");
  EXPECT_EQ(detail::truncateUTF8Bytes("ab\u00e9\u00e9\u00e9", 6), "ab\u2026");  // no half é
}

// Registering twice must do no harm, since a second caller can't know of the first. The provider
// is then made through the general factory by its kind, and with no configured name it reports the
// kind as its name.
TEST(OpenAIClient, RegisteredUnderItsKind) {
  RegisterKind();
  RegisterKind();  // idempotent
  auto kinds = Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "openai"), kinds.end());
  auto p = provider::New("openai", MakeConfig(std::string(kPlain), "gpt-x", {}, ""));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "openai");
}

}  // namespace
}  // namespace kestrune::provider::openai
