#include "provider/provider.h"

#include <gtest/gtest.h>

#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "provider/errors.h"

namespace kestrune::provider {
namespace {

// Returns its constructor arguments unaltered, so any trimming or refusal seen in a test comes
// from the free functions under test. It derives publicly from all three interfaces, which the
// dynamic_cast from Provider to an optional interface needs.
class FakeProvider : public Provider, public ImageGenerationProvider, public ReasoningOnlyStopPolicy {
 public:
  FakeProvider(std::string image_model, bool generates, bool reasoning_stop)
      : image_model_(std::move(image_model)), generates_(generates), reasoning_stop_(reasoning_stop) {}
  std::string Name() const override { return "fake"; }
  // Needed only because the base method is pure virtual; these tests don't open a stream.
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Fail(Error::New("unused")); }
  std::pair<std::string, bool> ImageGenerationModel() const override { return {image_model_, generates_}; }
  bool AcceptsReasoningOnlyStop() const override { return reasoning_stop_; }

 private:
  std::string image_model_;
  bool generates_;
  bool reasoning_stop_;
};

// Lacks both optional interfaces, so the casts give null and the helpers must answer with their
// defaults.
class PlainProvider : public Provider {
 public:
  std::string Name() const override { return "plain"; }
  Result<ChunkStream> Stream(const Context&, const Request&) override { return Fail(Error::New("unused")); }
};

TEST(Registry, NewByKind) {
  const Error factory_err = Error::New("bad config");
  // The three kinds are registered out of alphabetical order, so the sorted list expected below
  // can't come from the order of registration.
  Register("test-openai", [](const Config& c) -> Result<ProviderPtr> {
    return std::make_shared<FakeProvider>(c.model, true, false);
  });
  // Succeeds, but with a null pointer inside the result. New has to turn that into an error of its
  // own, or callers would dereference null.
  Register("test-anthropic", [](const Config&) -> Result<ProviderPtr> { return ProviderPtr(); });
  Register("test-failing", [factory_err](const Config&) -> Result<ProviderPtr> { return Fail(factory_err); });

  auto kinds = Kinds();
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));

  auto p = New("test-openai", Config{});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "fake");

  // The leading space shows that kinds are matched without trimming. The expected text also fixes
  // the full list of kinds, so another test that registers one in this process would change this
  // message.
  auto unknown = New(" test-openai", Config{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(
      unknown.error().Text(),
      "provider: unknown kind \" test-openai\" (registered: [test-anthropic test-failing test-openai])");

  auto null = New("test-anthropic", Config{});
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(), "provider: factory \"test-anthropic\" returned nil provider");

  auto failing = New("test-failing", Config{});
  ASSERT_FALSE(failing.has_value());
  // Compares the error itself and not just its text: New must pass a factory's error on without
  // wrapping it.
  EXPECT_TRUE(failing.error().SameAs(factory_err));
}

TEST(RegistryDeathTest, DuplicateKindStopsTheProgram) {
  // The statement runs in a child process, so "dup" doesn't enter this process's table and the
  // three-name list expected in NewByKind still holds. The first registration has to succeed; the
  // second one writes the message to stderr, where the pattern is looked for, and aborts.
  EXPECT_DEATH(
      {
        Register("dup", [](const Config&) -> Result<ProviderPtr> { return ProviderPtr(); });
        Register("dup", [](const Config&) -> Result<ProviderPtr> { return ProviderPtr(); });
      },
      "provider: duplicate kind dup");
}

TEST(ConfigExtra, TypedLookup) {
  Config c;
  // The explicit std::string matters: a bare literal would be stored in the std::any as const
  // char*, and the lookup for std::string would then return null.
  c.extra["effort"] = std::string("high");
  c.extra["vision"] = true;
  EXPECT_EQ(*ExtraValue<std::string>(c, "effort"), "high");
  EXPECT_EQ(ExtraValue<std::string>(c, "vision"), nullptr);  // another type counts as absent
  EXPECT_EQ(ExtraValue<bool>(c, "missing"), nullptr);
}

TEST(OptionalInterfaces, ImageModelAndReasoningStop) {
  // The three fakes separate the conditions: a name that needs trimming, a name that is empty once
  // trimmed although the provider says it generates images, and a good name whose provider says it
  // doesn't.
  FakeProvider padded("  gpt-image-1 ", true, true);
  FakeProvider blank("   ", true, false);
  FakeProvider declined("gpt-image-1", false, false);
  PlainProvider plain;

  EXPECT_EQ(ImageGenerationModel(&padded), std::make_pair(std::string("gpt-image-1"), true));
  EXPECT_FALSE(ImageGenerationModel(&blank).second);
  EXPECT_FALSE(ImageGenerationModel(&declined).second);
  EXPECT_EQ(ImageGenerationModel(&plain), std::make_pair(std::string(), false));
  // A dynamic_cast of a null pointer gives null, so this takes the same branch as the plain
  // provider.
  EXPECT_EQ(ImageGenerationModel(nullptr), std::make_pair(std::string(), false));

  EXPECT_TRUE(AcceptsReasoningOnlyStop(&padded));
  EXPECT_FALSE(AcceptsReasoningOnlyStop(&blank));
  EXPECT_FALSE(AcceptsReasoningOnlyStop(&plain));
  EXPECT_FALSE(AcceptsReasoningOnlyStop(nullptr));
}

TEST(Helpers, ImageModelNames) {
  // Trimmed and lowered to "dall-e-3" before the prefix is compared.
  EXPECT_TRUE(IsImageGenerationModel(" DALL-E-3 "));
  EXPECT_TRUE(IsImageGenerationModel("gpt-image-1"));
  EXPECT_TRUE(IsImageGenerationModel("ChatGPT-Image-latest"));
  EXPECT_FALSE(IsImageGenerationModel("gpt-4o"));
  // Fails for want of the dash that ends the prefix.
  EXPECT_FALSE(IsImageGenerationModel("dall-e"));
}

TEST(Helpers, ImageDataURLs) {
  auto ok = ParseImageDataURL("data:image/png;base64,AAA");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->media_type, "image/png");
  EXPECT_EQ(ok->payload, "AAA");
  // The first comma ends the header "image/jpeg;name=a.jpg;base64". Only the ";base64" at its end
  // is removed, so the name parameter stays in the media type and the second comma stays in the
  // payload.
  auto params = ParseImageDataURL("data:image/jpeg;name=a.jpg;base64,QQ==,x");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->media_type, "image/jpeg;name=a.jpg");
  EXPECT_EQ(params->payload, "QQ==,x");
  // In order: an empty media type, no base64 marker, an upper-case scheme, an upper-case marker,
  // no comma, and no scheme.
  for (const char* bad : {"data:;base64,AAA", "data:image/png,AAA", "DATA:image/png;base64,AAA",
                          "data:image/png;BASE64,AAA", "data:image/png;base64", "image/png;base64,AAA"}) {
    EXPECT_FALSE(ParseImageDataURL(bad).has_value()) << bad;
  }
}

TEST(Helpers, OptionalTemperature) {
  EXPECT_FALSE(OptionalTemperature(0).has_value());
  // An empty optional is unequal to any number, so this checks both that a value is present and
  // that it is unchanged.
  EXPECT_EQ(OptionalTemperature(0.7), 0.7);
}

// A refused or missing key reads in English wherever its own text is read (the log,
// the model, retry notices), every language alike, and in the interface's language
// where a person's view says it again.
TEST(Errors, AKeysRefusalIsKeptInEnglishAndSaidAgainInEachLanguage) {
  // Each row pairs one refusal with its full English, Simplified Chinese and Traditional Chinese
  // text. The rows vary the key's name and its source: without a name the text says "the API key",
  // and without a source the "from" part is dropped. Status 0 selects the other message, that no
  // key is set, which names the key in parentheses when there is a name.
  struct Case {
    AuthError auth;
    std::string en, zh, tw;
  } cases[] = {
      {{"deepseek", "DEEPSEEK_API_KEY", "keychain", 401, true},
       "authentication failed for provider \"deepseek\" (HTTP 401): DEEPSEEK_API_KEY from keychain is invalid "
       "or expired — update it (in .env or your environment) and retry, or run `kestrune setup`",
       "服务商 \"deepseek\" 的身份验证失败（HTTP 401）：DEEPSEEK_API_KEY（来自 keychain）无效或已过期 — "
       "请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`",
       "服務商 \"deepseek\" 的身分驗證失敗（HTTP 401）：DEEPSEEK_API_KEY（來自 keychain）無效或已過期 — "
       "請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`"},
      // Where the program found the key is said in each language; its English is the
      // label the log and the model read.
      {{"deepseek", "DEEPSEEK_API_KEY", "environment variable", 401, true},
       "authentication failed for provider \"deepseek\" (HTTP 401): DEEPSEEK_API_KEY from environment variable is "
       "invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`",
       "服务商 \"deepseek\" 的身份验证失败（HTTP 401）：DEEPSEEK_API_KEY（来自 环境变量）无效或已过期 — "
       "请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`",
       "服務商 \"deepseek\" 的身分驗證失敗（HTTP 401）：DEEPSEEK_API_KEY（來自 環境變數）無效或已過期 — "
       "請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`"},
      {{"p", "", "Kestrune credentials (.env)", 403, true},
       "authentication failed for provider \"p\" (HTTP 403): the API key from Kestrune credentials (.env) is "
       "invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`",
       "服务商 \"p\" 的身份验证失败（HTTP 403）：API 密钥（来自 Kestrune 凭据（.env））无效或已过期 — "
       "请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`",
       "服務商 \"p\" 的身分驗證失敗（HTTP 403）：API 金鑰（來自 Kestrune 憑證（.env））無效或已過期 — "
       "請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`"},
      {{"acct", "KESTRUNE_ACCOUNT", "Kestrune account session", 401, true},
       "authentication failed for provider \"acct\" (HTTP 401): KESTRUNE_ACCOUNT from Kestrune account session is "
       "invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`",
       "服务商 \"acct\" 的身份验证失败（HTTP 401）：KESTRUNE_ACCOUNT（来自 Kestrune 账户登录）无效或已过期 — "
       "请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`",
       "服務商 \"acct\" 的身分驗證失敗（HTTP 401）：KESTRUNE_ACCOUNT（來自 Kestrune 帳戶登入）無效或已過期 — "
       "請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`"},
      {{"p", "", "", 403, false},
       "authentication failed for provider \"p\" (HTTP 403): the API key is invalid or expired — update it (in "
       ".env or your environment) and retry, or run `kestrune setup`",
       "服务商 \"p\" 的身份验证失败（HTTP 403）：API 密钥 无效或已过期 — 请更新它（在 .env 或环境变量中）后重试，"
       "或运行 `kestrune setup`",
       "服務商 \"p\" 的身分驗證失敗（HTTP 403）：API 金鑰 無效或已過期 — 請更新它（在 .env 或環境變數中）後重試，"
       "或執行 `kestrune setup`"},
      {{"local", "LOCAL_KEY", "", 0, false}, "local: no key is set (LOCAL_KEY) — add it in Settings › Models",
       "local：未设置密钥（LOCAL_KEY）— 请在 设置 › 模型 中添加", "local：未設定金鑰（LOCAL_KEY）— 請在 設定 › 模型 中新增"},
      {{"local", "", "", 0, false}, "local: no key is set — add it in Settings › Models",
       "local：未设置密钥 — 请在 设置 › 模型 中添加", "local：未設定金鑰 — 請在 設定 › 模型 中新增"},
  };
  // Seven rows in three languages make 21 rounds, and each one expects the same English from
  // Message and Text.
  for (const Case& c : cases) {
    const std::pair<const i18n::Messages*, const std::string*> languages[] = {
        {&i18n::English(), &c.en}, {&i18n::SimplifiedChinese(), &c.zh}, {&i18n::TraditionalChinese(), &c.tw}};
    for (const auto& [language, said] : languages) {
      i18n::testing::ScopedInterface in(*language);
      // The error is made while the language is in force, so a text wrongly fixed in that language
      // at creation would show in the English checks. The "turn: " wrapper makes sure that
      // SayAgain reaches an inner error and keeps the prefix around it.
      const Error err = Errorf("turn: %w", c.auth.ToError());
      EXPECT_EQ(c.auth.Message(), c.en);
      EXPECT_EQ(err.Text(), "turn: " + c.en);
      EXPECT_EQ(i18n::SayAgain(err), "turn: " + *said);
      // Stops the test on null, since the next line dereferences the same lookup.
      ASSERT_NE(err.As<AuthError>(), nullptr);
      EXPECT_EQ(err.As<AuthError>()->status, c.auth.status);
    }
  }
}

TEST(Errors, MessagesAndChains) {
  AuthError auth{"deepseek", "DEEPSEEK_API_KEY", "keychain", 401, true};
  EXPECT_EQ(
      auth.Message(),
      "authentication failed for provider \"deepseek\" (HTTP 401): DEEPSEEK_API_KEY from keychain is invalid "
      "or expired — update it (in .env or your environment) and retry, or run `kestrune setup`");
  // Neither a key name nor a source: the sentence must go straight from "the API key" to "is
  // invalid", with no "from" between them.
  AuthError bare{"p", "", "", 403, false};
  EXPECT_NE(bare.Message().find("(HTTP 403): the API key is invalid"), std::string::npos);

  Error wrapped = Errorf("turn: %w", auth.ToError());
  ASSERT_NE(wrapped.As<AuthError>(), nullptr);
  EXPECT_EQ(wrapped.As<AuthError>()->key_env, "DEEPSEEK_API_KEY");

  const Error cause = Error::New("connection reset by peer");
  // Two layers lie around the cause, the interruption and the "p: " prefix; both the kind of error
  // and the original cause must still be found through them.
  Error interrupted = Errorf("p: %w", StreamInterruptedError{cause}.ToError());
  EXPECT_TRUE(IsStreamInterrupted(interrupted));
  EXPECT_TRUE(interrupted.Is(cause));
  EXPECT_EQ(StreamInterruptedError{cause}.ToError().Text(), "connection reset by peer");
  // Without a cause there is no text to borrow, so the error falls back to its own wording.
  EXPECT_EQ(StreamInterruptedError{}.ToError().Text(), "stream interrupted");
  EXPECT_FALSE(IsStreamInterrupted(cause));
  // A default-constructed Error stands for success and must not count as an interruption.
  EXPECT_FALSE(IsStreamInterrupted(Error()));

  // A body adds to the message only when it is a known diagnostic that fits the status. The
  // context-length one is spelled out for 400 but dropped for 500, and raw provider text is left
  // out even for 400, leaving "p: status 400".
  struct Case {
    int status;
    std::string_view body, want;
  } cases[] = {
      {400, kDiagContextLength, "p: status 400: provider request context length exceeded"},
      {422, kDiagToolMismatch, "p: status 422: provider request tool calls are inconsistent"},
      {500, kDiagContextLength, "p: status 500"},
      {503, kDiagBodyTimedOut, "p: status 503: error response body timed out"},
      {404, "", "p: status 404"},
      {400, "raw provider text", "p: status 400"},
  };
  for (const auto& c : cases) {
    APIError e{"p", c.status, std::string(c.body)};
    EXPECT_EQ(e.ToError().Text(), c.want);
  }
}

}  // namespace
}  // namespace kestrune::provider
