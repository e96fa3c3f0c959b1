// Protected action scopes as tables: the forms each purpose accepts, the canonical
// payloads against their near misses, the grant summary, item id and binding text
// checks, and the dialog's scope lines.
#include "desktop/knowledge/knowledge_protected_scope.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

// Exercises the scope writer, the canonical check, the field checks and the label functions
// directly, with no vault or window. Most cases start from Summary(), one valid grant, and change
// a field or a stretch of text, so a refusal points at that change.
// encodeProtectedActionScopePayload supplies payloads the check must accept, while GrantScope
// wraps hand-written JSON in the same envelope to try other spellings. The label tests feed the
// writer's scopes back in under a chosen interface language.
const std::string kItem = "protected-0123456789abcdef0123456789abcdef";

// Category and session stay empty, so the writer leaves both keys out of the JSON; a test that
// needs a category grant clears item_id itself.
DesktopProtectedGrantSummary Summary() {
  return {.item_id = kItem, .project_id = "proj-1", .provider = "openai", .model = "gpt-4o",
          .purpose = "send", .max_bytes = 4096, .expires_at = 1767225600000};
}

// Takes raw JSON rather than a summary, so a test controls key order, blanks and escapes byte for
// byte. The encoding is unpadded, as the check wants it, which leaves the JSON as the reason for a
// refusal.
std::string GrantScope(std::string_view op, std::string_view payload_json) {
  return std::string("grant:") + std::string(op) + ":" + Base64RawURLEncode(payload_json) + ":v1";
}

// A scope passes only under its own purpose: grant:revoke-all is good for grant_change and refused
// for settings_change, which has settings:revoke-all instead. In an update the seconds run from 5
// to 3600 inclusive and must be bare digits, so +30, a leading blank and 30abc fail, as does a
// missing or extra field.
TEST(ProtectedScope, EachPurposeTakesItsOwnForms) {
  const std::string grant = "grant:create:" + encodeProtectedActionScopePayload(Summary()) + ":v1";
  // The payload is {"allItems":true}, 17 bytes, which padded base64 would end with one '='. The
  // row that appends '=' is therefore correctly padded and still refused: a scope carries the
  // unpadded form.
  const std::string all = encodeProtectedActionScopePayload(knowledge::vault::ProtectedIndexScope{.all_items = true});
  struct Case {
    std::string purpose, scope;
    bool ok;
    // Empty in an accepted row means the loop compares the result with the scope itself, or for
    // reveal checks ok alone.
    std::string canonical;
  } cases[] = {
      {"settings_read", " settings:read", true, "settings:read"},
      {"settings_read", "", false, ""},
      {"settings_read", "settings:read:v1", false, ""},
      {"settings_change", "settings:index-disable", true, "settings:index-disable"},
      {"settings_change", " settings:revoke-all\t", true, "settings:revoke-all"},
      {"settings_change", "settings:update:strict:true:false:5:never:v1", true, ""},
      {"settings_change", "settings:update:strict:true:false:3600:scoped_grants:v1", true, ""},
      {"settings_change", "settings:update:strict:true:false:4:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false:3601:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false:+30:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false: 30:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false:30abc:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false:30:never", false, ""},
      {"settings_change", "settings:update:strict:true:false:30:never:v1:x", false, ""},
      {"settings_change", "settings:update:strict:True:false:30:never:v1", false, ""},
      {"settings_change", "settings:update:strict:true:false:30:always:v1", false, ""},
      {"settings_change", "settings:update:open:true:false:30:never:v1", false, ""},
      {"settings_change", "settings:index-enable:exact:" + all + ":v1", true, ""},
      {"settings_change", "settings:index-enable:fuzzy:" + all + ":v1", false, ""},
      {"settings_change", "settings:index-enable:exact:" + all + "=:v1", false, ""},
      {"settings_change", "grant:revoke-all", false, ""},
      {"grant_change", "grant:revoke-all", true, "grant:revoke-all"},
      {"grant_change", grant, true, grant},
      {"grant_change", "grant:delete:" + encodeProtectedActionScopePayload(Summary()) + ":v1", false, ""},
      {"grant_change", "grant:create:" + encodeProtectedActionScopePayload(Summary()) + ":v2", false, ""},
      {"grant_change", "grant:create::v1", false, ""},
      {"reveal", "", true, ""},
      {"reveal", "  ", true, ""},
      {"reveal", "settings:read", false, ""},
      {"initialization_retry", "x", false, ""},
  };
  for (const Case& c : cases) {
    CanonicalProtectedScope got = canonicalDesktopProtectedActionScope(c.purpose, c.scope);
    EXPECT_EQ(got.ok, c.ok) << c.purpose << " [" << c.scope << "]";
    if (c.ok && !c.canonical.empty()) {
      EXPECT_EQ(got.text, c.canonical) << c.scope;
    } else if (c.ok && c.purpose != "reveal") {
      EXPECT_EQ(got.text, c.scope) << "the canonical text is the trimmed scope";
    }
  }
}

// The payload must equal the writer's output byte for byte, not merely parse to the same values,
// so a grant has one accepted text for each operation.
TEST(ProtectedScope, GrantPayloadsAreTheWritersTextOnly) {
  // Spelled out by hand so that a change to the writer's key order or number format fails here
  // instead of moving both sides of the comparison together.
  const std::string canonical =
      R"({"itemId":"protected-0123456789abcdef0123456789abcdef","projectId":"proj-1","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000})";
  EXPECT_EQ(encodeProtectedActionScopePayload(Summary()), Base64RawURLEncode(canonical));
  EXPECT_TRUE(canonicalDesktopProtectedActionScope("grant_change", GrantScope("create", canonical)).ok);
  // Inside strings the writer escapes <, > and &, and the check must accept its own writer's
  // escapes; the table below has a bare < refused.
  DesktopProtectedGrantSummary lt = Summary();
  lt.project_id = "a<b>&c";
  const std::string escaped = encodeProtectedActionScopePayload(lt);
  ASSERT_TRUE(Base64RawURLDecode(escaped));
  EXPECT_NE(Base64RawURLDecode(escaped)->find(R"("a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_TRUE(canonicalDesktopProtectedActionScope("grant_change", "grant:revoke:" + escaped + ":v1").ok);

  // Each payload is well-formed JSON that departs from the writer's spelling in one way. The last
  // row shows that an empty field must be left out, not written as an empty string.
  struct Case {
    std::string name, payload;
  } refused[] = {
      {"provider before projectId",
       R"({"itemId":"protected-0123456789abcdef0123456789abcdef","provider":"openai","projectId":"proj-1","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000})"},
      {"extra key",
       R"({"itemId":"protected-0123456789abcdef0123456789abcdef","projectId":"proj-1","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000,"note":"x"})"},
      {"re-cased key",
       R"({"itemId":"protected-0123456789abcdef0123456789abcdef","ProjectId":"proj-1","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000})"},
      {"space after a colon",
       R"({"itemId": "protected-0123456789abcdef0123456789abcdef","projectId":"proj-1","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000})"},
      {"< not escaped",
       R"({"itemId":"protected-0123456789abcdef0123456789abcdef","projectId":"a<b","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000})"},
      {"empty session written",
       R"({"itemId":"protected-0123456789abcdef0123456789abcdef","projectId":"proj-1","provider":"openai","model":"gpt-4o","purpose":"send","maxBytes":4096,"expiresAt":1767225600000,"sessionId":""})"},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(canonicalDesktopProtectedActionScope("grant_change", GrantScope("create", c.payload)).ok) << c.name;
  // The JSON is 172 bytes, 57 groups of three and one byte over, so padding adds two '='. With a
  // length divisible by three both encodings would be the same text and the refusal below could
  // not hold, hence the assertion.
  const std::string padded = Base64URLEncode(canonical);
  ASSERT_NE(padded, Base64RawURLEncode(canonical)) << "the fixture's length must need padding";
  EXPECT_FALSE(canonicalDesktopProtectedActionScope("grant_change", "grant:create:" + padded + ":v1").ok);
  EXPECT_FALSE(canonicalDesktopProtectedActionScope("grant_change", "grant:create:" + Base64StdEncode(canonical) + ":v1").ok);
}

TEST(ProtectedScope, GrantSummariesItemIDsAndBindingTexts) {
  // Hands each edit a fresh copy of the valid summary, so edits do not add up.
  auto with = [](auto edit) {
    DesktopProtectedGrantSummary s = Summary();
    edit(s);
    return validDesktopProtectedGrantSummary(s);
  };
  EXPECT_TRUE(with([](auto&) {}));
  // A grant needs a target: a category may stand in for the empty item id, but with both empty the
  // summary is refused.
  EXPECT_TRUE(with([](auto& s) { s.item_id = "", s.category = "api_key"; }));
  EXPECT_FALSE(with([](auto& s) { s.item_id = "", s.category = ""; }));
  EXPECT_FALSE(with([](auto& s) { s.purpose = "read"; }));
  EXPECT_TRUE(with([](auto& s) { s.purpose = "derive"; }));
  EXPECT_FALSE(with([](auto& s) { s.max_bytes = 0; }));
  EXPECT_TRUE(with([](auto& s) { s.max_bytes = 1048576; }));
  // The upper limit is inclusive, so 1048576 passes and one more fails.
  EXPECT_FALSE(with([](auto& s) { s.max_bytes = 1048577; }));
  // Blanks at the ends of a field are refused, not trimmed, unlike blanks around a whole scope.
  EXPECT_FALSE(with([](auto& s) { s.model = "gpt-4o "; }));
  EXPECT_FALSE(with([](auto& s) { s.expires_at = 0; }));
  EXPECT_FALSE(with([](auto& s) { s.session_id = " s"; }));
  EXPECT_FALSE(with([](auto& s) { s.item_id = "protected-0123"; }));

  // The form is the 10 characters of "protected-" and 32 lowercase hex digits, 42 in all, so 41
  // and 43 characters both fail.
  EXPECT_TRUE(validDesktopProtectedItemID(kItem));
  EXPECT_FALSE(validDesktopProtectedItemID(kItem.substr(0, 41)));
  EXPECT_FALSE(validDesktopProtectedItemID(kItem + "0"));
  EXPECT_FALSE(validDesktopProtectedItemID("protected-0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validDesktopProtectedItemID("Protected-0123456789abcdef0123456789abcdef"));

  EXPECT_TRUE(validProtectedHandleBindingText("项目 a"));
  EXPECT_TRUE(validProtectedHandleBindingText(std::string(256, 'a')));
  // Among these, \x7f is DEL, \xc2\x85 is the UTF-8 form of the control character U+0085, and \xff
  // cannot occur in UTF-8. The NUL case gives its length, 3, because a string built from the bare
  // literal would stop after the a.
  for (std::string bad : {std::string(""), std::string(" a"), std::string("a\n"), std::string("a\tb"),
                          std::string("a\x7f"), std::string("a\xc2\x85"), std::string(257, 'a'),
                          std::string("a\xff"), std::string("a\0b", 3)})
    EXPECT_FALSE(validProtectedHandleBindingText(bad)) << bad;
}

// The scope lines in a Chinese interface keep their Chinese bytes.
TEST(ProtectedScope, TheDialogsScopeLines) {
  // Labels are built in the interface language current at the call, so this object has to live
  // until the last expectation.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  using knowledge::vault::ProtectedIndexScope;
  EXPECT_EQ(protectedActionScopeLabel("settings:read"), "读取本机受保护知识设置");
  EXPECT_EQ(protectedActionScopeLabel("settings:index-disable"), "关闭并清除秘密值索引");
  EXPECT_EQ(protectedActionScopeLabel("grant:revoke-all"), "撤销所有受保护授权并轮换 epoch");
  EXPECT_EQ(protectedActionScopeLabel("settings:update:strict:true:false:30:never:v1"),
            "本地模式 strict；显示验证 开启；复制验证 关闭；剪贴板 30 秒；模型发送 never");
  const std::string all = encodeProtectedActionScopePayload(ProtectedIndexScope{.all_items = true});
  EXPECT_EQ(Base64RawURLDecode(all).value_or(""), R"({"allItems":true})");
  EXPECT_EQ(protectedActionScopeLabel("settings:index-enable:exact:" + all + ":v1"),
            "启用独立加密的本机秘密值索引（exact）；范围：全部受保护条目");
  const std::vector<std::string> ids = {kItem}, cats = {"api_key", "password"}, projects = {"p1"};
  EXPECT_EQ(protectedIndexScopeLabel(true, ids, cats, projects), "范围：全部受保护条目");
  // Parts appear as projects, categories, items, the reverse of the argument order, and an id is
  // cut to its last eight characters. An empty list drops its part, so with all three empty only
  // the heading remains.
  EXPECT_EQ(protectedIndexScopeLabel(false, ids, cats, projects), "范围：项目 p1；类别 api_key、password；条目 …89abcdef");
  EXPECT_EQ(protectedIndexScopeLabel(false, {}, {}, {}), "范围：");
  EXPECT_EQ(protectedActionScopeLabel("grant:create:" + encodeProtectedActionScopePayload(Summary()) + ":v1"),
            "创建授权：openai/gpt-4o；项目 proj-1；用途 send；最多 4096 bytes；条目 …89abcdef");
  DesktopProtectedGrantSummary category = Summary();
  category.item_id = "";
  category.category = "api_key";
  const std::string line =
      protectedActionScopeLabel("grant:revoke:" + encodeProtectedActionScopePayload(category) + ":v1");
  // A category grant has no id to shorten, so its item part ends at the ellipsis.
  EXPECT_TRUE(line.starts_with("撤销授权：")) << line;
  EXPECT_TRUE(line.ends_with("条目 …")) << line;
  // A scope the label does not recognise still gets a general line.
  EXPECT_EQ(protectedActionScopeLabel("settings:other"), "受保护知识设置变更");
}

// In an English interface the same lines are English through and through, with the
// values (modes, names, ids) as they came; in Traditional Chinese, Traditional.
TEST(ProtectedScope, TheDialogsScopeLinesFollowTheInterface) {
  using knowledge::vault::ProtectedIndexScope;
  const std::string all = encodeProtectedActionScopePayload(ProtectedIndexScope{.all_items = true});
  const std::vector<std::string> ids = {kItem}, cats = {"api_key", "password"}, projects = {"p1"};
  {
    i18n::testing::ScopedInterface english(i18n::English());
    EXPECT_EQ(protectedActionScopeLabel("settings:update:strict:true:false:30:never:v1"),
              "Local mode strict; verify before showing on; verify before copying off; clipboard 30 seconds; "
              "sending to models never");
    EXPECT_EQ(protectedActionScopeLabel("settings:index-enable:exact:" + all + ":v1"),
              "Turn on the separately encrypted secret value index of this computer (exact); Scope: every protected item");
    EXPECT_EQ(protectedIndexScopeLabel(false, ids, cats, projects),
              "Scope: projects p1; categories api_key, password; items …89abcdef");
    EXPECT_EQ(protectedActionScopeLabel("grant:create:" + encodeProtectedActionScopePayload(Summary()) + ":v1"),
              "Create a grant: openai/gpt-4o; project proj-1; purpose send; at most 4096 bytes; item …89abcdef");
    const std::string lines[] = {protectedActionScopeLabel("settings:read"), protectedActionScopeLabel("settings:index-disable"),
                                 protectedActionScopeLabel("grant:revoke-all"), protectedActionScopeLabel("settings:other")};
    // The bytes are read as unsigned char because a signed char would make those above 0x7F
    // negative and let them pass. In UTF-8 common Chinese characters start with 0xE4 to 0xE9 and
    // their punctuation with 0xE3 or 0xEF, all caught here, while an ellipsis starts with 0xE2 and
    // is let through.
    for (const std::string& line : lines)
      for (unsigned char c : line) EXPECT_LT(c, 0xE3) << "no Chinese in an English line: " << line;
  }
  {
    i18n::testing::ScopedInterface traditional(i18n::TraditionalChinese());
    EXPECT_EQ(protectedIndexScopeLabel(true, ids, cats, projects), "範圍：全部受保護條目");
    // The wording differs from the Simplified line as well as the characters, for example 剪貼簿
    // against 剪贴板, so converting character by character would not give this text.
    EXPECT_EQ(protectedActionScopeLabel("settings:update:strict:true:false:30:never:v1"),
              "本機模式 strict；顯示驗證 開啟；複製驗證 關閉；剪貼簿 30 秒；模型傳送 never");
  }
}

}  // namespace
}  // namespace kestrune::desktop
