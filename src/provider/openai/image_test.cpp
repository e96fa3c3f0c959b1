/*
 * Runs the client's image path against a test server and checks both ends: the request the server
 * recorded and the chunks the reader got. A reply is pushed first, then Generate sends one request
 * through a new client and flattens each chunk into a short string, so a whole answer compares as
 * a list. The refusal of a blank prompt and the stalled read call Stream directly, since they need
 * the stream or its error itself. Sniffing needs no server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "provider/openai/client.h"
#include "provider/openai/sse_server_test.h"
#include "provider/openai/stream_internal.h"

namespace kestrune::provider::openai {
namespace {

using testing::Reply;
using testing::SSEServer;

// The lengths are given because the second literal begins with NUL bytes, where a plain C string
// would end. The 22 bytes satisfy the sniffer, which looks at the first 8, but are not a complete
// picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "pixels";

Reply ImageJsonReply(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Message ImageMsg(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

// The model name is the only setting here that leads Stream to the images endpoint. The name "img"
// is the prefix expected in the error texts. The result is dereferenced unchecked, so the Config
// must be one NewClient accepts.
std::shared_ptr<Client> ImageClient(const SSEServer& server) {
  Config c;
  c.name = "img";
  c.base_url = server.url() + "/v1";
  c.model = "gpt-image-1";
  c.api_key = "k";
  return *NewClient(c);
}

std::vector<std::string> Generate(const SSEServer& server, const Request& r) {
  // The client is a temporary, released by the test once this statement ends, so reading below
  // also shows that the stream works without the caller holding its client.
  auto stream = ImageClient(server)->Stream(Context::Background(), r);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Text());
  if (!stream) return {};
  std::vector<std::string> out;
  // Bounds the reads, so a producer that hangs shows up as missing chunks instead of blocking the
  // test run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  while (auto c = (*stream)->Recv(ctx)) {
    switch (c->type) {
      case ChunkType::kImage:
        out.push_back(
            Sprintf("image:%s:%d:%s", c->image->media_type, c->image->data.size(), c->image->revised_prompt));
        break;
      case ChunkType::kUsage:
        out.push_back(Sprintf("usage:%d/%d/%d", c->usage->prompt_tokens, c->usage->completion_tokens,
                              c->usage->total_tokens));
        break;
      case ChunkType::kDone:
        out.push_back("done");
        break;
      case ChunkType::kError:
        out.push_back("error:" + c->err.Text());
        break;
      default:
        // Recorded rather than skipped, so a chunk of another kind makes the comparison fail.
        out.push_back("unexpected");
    }
  }
  cancel();
  return out;
}

TEST(OpenAIImage, Answers) {
  std::string png64 = Base64StdEncode(kPNG);
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  } cases[] = {
      {"image with usage",
       R"({"data":[{"b64_json":")" + png64 +
           R"(","revised_prompt":"a grey cat"}],"usage":{"input_tokens":7,"output_tokens":900,"total_tokens":907}})",
       {Sprintf("image:image/png:%d:a grey cat", kPNG.size()), "usage:7/900/907", "done"}},
      {"image without usage",
       R"({"data":[{"b64_json":")" + png64 + R"("}]})",
       {Sprintf("image:image/png:%d:", kPNG.size()), "done"}},
      {"blank image data; a second element is not considered",
       R"({"data":[{"b64_json":"  "},{"b64_json":")" + png64 + R"("}]})",
       {"error:img: image response did not contain image data"}},
      {"no data at all", R"({"data":[]})", {"error:img: image response did not contain image data"}},
      {"bytes that are not an image",
       R"({"data":[{"b64_json":")" + Base64StdEncode("just some text") + R"("}]})",
       {"error:img: image response returned unsupported data"}},
      {"bad base64",
       R"({"data":[{"b64_json":"!!!"}]})",
       {"error:img: decode generated image: illegal base64 data at input byte 0"}},
      {"not JSON", "<html>", {}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the recorded requests apart, so the count below belongs to
    // this answer alone.
    SSEServer server;
    server.Push(ImageJsonReply(c.body));
    Request r;
    r.prompt = "  a cat  ";
    auto got = Generate(server, r);
    // An empty want stands for a decode error whose ending is the JSON parser's own wording; only
    // the prefix is fixed.
    if (c.want.empty()) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_TRUE(got[0].starts_with("error:img: decode image response: ")) << got[0];
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    auto sent = server.received();
    // One request even for the bad answers: a body that cannot be used is not asked for again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/images/generations");
    // The exact text pins the key order, the trimmed prompt and the absence of a trailing newline.
    EXPECT_EQ(sent[0].body, R"({"model":"gpt-image-1","prompt":"a cat","n":1})");
    EXPECT_EQ(sent[0].Header("Accept"), "application/json");
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer k");
  }
}

TEST(OpenAIImage, PromptFromTheLastUserMessage) {
  SSEServer server;
  server.Push(ImageJsonReply(R"({"data":[{"b64_json":")" + Base64StdEncode(kPNG) + R"("}]})"));
  Request r;
  // The newest user text is taken over "old" and trimmed, and its angle brackets are sent as
  // Unicode escapes.
  r.messages = {ImageMsg("user", "old"), ImageMsg("assistant", "x"), ImageMsg("user", "  draw <it>  ")};
  Generate(server, r);
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.received()[0].body, R"({"model":"gpt-image-1","prompt":"draw \u003cit\u003e","n":1})");

  Request blank;
  // The blank newest message decides, so "earlier text" must not be used in its place.
  blank.messages = {ImageMsg("user", "earlier text"), ImageMsg("user", "   ")};
  auto stream = ImageClient(server)->Stream(Context::Background(), blank);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), "img: image generation prompt is empty");
  // Still the one request from the first half: the blank prompt was refused before anything was
  // sent.
  EXPECT_EQ(server.count(), 1u);
}

TEST(OpenAIImage, SixteenMebibytesAtMost) {
  std::string head = R"({"data":[{"b64_json":")" + Base64StdEncode(kPNG) + R"("}],"pad":")";
  size_t limit = 16u << 20;
  // The 2 subtracted is the closing quote and brace, which brings the body to exactly the limit.
  // The filler sits in a field the client does not read, so the image stays valid.
  std::string exact = head + std::string(limit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  {
    SSEServer server;
    server.Push(ImageJsonReply(exact));
    Request r;
    r.prompt = "p";
    auto got = Generate(server, r);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "done");
  }
  {
    SSEServer server;
    // Subtracting 1 instead of 2 adds one filler byte, making the body limit + 1, the smallest
    // size refused.
    server.Push(ImageJsonReply(head + std::string(limit - head.size() - 1, 'x') + "\"}"));
    Request r;
    r.prompt = "p";
    EXPECT_EQ(Generate(server, r), (std::vector<std::string>{"error:img: image response is too large"}));
  }
}

TEST(OpenAIImage, DroppingTheStreamEndsAStalledRead) {
  auto server = std::make_unique<SSEServer>();
  Reply stalled;
  stalled.content_type = "application/json";
  // The body stops in the middle of its JSON and the connection stays open, so Stream succeeds
  // while the producer is left waiting in ReadAll.
  stalled.pieces = {R"({"data":[)"};
  stalled.end = Reply::End::kStall;
  server->Push(stalled);
  Request r;
  r.prompt = "p";
  auto stream = ImageClient(*server)->Stream(Context::Background(), r);
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  std::atomic<bool> dropped{false};
  // The drop runs on its own thread, so if it blocks, the test can still notice and report it.
  std::thread reader([&] {
    stream->reset();
    dropped = true;
  });
  // A drop that waited for the body would wait until the server goes, below.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !dropped && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which terminates the program.
  EXPECT_TRUE(dropped) << "dropping the stream waited for the body";
  server.reset();  // ends the stalled body, so a producer still reading lets go
  reader.join();
}

TEST(OpenAIImage, Sniffing) {
  using namespace std::string_view_literals;
  EXPECT_EQ(detail::SniffImageType("GIF89a..."), "image/gif");
  EXPECT_EQ(detail::SniffImageType("\xFF\xD8\xFF\xE0"sv), "image/jpeg");
  // The sv suffix keeps the NUL bytes of the length field. Without it the text would end after 5
  // bytes, below the 14 the check needs.
  EXPECT_EQ(detail::SniffImageType("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp");
  // The same container with other content shows that the RIFF mark alone is not enough.
  EXPECT_EQ(detail::SniffImageType("RIFF\x10\0\0\0WAVEfmt "sv), "");
  EXPECT_EQ(detail::SniffImageType("BM...."), "");  // bitmaps are not shown
  EXPECT_EQ(detail::SniffImageType(kPNG), "image/png");
}

}  // namespace
}  // namespace kestrune::provider::openai
