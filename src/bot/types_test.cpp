/*
 * Compares the JSON of the bot records with exact text, so a changed key, key order or omission
 * rule fails here. Records start nearly blank and gain fields between comparisons, which shows the
 * same key both left out and written.
 */
#include "bot/types.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrune::bot {
namespace {

// A failed marshal is recorded without ending the test, and the empty string returned then fails
// the caller's comparison too, instead of an empty result being dereferenced.
std::string Marshalled(const Json& j) {
  auto text = Marshal(j);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(BotRecordsJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  InboundMessage in;
  in.platform = "qq";
  in.chat_type = "dm";
  in.chat_id = "c";
  in.user_id = "u";
  in.text = "hi";
  in.message_id = "m";
  // Set so that the comparison below also proves a present raw is not written.
  in.raw = std::make_shared<int>(1);
  EXPECT_EQ(Marshalled(Json(in)),
            R"({"platform":"qq","chat_type":"dm","chat_id":"c","user_id":"u","user_name":"","text":"hi","message_id":"m"})");
  in.connection_id = "conn";
  in.thread_id = "t";
  in.media_urls = {"a.png"};
  // domain is still blank and stays out, while text, message_id and media_urls have no place in a
  // session source.
  EXPECT_EQ(Marshalled(Json(in.Session())),
            R"({"platform":"qq","connection_id":"conn","chat_type":"dm","chat_id":"c","user_id":"u","thread_id":"t"})");

  OutboundMessage out;
  out.chat_id = "c";
  EXPECT_EQ(Marshalled(Json(out)), R"({"chat_id":"c"})");
  // One button has style and callback set, the other has neither, so both outcomes of the two
  // omission rules appear in one row.
  out.keyboard = InlineKeyboard{{InlineKeyboardRow{{InlineKeyboardButton{"b", "OK", 1, "/approve 1"},
                                                    InlineKeyboardButton{"n", "No", 0, ""}}}}};
  out.card = InteractiveCard{"h", {InteractiveCardElement{"markdown", "x", Json()},
                                   InteractiveCardElement{"action", "", Json{{"actions", Json::array()}}}}};
  EXPECT_EQ(Marshalled(Json(out)),
            R"({"chat_id":"c","keyboard":{"rows":[{"buttons":[{"id":"b","label":"OK","style":1,"callback_id":"/approve 1"},)"
            R"({"id":"n","label":"No"}]}]},"card":{"header":"h","elements":[{"tag":"markdown","content":"x"},)"
            R"({"tag":"action","extra":{"actions":[]}}]}})");
  EXPECT_EQ(Marshalled(Json(SendResult{})), "{}");
}

TEST(BotRecordsJsonTest, HealthAlwaysWritesItsFourTimes) {
  AdapterHealthSnapshot h;
  h.id = "qq";
  h.platform = "qq";
  h.status = "running";
  // The last argument is nanoseconds: 500000000 is half a second, written as ".5" without trailing
  // zeros. The three times left unset below appear as year 1.
  h.started_at = Time::Date(2026, 12, 19, 10, 0, 0, 500000000);
  EXPECT_EQ(Marshalled(Json(h)),
            R"({"id":"qq","platform":"qq","status":"running","started_at":"2026-12-19T10:00:00.5Z",)"
            R"("last_message_at":"0001-01-01T00:00:00Z","last_send_at":"0001-01-01T00:00:00Z",)"
            R"("last_error_at":"0001-01-01T00:00:00Z","messages":0,"sends":0,"send_errors":0,"closed":false})");
}

}  // namespace
}  // namespace kestrune::bot
