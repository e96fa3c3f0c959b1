/*
 * Tests the media route from registration to response, running each fixture test twice: once by
 * calling the handler directly and once over a real socket to the loopback server. The fixture
 * hides the difference behind fetch_, so test bodies only register a file, fetch its URL and check
 * the answer. Files are changed on disk and the clock is moved between those steps to make a
 * registration go stale.
 */
#include "desktop/settings/media_route.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/strings.h"
#include "desktop/settings/workspace_files_test_util.h"
#include "platform/shell/loopback.h"

namespace kestrune::desktop {
namespace {

// What both transports reduce a response to. Status 0 means that no complete header block arrived.
struct Answer {
  int status = 0;
  shell::Headers headers;
  std::string body;
  std::string Header(std::string_view name) const { return shell::HeaderValue(headers, name); }
};

// One request over a fresh connection, read as the bytes arrive: no client library
// between the server and what the test sees.
Answer RawHTTP(int port, const std::string& method, const std::string& path, const shell::Headers& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each read to ten seconds, so a silent server ends the loop below instead of hanging the
  // test.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to the loopback server";
    return {};
  }
  // Connection: close matters here: the read loop stops when the server closes the connection, not
  // by counting body bytes.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Tells the server that no body follows, so it need not wait for one.
  if (method == "POST") req += "Content-Length: 0\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::vector<std::string> lines = strings::Split(raw.substr(0, end), "\r\n");
  // Skips the nine characters of the protocol version and lets atoi stop at the next space:
  // "HTTP/1.1 206 Partial Content" gives 206.
  a.status = std::atoi(lines[0].c_str() + strlen("HTTP/1.1 "));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto [k, v, found] = strings::Cut(lines[i], ": ");
    a.headers.emplace_back(std::string(k), std::string(v));
  }
  // The body is everything after the blank line, taken as it came with no transfer decoding.
  a.body = raw.substr(end + 4);
  return a;
}

using Fetch =
    std::function<Answer(const std::string& method, const std::string& path, shell::Headers headers)>;

// The route as the asset server calls it, and behind the loopback transport's HTTP
// server as a browser reaches it.
class MediaRoute : public testing::WorkspaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The fallback's fixed text shows when a request went past the middleware.
    handler_ = shell::Chain({files_.MediaMiddleware()},
                            [](const shell::Request&) { return shell::TextResponse(200, "the page"); });
    if (!GetParam()) {
      fetch_ = [this](const std::string& method, const std::string& path, shell::Headers headers) {
        shell::Response r = handler_({method, path, std::move(headers), ""});
        return Answer{r.status, r.headers, r.body};
      };
      return;
    }
    bridge_ = std::make_unique<shell::LoopbackBridge>(shell::Methods{});
    bridge_->ServeAssets(handler_);
    auto base = bridge_->Start();
    ASSERT_TRUE(base) << base.error().Text();
    // Start returns the base URL, and the port is what follows its fixed host part.
    port_ = std::stoi(base->substr(strlen("http://127.0.0.1:")));
    fetch_ = [this](const std::string& method, const std::string& path, shell::Headers headers) {
      return RawHTTP(port_, method, path, headers);
    };
  }

  // A registered image, as a preview hands it to the page.
  std::string Register(const std::string& name, const std::string& bytes) {
    // The file has to exist first, since reading it for preview is what registers it and yields
    // the URL.
    Write(W(name), bytes);
    FilePreview p = files_.ReadFile(name);
    EXPECT_FALSE(p.url.empty()) << p.err;
    return p.url;
  }

  void ExpectSecured(const Answer& a) {
    EXPECT_EQ(a.Header("Content-Security-Policy"), kMediaContentSecurityPolicy) << a.status;
  }

  // Declared before bridge_, so it is destroyed after the server that was given it.
  shell::Handler handler_;
  std::unique_ptr<shell::LoopbackBridge> bridge_;
  int port_ = 0;
  Fetch fetch_;
};

// Fetches twice because use does not consume a token; only time or eviction ends it.
TEST_P(MediaRoute, ServesRegisteredFilesAgainUntilTheyExpire) {
  std::string png = testing::TinyPNG();
  std::string url = Register("logo.png", png);
  for (int i = 0; i < 2; ++i) {
    Answer a = fetch_("GET", url, {});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, png);
    EXPECT_EQ(a.Header("Content-Type"), "image/png");
    EXPECT_EQ(a.Header("Content-Disposition"), "inline; filename=logo.png");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("Cache-Control"), "private, max-age=600");
    ExpectSecured(a);
  }
  // The method is checked before the token, so even a live URL answers 405.
  Answer post = fetch_("POST", url, {});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  ExpectSecured(post);
  // Moves the clock past the token's lifetime without waiting; the file itself is untouched, so
  // the 404 comes from the store.
  clock_.Advance(std::chrono::seconds(601));
  Answer expired = fetch_("GET", url, {});
  EXPECT_EQ(expired.status, 404);
  ExpectSecured(expired);
  EXPECT_EQ(fetch_("GET", "/index.html", {}).body, "the page");
}

// The body is 9 + 100 = 109 bytes. Range ends are inclusive, so 0-3 returns four of them and
// Content-Range reads "bytes 0-3/109".
TEST_P(MediaRoute, RangesHeadAndConditionalRequests) {
  std::string pdf = "%PDF-1.4\n" + std::string(100, 'x');
  std::string url = Register("doc.pdf", pdf);
  Answer part = fetch_("GET", url, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "%PDF");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-3/" + std::to_string(pdf.size()));
  ExpectSecured(part);
  Answer head = fetch_("HEAD", url, {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Type"), "application/pdf");
  std::string modified = head.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sending back the server's own date matches to the second and gives 304, while the 2001 date
  // below is older than the file and gives the full 200.
  Answer same = fetch_("GET", url, {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  ExpectSecured(same);
  EXPECT_EQ(fetch_("GET", url, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
}

// The character's three UTF-8 bytes and the space are percent-encoded one by one; the digit, dot
// and letters stay.
TEST_P(MediaRoute, NamesOutsideASCIIUseTheExtendedForm) {
  std::string url = Register("图 1.png", testing::TinyPNG());
  EXPECT_EQ(fetch_("GET", url, {}).Header("Content-Disposition"),
            "inline; filename*=utf-8''%E5%9B%BE%201.png");
}

// Each URL breaks a different condition: a link in the file's place, a new size, a new
// modification time, and a link in place of a parent directory.
TEST_P(MediaRoute, AFileReplacedOrChangedAfterRegistrationIsNotFound) {
  Write(O("secret.png"), testing::TinyPNG() + "secret");
  std::string swapped = Register("swap.png", testing::TinyPNG());
  ASSERT_EQ(::unlink(W("swap.png").c_str()), 0);
  Link(O("secret.png"), W("swap.png"));
  std::string grown = Register("grow.png", testing::TinyPNG());
  Write(W("grow.png"), testing::TinyPNG() + "more");
  std::string touched = Register("touch.png", testing::TinyPNG());
  // Sets both times to 1000 seconds after the epoch. Content and size stay the same, so only the
  // time comparison can catch it.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(W("touch.png").c_str(), times), 0);
  // The last path component is again a regular file of the same size, but it is now reached
  // through a linked directory.
  std::string moved = Register("dir/in.png", testing::TinyPNG());
  std::filesystem::rename(W("dir"), W("dir-old"));
  Link(out_, W("dir"));
  Write(O("in.png"), testing::TinyPNG());
  for (const std::string& url : {swapped, grown, touched, moved}) {
    Answer a = fetch_("GET", url, {});
    EXPECT_EQ(a.status, 404) << url;
    ExpectSecured(a);
  }
}

TEST_P(MediaRoute, UnknownEvictedAndMalformedTokensAreNotFound) {
  std::string first = Register("a.png", testing::TinyPNG());
  // Each read registers the same file under another token, and a full limit's worth pushes the
  // first one out while the clock stands still.
  for (size_t i = 0; i < kMediaTokenLimit; ++i) files_.ReadFile("a.png");
  // After the evicted token come two forms of an empty one, with and without a name behind it,
  // then a token that was not issued.
  for (std::string url :
       {first, std::string("/__kestrune_workspace_media/"), std::string("/__kestrune_workspace_media//a.png"),
        std::string("/__kestrune_workspace_media/0123456789abcdef0123456789abcdef/a.png")})
    EXPECT_EQ(fetch_("GET", url, {}).status, 404) << url;
}

// Names the runs by transport, so a failure shows which path broke.
INSTANTIATE_TEST_SUITE_P(Transports, MediaRoute, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loopback" : "AssetServer"; });

// One case for each form of the value; in the third, the quote and the backslash each gain a
// backslash inside the quotes.
TEST(FormatMediaType, TokensQuotedAndExtended) {
  struct Case {
    std::string_view value, want;
  } cases[] = {{"a.png", "inline; filename=a.png"},
               {"my logo.png", "inline; filename=\"my logo.png\""},
               {"a\"b\\.png", "inline; filename=\"a\\\"b\\\\.png\""},
               {"é.png", "inline; filename*=utf-8''%C3%A9.png"}};
  for (const auto& c : cases) EXPECT_EQ(detail::formatMediaType("inline", "filename", c.value), c.want);
}

}  // namespace
}  // namespace kestrune::desktop
