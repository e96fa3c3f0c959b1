#include "bot/session_key.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace kestrune::bot {
namespace {

std::string KeyOf(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

TEST(BuildSessionKeyTest, KeyTextByChatTypeAndSource) {
  struct Case {
    const char* name;
    SessionSource src;
    const char* key_text;
  };
  const Case cases[] = {
      {"dm", {"qq", "c1", "", "dm", "chat", "u", "t"}, "c1:dm:chat"},
      {"direct", {"qq", "c1", "", "direct", "chat", "u", ""}, "c1:direct:chat"},
      {"group per sender", {"qq", "c1", "", "group", "chat", "u", ""}, "c1:group:chat:u"},
      {"guild per sender", {"qq", "c1", "", "guild", "chat", "u", ""}, "c1:guild:chat:u"},
      {"thread with id", {"qq", "c1", "", "thread", "chat", "u", "th"}, "c1:thread:th"},
      {"thread without id", {"qq", "c1", "", "thread", "chat", "u", ""}, "c1:thread:chat"},
      {"other type", {"qq", "c1", "", "channel", "chat", "u", ""}, "c1:channel:chat:u"},
      {"empty type", {"qq", "c1", "", "", "chat", "u", ""}, "c1::chat:u"},
      {"connection id wins, untrimmed", {"feishu", " c1", "lark", "dm", "chat", "u", ""}, " c1:dm:chat"},
      {"platform and domain", {"feishu", "", "lark", "dm", "chat", "u", ""}, "feishu:lark:dm:chat"},
      {"platform alone", {"feishu", "", "", "dm", "chat", "u", ""}, "feishu:dm:chat"},
  };
  for (const auto& c : cases) {
    const std::string key = BuildSessionKey(c.src);
    EXPECT_EQ(key, KeyOf(c.key_text)) << c.name;
    EXPECT_EQ(key.size(), 16u) << c.name;
  }
  EXPECT_EQ(SessionSourceID("feishu", "", "lark"), "feishu:lark");
}

TEST(BuildSessionKeyTest, GoldenKeyIsStable) {
  EXPECT_EQ(BuildSessionKey("qq", "conn-1", "", "dm", "chat-9", "u1", ""), "c60560eb7dc6fe52");
}

TEST(BuildSessionKeyTest, MembersOfAGroupAreApartWhileAThreadIsShared) {
  EXPECT_NE(BuildSessionKey("qq", "", "", "group", "g", "a", ""), BuildSessionKey("qq", "", "", "group", "g", "b", ""));
  EXPECT_NE(BuildSessionKey("qq", "", "", "group", "g", "a", ""), BuildSessionKey("qq", "", "", "dm", "g", "a", ""));
  EXPECT_EQ(BuildSessionKey("qq", "", "", "thread", "g", "a", "t"),
            BuildSessionKey("qq", "", "", "thread", "g", "b", "t"));
}

TEST(IsSlashBypassTest, FirstWordExactlyACommand) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"/stop", true},  {"/stop more words", true}, {"/help", true}, {"/queue collect", true},
      {"", false},      {" /stop", false},          {"/STOP", false}, {"/stopnow", false},
      {"/stop\tx", false}, {"hello /stop", false},  {"/unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSlashBypass(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace kestrune::bot
