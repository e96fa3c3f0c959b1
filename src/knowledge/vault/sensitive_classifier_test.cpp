#include "knowledge/vault/sensitive_classifier.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr const char* kKeyReason = "recognized private-key envelope";
constexpr const char* kTokenReason = "recognized provider access-token format";
constexpr const char* kApiKeyReason = "recognized provider API-key format";
constexpr const char* kPasswordReason = "recognized explicit password assignment";
constexpr const char* kRecoveryReason = "recognized recovery-code sequence";

struct Hit {
  std::string category;
  std::string value;  // the bytes of the span
  bool operator==(const Hit&) const = default;
};

std::string reasonFor(const std::string& category) {
  if (category == "private_key") return kKeyReason;
  if (category == "api_token") return kTokenReason;
  if (category == "api_key") return kApiKeyReason;
  if (category == "password") return kPasswordReason;
  return kRecoveryReason;
}

// The spans as (category, covered bytes), checking the fixed parts of each span.
std::vector<Hit> hits(const std::string& text) {
  std::vector<Hit> out;
  for (const SensitiveSpan& s : ClassifySensitiveText(text)) {
    EXPECT_LT(s.start, s.end);
    EXPECT_EQ(s.confidence, 1.0);
    EXPECT_EQ(s.reason, reasonFor(s.category)) << s.category;
    out.push_back(
        {s.category, text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start))});
  }
  return out;
}

std::string pem(const std::string& variant, const std::string& body, const std::string& end_variant) {
  return "-----BEGIN " + variant + "PRIVATE KEY-----\n" + body + "\n-----END " + end_variant +
         "PRIVATE KEY-----";
}

const std::string kBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\nVJTUt9Us8cKjMzEfYyjiWA4R4";
const std::string kGhp = "ghp_" + std::string("aB3dE5fG7hI9jK1lM3nO5pQ7rS9tU1vW3xY5");
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";

struct Case {
  const char* name;
  std::string text;
  std::vector<Hit> want;
};

TEST(SensitiveClassifier, FindsEachRowAndNoNearMiss) {
  const std::string k20 = std::string(20, 'x');
  const std::vector<Case> cases = {
      {"plain private key", "key:\n" + pem("", kBody, "") + "\n", {{"private_key", pem("", kBody, "")}}},
      {"rsa private key", pem("RSA ", kBody, "RSA "), {{"private_key", pem("RSA ", kBody, "RSA ")}}},
      {"ec private key", pem("EC ", kBody, "EC "), {{"private_key", pem("EC ", kBody, "EC ")}}},
      {"openssh private key",
       pem("OPENSSH ", kBody, "OPENSSH "),
       {{"private_key", pem("OPENSSH ", kBody, "OPENSSH ")}}},
      {"begin rsa pairs with end ec",
       pem("RSA ", kBody, "EC "),
       {{"private_key", pem("RSA ", kBody, "EC ")}}},
      {"begin without end", "-----BEGIN PRIVATE KEY-----\n" + kBody, {}},
      {"public key is no secret", "-----BEGIN PUBLIC KEY-----\n" + kBody + "\n-----END PUBLIC KEY-----", {}},
      {"lower-case markers", "-----begin private key-----\n" + kBody + "\n-----end private key-----", {}},
      {"classic token", "use " + kGhp + " here", {{"api_token", kGhp}}},
      {"each classic type letter",
       "gho_" + k20 + " ghu_" + k20 + " ghs_" + k20 + " ghr_" + k20,
       {{"api_token", "gho_" + k20},
        {"api_token", "ghu_" + k20},
        {"api_token", "ghs_" + k20},
        {"api_token", "ghr_" + k20}}},
      {"unknown type letter", "ghx_" + k20, {}},
      {"upper-case prefix", "GHP_" + k20, {}},
      {"prefix inside a word", "xghp_" + k20, {}},
      {"fine-grained token", "github_pat_11ABCDEFG0" + k20, {{"api_token", "github_pat_11ABCDEFG0" + k20}}},
      {"fine-grained prefix misspelt", "github_pot_" + k20, {}},
      {"chat token", "xoxb-1234567890-abcdefABCDEF", {{"api_token", "xoxb-1234567890-abcdefABCDEF"}}},
      {"chat token of 15", "xoxp-" + std::string(15, 'a'), {}},
      {"chat unknown type", "xoxz-" + std::string(20, 'a'), {}},
      {"model key", "OPENAI=sk-proj-" + k20, {{"api_key", "sk-proj-" + k20}}},
      {"model key after a letter", "task-" + k20, {}},
      {"model key upper case", "SK-" + k20, {}},
      {"cloud key id", "id " + kAws + ".", {{"api_key", kAws}}},
      {"cloud key id of 15", "AKIAIOSFODNN7EXAMPL", {}},
      {"cloud key id of 17", "AKIAIOSFODNN7EXAMPLE1", {}},
      {"cloud key id lower", "AKIAiosfodnn7example", {}},
      {"recovery code of three", "codes: ABCD-EF12-3456", {{"recovery_code", "ABCD-EF12-3456"}}},
      {"recovery code of five", "ABCD-EF12-3456-7890-WXYZ", {{"recovery_code", "ABCD-EF12-3456-7890-WXYZ"}}},
      {"recovery code of two", "ABCD-EF12", {}},
      {"recovery code in lower case", "abcd-ef12-3456", {}},
      {"recovery group of five letters", "ABCDE-EF12-3456", {}},
      {"lower-case uuid", "123e4567-e89b-12d3-a456-426614174000", {}},
      {"empty", "", {}},
      {"prose", "The password policy says: change it every 90 days, and keep notes private.", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.text), c.want) << c.name;
}

TEST(SensitiveClassifier, TokenAndKeyBodiesKeepTheirBounds) {
  auto body = [](size_t n) { return std::string(n, 'Z'); };
  const std::vector<Case> cases = {
      {"classic 19", "ghp_" + body(19), {}},
      {"classic 20", "ghp_" + body(20), {{"api_token", "ghp_" + body(20)}}},
      {"classic 255", "ghp_" + body(255), {{"api_token", "ghp_" + body(255)}}},
      {"classic 256", "ghp_" + body(256), {}},
      {"classic over the bound then more word characters", "ghp_" + body(300) + "_tail", {}},
      {"fine-grained 19", "github_pat_" + body(19), {}},
      {"fine-grained 255", "github_pat_" + body(255), {{"api_token", "github_pat_" + body(255)}}},
      {"fine-grained 256", "github_pat_" + body(256), {}},
      {"model key 19", "sk-" + body(19), {}},
      {"model key 20", "sk-" + body(20), {{"api_key", "sk-" + body(20)}}},
      {"model key 255", "sk-" + body(255), {{"api_key", "sk-" + body(255)}}},
      {"model key 256", "sk-" + body(256), {}},
      {"chat 255", "xoxb-" + body(255), {{"api_token", "xoxb-" + body(255)}}},
      // Over the bound with hyphens: the match ends at the last boundary inside it,
      // here just after the hyphen (a hyphen before a word character is a boundary).
      {"chat hyphen tail", "xoxb-" + body(250) + "-" + body(20), {{"api_token", "xoxb-" + body(250) + "-"}}},
      {"model key hyphen tail", "sk-" + body(240) + "-" + body(40), {{"api_key", "sk-" + body(240) + "-"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.text), c.want) << c.name;
}

TEST(SensitiveClassifier, PasswordSpanCoversTheValueAlone) {
  const std::vector<Case> cases = {
      {"spaces around equals", "password = hunter22", {{"password", "hunter22"}}},
      {"mixed case and colon", "PassWord:hunter22", {{"password", "hunter22"}}},
      {"passwd", "PASSWD: s3cr3t!", {{"password", "s3cr3t!"}}},
      {"chinese key word and separator", "密码是hunter22", {{"password", "hunter22"}}},
      {"chinese with spaces", "密码 是 hunter22", {{"password", "hunter22"}}},
      {"chinese key word with equals", "密码=值很长的密码", {{"password", "值很长的密码"}}},
      {"key word ending a longer word", "dbpassword=hunter22", {{"password", "hunter22"}}},
      {"newline before the value", "password=\nhunter22", {{"password", "hunter22"}}},
      {"value of three", "password = abc", {}},
      {"value of four", "password = abcd", {{"password", "abcd"}}},
      {"stops before comma", "password=hunter22,user=bob", {{"password", "hunter22"}}},
      {"stops before full-width comma", "password=hunter22，下一个", {{"password", "hunter22"}}},
      {"stops before semicolon", "password=hunter22;", {{"password", "hunter22"}}},
      {"stops before full-width semicolon", "密码：x password=hunter22；", {{"password", "hunter22"}}},
      {"no separator", "password hunter22", {}},
      {"the word alone", "reset your password.", {}},
      // What the vault leaves in place of a password is not one.
      {"vault placeholder", "password=[受保护内容:protected-0123456789abcdef0123456789abcdef]", {}},
      {"projection placeholder", "password = [受保护内容] end", {}},
      {"placeholder with a bad id",
       "password=[受保护内容:protected-XYZ]",
       {{"password", "[受保护内容:protected-XYZ]"}}},
      {"placeholder followed by more",
       "password=[受保护内容:protected-0123456789abcdef0123456789abcdef]hunter22",
       {{"password", "[受保护内容:protected-0123456789abcdef0123456789abcdef]hunter22"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hits(c.text), c.want) << c.name;
}

TEST(SensitiveClassifier, OverlapsKeepOneSpanAndTouchingSpansBoth) {
  const std::string two = pem("", "AAAA", "") + "\n" + pem("EC ", "BBBB", "EC ");
  const std::vector<Case> cases = {
      {"two blocks, shortest bodies",
       two,
       {{"private_key", pem("", "AAAA", "")}, {"private_key", pem("EC ", "BBBB", "EC ")}}},
      {"recovery code inside a block",
       pem("", "ABCD-EF12-3456-7890", ""),
       {{"private_key", pem("", "ABCD-EF12-3456-7890", "")}}},
      // Same range from two rows: one span survives, of either category.
      {"password value that is a token", "password=" + kGhp, {}},
      {"password value longer than the token", "password=" + kGhp + "!x", {{"password", kGhp + "!x"}}},
      {"touching spans", pem("", kBody, "") + kAws, {{"private_key", pem("", kBody, "")}, {"api_key", kAws}}},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      const std::vector<Hit> got = hits(c.text);
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].value, kGhp) << c.name;
      EXPECT_TRUE(got[0].category == "password" || got[0].category == "api_token") << c.name;
      continue;
    }
    EXPECT_EQ(hits(c.text), c.want) << c.name;
  }
}

TEST(SensitiveClassifier, OffsetsAreBytesOfTheGivenText) {
  const std::string text = "前缀 " + kAws + " 后缀 password=abcd";
  const std::vector<SensitiveSpan> spans = ClassifySensitiveText(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, static_cast<int64_t>(text.find(kAws)));
  EXPECT_EQ(spans[0].end, spans[0].start + 20);
  EXPECT_EQ(spans[1].start, static_cast<int64_t>(text.find("abcd")));
  EXPECT_EQ(spans[1].end, static_cast<int64_t>(text.size()));
}

TEST(SensitiveClassifier, ScansAtMostOneMebibyte) {
  std::string full(kMaxClassifiedTextBytes - kAws.size(), 'a');
  full[full.size() - 1] = ' ';
  full += kAws;
  ASSERT_EQ(full.size(), kMaxClassifiedTextBytes);
  EXPECT_EQ(hits(full), (std::vector<Hit>{{"api_key", kAws}}));

  std::string over = pem("", kBody, "") + " ";
  over.resize(kMaxClassifiedTextBytes + 1, 'a');
  EXPECT_TRUE(ClassifySensitiveText(over).empty());
}

TEST(SensitiveClassifier, InvalidBytesReadAsReplacementCharacters) {
  std::vector<std::string> shown;
  auto observer = [&](std::string_view bytes) { shown.emplace_back(bytes); };

  const std::string password = std::string("password=ab") + '\xFF' + "cd";
  auto spans = classifySensitiveTextObserved(password, observer);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].category, "password");
  EXPECT_EQ(spans[0].start, 9);
  EXPECT_EQ(spans[0].end, static_cast<int64_t>(password.size()));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "password=ab?cd");

  shown.clear();
  const std::string block = "x " + pem("", std::string("MIIE") + '\xC0' + "vQ", "");
  spans = classifySensitiveTextObserved(block, observer);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].category, "private_key");
  EXPECT_EQ(spans[0].start, 2);
  EXPECT_EQ(spans[0].end, static_cast<int64_t>(block.size()));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].size(), block.size());

  // A truncated sequence at the end is one invalid byte per byte, and valid text
  // makes no working copy at all.
  shown.clear();
  const std::string truncated = std::string("passwd=abcd") + '\xE5' + '\xAF';
  spans = classifySensitiveTextObserved(truncated, observer);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].end, static_cast<int64_t>(truncated.size()));
  EXPECT_EQ(shown.size(), 1u);
  shown.clear();
  (void)classifySensitiveTextObserved("password=hunter22", observer);
  EXPECT_TRUE(shown.empty());
}

// The engine is started only where a row's literal bytes allow a match: on texts made
// of pieces of every row, near misses and separators, in random order and cut at
// random places, that finds exactly what searching from every position finds.
TEST(SensitiveClassifier, StartingAtLiteralsFindsWhatSearchingEverywhereFinds) {
  const std::vector<std::string> pieces = {
      "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----",
      "-----END EC PRIVATE KEY-----", "-----BEGIN ", "-----END ", "MIIEvQIBADAN", "\n", "ghp_", "gho_",
      "github_pat_", "xoxb-", "xoxp-", "gh", "xox", "_", "abcdefghij0123456789", "ABCDEFGHIJ", "sk-", "AKIA",
      "AKIAABCDEFGHIJKLMNOP", "sk-abcdefghijklmnopqrstuv", "password", "PassWord", "passwd", "paſſword",
      "密码", "=", ":", "是", " ", "\t", "\r\n", "\f", "是 ", ",", "，", "；", ";", "hunter22",
      "[受保护内容]", "ABCD", "-", "AB12-CD34-EF56", "0000-", "a", "p", "P", "Z9",
      // Runs longer than one vector step, near misses of the full-width separators and
      // of the word boundaries, and values a few runes long.
      "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH", "-ZZZZ-YYYY-XXXX-WWWW-VVVV-UUUU-TTTT", "x", "_", "\v", "＊",
      "；x", "，，", "密码密码", "é", "ab", "abcdefghijklmnopqrstuvwxyz0123456789+/=abcdefghijklmnop"};
  std::mt19937 rng(20261220);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    if (rng() % 4 == 0) text = text.substr(rng() % text.size());
    if (!strings::ValidUTF8(text)) continue;
    const std::vector<SensitiveSpan> got = ClassifySensitiveText(text);
    const std::vector<SensitiveSpan> want = classifySensitiveTextScanningEverywhere(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].category, want[i].category) << text;
      EXPECT_EQ(got[i].start, want[i].start) << text;
      EXPECT_EQ(got[i].end, want[i].end) << text;
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
