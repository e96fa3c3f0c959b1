// What a new session's first request costs before the user's words: a session is
// built in a private home against a model service on loopback, "Hello" is sent, and
// the request the service received is taken apart. The breakdown (tokens as the
// session estimates them) goes to stderr: the system prompt's sections, each tool's
// schema, the other messages, and what is sent more than once (a paragraph repeated
// within the prompt or the schemas, runs of blank space the model does not need).
// Counters: the request's tokens in all, the system prompt's, the schemas', and the
// repeated and surplus-space shares. Floor, in the same run: the user's message alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/token_estimate.h"
#include "base/env.h"
#include "base/json.h"
#include "boot/build.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/openai/sse_server_test.h"

namespace {

namespace fs = std::filesystem;
using kestrune::Json;
using kestrune::agent::estimateTextTokens;

// A private home whose user configuration names the loopback service, and a workspace.
struct Home {
  Home() {
    char tmpl[] = "/tmp/kestrune-first-request-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/config");
    fs::create_directories(dir + "/work");
    fs::create_directories(dir + "/tmp");
  }
  ~Home() { fs::remove_all(dir); }
  std::string dir;
};

class TurnSink : public kestrune::event::Sink {
 public:
  void Emit(const kestrune::event::Event& e) override {
    std::lock_guard lock(mu_);
    if (e.kind == kestrune::event::Kind::kTurnDone) ++done_;
    cv_.notify_all();
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

kestrune::provider::testing::Reply Hello() {
  using kestrune::provider::testing::Data;
  kestrune::provider::testing::Reply r;
  r.pieces = {Data(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]})") +
              Data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n"};
  return r;
}

// Sentences and lines of at least 50 bytes that appear more than once across the
// texts (the prompt, every description in the schemas): what the model reads twice.
int64_t RepeatedTokens(const std::vector<std::string>& texts, bool print) {
  std::map<std::string, std::vector<size_t>> seen;
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& t = texts[k];
    size_t at = 0;
    while (at < t.size()) {
      size_t end = at;
      while (end < t.size() && t[end] != '\n' &&
             !((t[end] == '.' || t[end] == '!' || t[end] == '?') && end + 1 < t.size() && t[end + 1] == ' '))
        ++end;
      if (end < t.size() && t[end] != '\n') ++end;  // the sentence keeps its stop
      std::string p = t.substr(at, end - at);
      if (p.size() >= 50) seen[p].push_back(k);
      at = end + 1;
    }
  }
  int64_t extra = 0;
  for (const auto& [p, where] : seen) {
    if (where.size() < 2) continue;
    extra += static_cast<int64_t>(where.size() - 1) * estimateTextTokens(p);
    if (print)
      std::fprintf(stderr, "  x%zu  %4lld  %.90s\n", where.size(), static_cast<long long>(estimateTextTokens(p)),
                   p.c_str());
  }
  return extra;
}

// Blank space beyond what separates words and paragraphs: trailing spaces, runs of
// spaces, more than one blank line.
int64_t SurplusSpace(const std::string& t) {
  int64_t extra = 0;
  bool indent = true;  // leading blanks of a line indent it, and count as needed
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool blank = c == ' ' || c == '\t';
    if (c == '\n') {
      size_t k = i;
      while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k, ++extra;  // trailing blanks
      if (i >= 2 && t[i - 1] == '\n' && t[i - 2] == '\n') ++extra;      // a second blank line
      indent = true;
    } else if (!blank) {
      indent = false;
    } else if (!indent && i > 0 && (t[i - 1] == ' ' || t[i - 1] == '\t') && i + 1 < t.size() && t[i + 1] != '\n') {
      ++extra;  // a run of blanks inside a line
    }
  }
  return (extra + 3) / 4;
}

// The sections of a system prompt: a heading line ("# ...") starts one, and so does a
// paragraph after one that ended a heading's section; untitled lead text is one.
void PrintSections(const std::string& system) {
  std::vector<std::pair<std::string, std::string>> sections;
  size_t at = 0;
  std::string title = "(lead)", body;
  while (at <= system.size()) {
    size_t end = system.find('\n', at);
    if (end == std::string::npos) end = system.size();
    std::string line = system.substr(at, end - at);
    if (line.starts_with("# ") || line.starts_with("## ")) {
      if (!body.empty()) sections.emplace_back(title, body);
      title = line;
      body.clear();
    }
    body += line + "\n";
    at = end + 1;
  }
  if (!body.empty()) sections.emplace_back(title, body);
  for (const auto& [t, b] : sections)
    std::fprintf(stderr, "  %7lld  %.80s\n", static_cast<long long>(estimateTextTokens(b)), t.c_str());
}

// Every text a schema holds (its description and its parameters'), in order.
void Descriptions(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) {
    if (j.get_ref<const std::string&>().size() >= 50) out.push_back(j.get<std::string>());
  } else if (j.is_structured()) {
    for (const auto& v : j) Descriptions(v, out);
  }
}

struct Breakdown {
  int64_t total = 0, system = 0, tools = 0, user = 0, repeated = 0, space = 0;
  size_t tool_count = 0;
};

Breakdown TakeApart(const std::string& body, bool print) {
  Breakdown b;
  Json req = Json::parse(body, nullptr, false);
  if (req.is_discarded()) return b;
  std::vector<std::string> texts;
  std::string system;
  for (const auto& m : req.value("messages", Json::array())) {
    std::string content = m.value("content", Json()).is_string() ? m["content"].get<std::string>() : m.value("content", Json()).dump();
    if (m.value("role", "") == "system") {
      system += content;
      b.system += estimateTextTokens(content);
    } else {
      b.user += estimateTextTokens(content);
    }
    texts.push_back(content);
  }
  std::vector<std::pair<int64_t, std::string>> tools;
  for (const auto& t : req.value("tools", Json::array())) {
    const Json& f = t.contains("function") ? t["function"] : t;
    const std::string text = t.dump();
    tools.emplace_back(estimateTextTokens(text), f.value("name", "?"));
    b.tools += estimateTextTokens(text);
    Descriptions(f, texts);
  }
  b.tool_count = tools.size();
  b.total = estimateTextTokens(body);
  for (const auto& t : texts) b.space += SurplusSpace(t);
  if (print) std::fprintf(stderr, " repeated texts (times, tokens each):\n");
  b.repeated = RepeatedTokens(texts, print);
  if (print) {
    std::fprintf(stderr, "first request: %lld tokens (%zu bytes)\n", static_cast<long long>(b.total), body.size());
    std::fprintf(stderr, " system prompt: %lld tokens\n", static_cast<long long>(b.system));
    PrintSections(system);
    std::fprintf(stderr, " tool schemas: %lld tokens, %zu tools\n", static_cast<long long>(b.tools), tools.size());
    std::ranges::sort(tools, std::greater<>());
    for (const auto& [n, name] : tools) std::fprintf(stderr, "  %7lld  %s\n", static_cast<long long>(n), name.c_str());
    std::fprintf(stderr, " other messages: %lld tokens\n", static_cast<long long>(b.user));
    std::fprintf(stderr, " repeated beyond the first: %lld tokens, surplus blank space: %lld tokens\n",
                 static_cast<long long>(b.repeated), static_cast<long long>(b.space));
  }
  return b;
}

void BM_FirstRequest(benchmark::State& state) {
  Home home;
  kestrune::provider::testing::SSEServer server;
  std::ofstream(home.dir + "/config/config.toml")
      << "default_model = \"loop/m\"\n[[providers]]\nname = \"loop\"\nkind = \"openai\"\nbase_url = \""
      << server.url() << "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
  kestrune::ScopedEnv env({{"HOME", home.dir},
                           {"XDG_CONFIG_HOME", std::nullopt},
                           {"XDG_CACHE_HOME", std::nullopt},
                           {"KESTRUNE_HOME", home.dir + "/config"},
                           {"KESTRUNE_STATE_HOME", home.dir + "/state"},
                           {"KESTRUNE_CACHE_HOME", home.dir + "/cache"},
                           {"TMPDIR", home.dir + "/tmp"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.dir + "/no-session-bus"},
                           {"LOOP_KEY", "sk-bench"}});
  server.Push(Hello());
  Breakdown b;
  bool printed = false;
  for (auto _ : state) {
    auto sink = std::make_shared<TurnSink>();
    kestrune::boot::Options opts;
    opts.WorkspaceRoot = home.dir + "/work";
    opts.SessionDir = home.dir + "/sessions";
    opts.Sink = sink;
    auto built = kestrune::boot::Build(kestrune::Context::Background(), std::move(opts));
    if (!built) return state.SkipWithError(built.error().Text().c_str());
    const size_t before = server.count();
    (*built)->Submit("Hello");
    if (!server.AwaitCount(before + 1) || !sink->WaitDone(1)) return state.SkipWithError("no request came");
    const std::string body = server.received()[before].body;
    b = TakeApart(body, !printed);
    // The request itself, for a closer look, where one is asked for.
    if (const char* out = ::getenv("KESTRUNE_FIRST_REQUEST_OUT"); out != nullptr && *out != '\0')
      std::ofstream(out, std::ios::binary) << body;
    printed = true;
    (*built)->Close();
  }
  state.counters["total_tokens"] = double(b.total);
  state.counters["system_tokens"] = double(b.system);
  state.counters["schema_tokens"] = double(b.tools);
  state.counters["tools"] = double(b.tool_count);
  state.counters["repeated_tokens"] = double(b.repeated);
  state.counters["surplus_space_tokens"] = double(b.space);
  // The floor: what the user sent.
  state.counters["floor_user_tokens"] = double(estimateTextTokens("Hello"));
}
BENCHMARK(BM_FirstRequest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
