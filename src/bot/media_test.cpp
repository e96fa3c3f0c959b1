// Inbound media against real loopback servers: what is stored where, what is refused,
// and which addresses a chat's link can never make the gateway reach.
#include "bot/media.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "base/env.h"
#include "bot/fake_session_test_util.h"
#include "bot/refusal.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/reserved_port_test.h"
#include "fileutil/test_util.h"
#include "netclient/serve_test.h"

namespace kestrune::bot {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;

// A PNG signature and header chunk: enough for the type to be sniffed.
std::string PNGBytes() {
  // No zero byte occurs in this literal, so building the string from a plain pointer keeps all 8
  // bytes.
  std::string p = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the literal holds zero bytes: built from the pointer
  // alone, the string would stop at the first of them and stay empty. 4 + 4 + 13 bytes make 21.
  p += std::string("\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00", 21);
  // 8 + 21 + 32 gives 61 bytes in all; the cases below compare with PNGBytes().size(), so the
  // padding can change freely.
  return p + std::string(32, '\0');
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A media server on a loopback address of its own, counting the requests it gets.
class MediaServer {
 public:
  // The server stops before the state its handlers read goes.
  ~MediaServer() { serving_.Stop(); }
  // Handlers are registered before Start, so a request can't arrive ahead of its route. port_ and
  // host_ are filled last, which makes URL() meaningful only once the constructor is done.
  explicit MediaServer(const std::string& host = "127.0.0.1") : serving_(server_) {
    server_.Get("/status/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The body length comes from the path, so a case can sit exactly on the limit: 25 << 20 is
    // 26214400, and /size/26214401 is one byte over it.
    server_.Get("/size/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
    });
    // The body is assigned directly because set_content would also set a Content-Type, and this
    // route needs a response without one.
    server_.Get("/img/bare.png", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.body = PNGBytes();  // no Content-Type at all
    });
    server_.Get("/img/octet", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(PNGBytes(), "application/octet-stream");
    });
    // The last path element, "download", has no extension and the type is made up, so neither the
    // link nor the header names a kind of file.
    server_.Get("/files/download/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.4 not really", "application/x-unknown-thing");
    });
    server_.Get("/notes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("some notes", "text/plain; charset=utf-8");
    });
    // Sends the client wherever the "to" parameter says, which lets one route serve as the first
    // hop towards different forbidden targets.
    server_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    server_.Get("/img/drawing.svg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "image/svg+xml");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // The pattern takes whatever follows /evil/, so a link with encoded slashes and dots still
    // gets an answer and the test turns on how the file is named.
    server_.Get("/evil/(.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("#!/bin/sh\necho owned\n", "text/x-sh");
    });
    // Runs before routing, so requests that match no route are counted too; returning Unhandled
    // lets the normal handlers go on. A count of 0 therefore means that no request was received at
    // all.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++hits_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = serving_.Start(host);
    host_ = host;
  }
  std::string URL(const std::string& path) const { return Sprintf("http://%s:%d%s", host_, port_, path); }
  int hits() const { return hits_.load(); }

 private:
  // Declared before serving_, which is constructed from it and so needs it to exist first.
  httplib::Server server_;
  testpeers::ServeThread serving_;
  // Atomic because the server's threads increment it while the test's thread reads it. It is
  // declared after serving_ and so destroyed earlier, hence the explicit Stop in the destructor.
  std::atomic<int> hits_ = 0;
  std::string host_;
  int port_ = -1;
};

// Builds a downloader with the given address rule. private.test gets a fixed private address, so a
// name that resolves locally can be tested without real DNS; other names go to the system. The
// proxy is off so that the environment of the machine running the tests can't reroute a download.
std::shared_ptr<const MediaDownloader> Downloader(netclient::AddressRule allowed,
                                                  const fileref::MimeTable* types = nullptr) {
  MediaDownloadOptions options;
  options.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "private.test") return std::vector<std::string>{"192.168.1.10"};
    return netclient::SystemResolve(host);
  };
  options.allowed = std::move(allowed);
  options.types = types;
  options.proxy.mode = "off";
  auto made = MediaDownloader::New(options);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which doesn't compile in a
  // function that returns one. After a failure the caller gets null.
  EXPECT_TRUE(made) << made.error().Text();
  return made ? *made : nullptr;
}

// Admits loopback, where the test servers listen; with the default rule their links would be
// refused before the behaviour under test is reached.
bool AnyAddress(std::string_view) { return true; }

// Percent-encodes everything but letters and digits, so a whole URL fits into one query parameter:
// "a:/" becomes "a%3A%2F". The unsigned char keeps isalnum defined for bytes above 127 and the hex
// at two digits.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : Sprintf("%%%02X", static_cast<int>(c));
  return out;
}

TEST(InboundMediaTest, WhatIsStoredAndWhatIsRefused) {
  MediaServer server;
  TempDir root;
  auto dl = Downloader(AnyAddress);
  // A case with an error text must fail and its ext and size are ignored; one without must be
  // stored with exactly size bytes. "/size/26214400" is stored as ".bin" although it is served as
  // text/plain: the link has a last element without an extension, and the type does not supply
  // one.
  struct Case {
    std::string name, url;
    std::string error;     // part of the error, when it fails
    std::string ext;       // of the stored file, when it is stored
    size_t size = 0;
  } cases[] = {
      {"ftp", "ftp://127.0.0.1/x.png", "unsupported media URL scheme \"ftp\"", "", 0},
      {"blank", " \t", "empty media URL", "", 0},
      {"not found", server.URL("/status/404"), "download media: HTTP 404", "", 0},
      {"empty body", server.URL("/empty"), "media must be between 1 byte and 25 MB", "", 0},
      {"one byte too many", server.URL("/size/26214401"), "media must be between 1 byte and 25 MB", "", 0},
      {"exactly the limit", server.URL("/size/26214400"), "", ".bin", 26214400},
      {"png without a type", server.URL("/img/bare.png"), "", ".png", PNGBytes().size()},
      {"png as octet-stream", server.URL("/img/octet"), "", ".png", PNGBytes().size()},
      {"nameless download", server.URL("/files/download/"), "", ".bin", 19},
      {"named text", server.URL("/notes.txt"), "", ".txt", 10},
      {"an image kind that is not stored", server.URL("/img/drawing.svg"), "image", "", 0},
      {"endless redirects", server.URL("/loop"), "stopped after 10 redirects", "", 0},
      {"a name that climbs out", server.URL("/evil/..%2F..%2F..%2Fhome%2Frun.sh"), "", ".sh", 21},
  };
  // The cases share one root, so the stored files pile up and can be counted after the loop.
  for (const auto& c : cases) {
    auto got = dl->SaveOne(Context(), root.path(), c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Contains(got.error().Text(), c.error)) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(got->starts_with(".kestrune/attachments/")) << *got;
    EXPECT_TRUE(got->ends_with(c.ext)) << c.name << ": " << *got;
    // Reading the file back through the returned path shows that the path is relative to root and
    // that the body arrived whole, for example 21 bytes for the script.
    EXPECT_EQ(ReadFileOrDie(root.Join(*got)).size(), c.size) << c.name;
  }
  // Only the stored ones left files behind, all in the attachment directory.
  EXPECT_EQ(fileutil::testing::ListNames(root.Join(".kestrune/attachments")).size(), 6u);
  // Nothing else may appear directly under the root, such as a "home" directory taken from the
  // name that climbs out.
  EXPECT_EQ(fileutil::testing::ListNames(root.path()), std::vector<std::string>{".kestrune"});
}

// A link that cannot be saved is known by its kind, not its words: the host's refusal,
// a host out of reach, or neither. Its text stays English for the log and is said in
// each interface language where a person reads it.
TEST(InboundMediaTest, AFailedDownloadIsKnownByItsKindAndSaidInEveryLanguage) {
  MediaServer server;
  TempDir root;
  testpeers::ReservedPort out_of_reach;
  auto dl = Downloader(AnyAddress);
  struct Case {
    std::string name, url;
    const char* kind;
    std::array<std::string, 3> said;  // English, Simplified and Traditional Chinese; empty: any
  } cases[] = {
      {"refused", server.URL("/status/404"), "refused",
       {"download media: HTTP 404", "下载附件失败：HTTP 404", "下載附件失敗：HTTP 404"}},
      {"out of reach", "http://127.0.0.1:" + std::to_string(out_of_reach.port()) + "/a.png", "unreachable", {}},
      {"blank", " ", "", {"empty media URL", "附件链接为空", "附件連結為空"}},
      {"empty body", server.URL("/empty"), "",
       {"media must be between 1 byte and 25 MB", "附件大小须在 1 字节到 25 MB 之间", "附件大小須在 1 位元組到 25 MB 之間"}},
  };
  // In the same order as the texts in said, since one index walks both.
  const i18n::Messages* reads[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so the error outlives the interface it was made under; the
    // placeholder is overwritten by the download.
    Result<std::string> got = Fail(Error::New("not tried"));
    {
      // The download runs under a Traditional Chinese interface on purpose: the English text
      // expected below then proves that an error's own words don't depend on the language in force
      // when it was made.
      i18n::testing::ScopedInterface made(i18n::TraditionalChinese());
      got = dl->SaveOne(Context(), root.path(), c.url);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(FailureKind(got.error()), c.kind) << got.error().Text();
    // No wording is fixed for the host out of reach; for that case the kind alone is checked.
    if (c.said[0].empty()) continue;
    EXPECT_EQ(got.error().Text(), c.said[0]) << "the log's words";
    // The same error object is said again in each language, so the translation has to come from
    // what the error carries and not from its English text being made anew.
    for (size_t lang = 0; lang < std::size(reads); ++lang) {
      i18n::testing::ScopedInterface read(*reads[lang]);
      EXPECT_EQ(i18n::SayAgain(got.error()), c.said[lang]);
    }
  }
}

TEST(InboundMediaTest, EachLinkOnItsOwnAndThePromptKeepsTheStoredOnes) {
  MediaServer server;
  TempDir root;
  auto dl = Downloader(AnyAddress);
  // Failures are placed between successes to show that they don't stop the later links. Both lists
  // are packed, so an index is not the link's position: errors[1] belongs to the third link and
  // paths[1] to the fourth.
  SavedMedia saved = dl->Save(Context(), root.path(),
                              {server.URL("/notes.txt"), "ftp://x/y", server.URL("/status/404"),
                               server.URL("/img/bare.png")});
  ASSERT_EQ(saved.paths.size(), 2u);
  ASSERT_EQ(saved.errors.size(), 2u);
  EXPECT_TRUE(saved.paths[0].ends_with(".txt"));
  EXPECT_TRUE(saved.paths[1].ends_with(".png"));
  EXPECT_TRUE(Contains(saved.errors[0].Text(), "unsupported media URL scheme"));
  EXPECT_TRUE(Contains(saved.errors[1].Text(), "HTTP 404"));
  EXPECT_EQ(AppendMediaRefs("look", saved.paths),
            "look\n\nAttachments:\n@" + saved.paths[0] + "\n@" + saved.paths[1]);
}

TEST(InboundMediaTest, References) {
  EXPECT_EQ(AppendMediaRefs("look", {}), "look");
  // Blank text is dropped instead of leaving empty lines ahead of the block.
  EXPECT_EQ(AppendMediaRefs(" \n", {"a/b.png"}), "Attachments:\n@a/b.png");
  EXPECT_EQ(AppendMediaRefs("look", {"a.png", "b.txt"}), "look\n\nAttachments:\n@a.png\n@b.txt");
}

TEST(InboundMediaTest, FileNames) {
  // The table is built here so the results don't depend on the system's. ".jpg" is written first
  // for image/jpeg, yet the cases expect ".jpeg": the order in which the table lists extensions is
  // not the order given here.
  const fileref::MimeTable types({{"application/pdf", {".pdf"}}, {"image/jpeg", {".jpg", ".jpeg"}}});
  // The query and fragment don't count towards the name, and neither do a type's parameters and
  // letter case. An element that is blank or "." once decoded counts as none, giving "media".
  // Decoding comes before the last element is taken, so "..%2F..%2Fetc%2Fpasswd" yields "passwd"
  // and not a path.
  struct Case {
    std::string url, type, want;
  } cases[] = {
      {"http://h/a/report.pdf?x=1#top", "application/pdf", "report.pdf"},
      {"http://h/files/download/", "application/pdf", "download"},
      {"http://h/", "application/pdf", "media.pdf"},
      {"http://h", "image/jpeg; q=1", "media.jpeg"},
      {"http://h//", "IMAGE/JPEG", "media.jpeg"},
      {"http://h/%20", "application/pdf", "media.pdf"},
      {"http://h/.", "application/pdf", "media.pdf"},
      {"http://h/", "application/x-none", "media.bin"},
      {"http://h/", "no type", "media.bin"},
      {"http://h/", "", "media.bin"},
      {"http://h/my%20file.txt", "text/plain", "my file.txt"},
      {"http://h/a/..%2F..%2Fetc%2Fpasswd", "text/plain", "passwd"},
  };
  for (const auto& c : cases) {
    auto url = netclient::ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(MediaFilename(*url, c.type, types), c.want) << c.url << " " << c.type;
  }
}

TEST(InboundMediaTest, LinksNeverReachLocalAddresses) {
  MediaServer secret;  // on 127.0.0.1: what a link must not reach
  TempDir root;
  // The real rule, unlike in the tests above, since the refusal itself is what is tested.
  auto dl = Downloader(netclient::IsPublicAddress);
  const std::string refused = "media URL resolves only to a private or local address";
  for (const std::string& url :
       {secret.URL("/notes.txt"), Sprintf("http://[::1]:%d/x", 1), std::string("http://10.0.0.5/x.png"),
        std::string("http://private.test/x.png"), std::string("http://2130706433/x"),
        std::string("http://0x7f.1/x"), std::string("http://[::ffff:127.0.0.1]/x"), std::string("http://0/x")}) {
    auto got = dl->SaveOne(Context(), root.path(), url);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(Contains(got.error().Text(), refused)) << url << ": " << got.error().Text();
  }
  // The error text alone could also come after a request was sent; the count shows that none
  // arrived.
  EXPECT_EQ(secret.hits(), 0);

  // A server the test admits may still not redirect a download anywhere local.
  MediaServer relay("127.0.0.3");
  auto relayed = Downloader([](std::string_view ip) { return ip == "127.0.0.3" || netclient::IsPublicAddress(ip); });
  // The ftp target uses the relay's own admitted address, so its scheme is the only ground for
  // refusing it.
  struct Case {
    std::string to, error;
  } cases[] = {
      {secret.URL("/notes.txt"), refused},
      {"file:///etc/passwd", "unsupported media URL scheme \"file\""},
      {"ftp://127.0.0.3/x", "unsupported media URL scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    // Escaped because the target is a URL inside a URL: its own reserved characters must not be
    // read as part of the outer query.
    auto got = relayed->SaveOne(Context(), root.path(), relay.URL("/redirect?to=" + QueryEscape(c.to)));
    ASSERT_FALSE(got) << c.to;
    EXPECT_TRUE(Contains(got.error().Text(), c.error)) << c.to << ": " << got.error().Text();
  }
  EXPECT_EQ(secret.hits(), 0);
  // Holds whether the directory was never made or was made and left empty; only a stored file
  // would fail it.
  EXPECT_FALSE(fileutil::testing::Exists(root.Join(".kestrune/attachments")) &&
               !fileutil::testing::ListNames(root.Join(".kestrune/attachments")).empty());
}

TEST(InboundMediaTest, ThroughTheEnvironmentsProxy) {
  // A forward proxy on loopback that answers every request itself.
  httplib::Server proxy;
  // Guards seen, which the proxy's threads append to and the test reads while the proxy is still
  // running.
  std::mutex mu;
  std::vector<std::string> seen;
  // The pattern matches anything because a client talking to a forward proxy sends the absolute
  // URL as its request target, not just a path.
  proxy.Get("(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.path + " host=" + req.get_header_value("Host"));
    res.set_content(PNGBytes(), "image/png");
  });
  testpeers::ServeThread serving(proxy);
  const int port = serving.Start();
  ASSERT_GT(port, 0);
  // Set before the downloader is made. The other variables are cleared so that a proxy or an
  // exception list on the machine running the tests can't change the outcome.
  ScopedEnv env({{"HTTP_PROXY", Sprintf("http://127.0.0.1:%d", port)}, {"http_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  MediaDownloadOptions options;  // the real rule and the environment's proxy
  // Fails for any name but localhost, so the first download can only succeed if media.example is
  // left to the proxy and not looked up here.
  options.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    // The one name that skips the proxy: loopback is always reached directly.
    if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "::1"};
    return Fail(Error::New("no lookup expected of " + host));
  };
  auto dl = MediaDownloader::New(options);
  ASSERT_TRUE(dl) << dl.error().Text();
  TempDir root;

  auto got = (*dl)->SaveOne(Context(), root.path(), "http://media.example/pic.png");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->ends_with(".png"));
  // Local targets must be refused even though a proxy is configured, because the proxy might reach
  // them on the link's behalf.
  for (const std::string& url : {std::string("http://10.0.0.5/pic.png"), std::string("http://127.0.0.1/pic.png"),
                                 std::string("http://[fe80::1]/pic.png"), std::string("http://localhost/pic.png"),
                                 std::string("http://2130706433/pic.png")}) {
    auto refused = (*dl)->SaveOne(Context(), root.path(), url);
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(Contains(refused.error().Text(), "media URL resolves only to a private or local address"))
        << url << ": " << refused.error().Text();
  }
  std::lock_guard lock(mu);
  // Exactly one entry: the public link went through the proxy, and none of the refused links was
  // handed to it.
  EXPECT_EQ(seen, std::vector<std::string>{"http://media.example/pic.png host=media.example"});
}

// Through the gateway: a chat link to the owner's machine is refused, the chat is told,
// and the turn runs with the text alone.
TEST(InboundMediaTest, GatewayTurnWithALocalLink) {
  MediaServer secret;
  TempDir home;
  // Points the gateway's directories into the temporary home before the fixture is built, so the
  // test neither reads nor changes the user's own files.
  ScopedEnv env({{"KESTRUNE_HOME", home.Join("config")}, {"KESTRUNE_STATE_HOME", home.Join("state")},
                 {"KESTRUNE_CACHE_HOME", home.Join("cache")}});
  GatewayConfig cfg = testing::OpenConfig();
  cfg.workspace_root = home.Join("ws");
  testing::GatewayFixture f(cfg);
  InboundMessage m = testing::DM("look at this");
  m.media_urls = {secret.URL("/notes.txt")};
  f.Handle(m);
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(s);
  // The turn runs on its own, so the prompt has to be waited for before it is read.
  ASSERT_TRUE(f.WaitUntil([&] { return !s->Prompts().empty(); }));
  // Exact equality: with no file saved, AppendMediaRefs leaves the text as it was, with no empty
  // "Attachments:" block.
  EXPECT_EQ(s->Prompts()[0], "look at this");
  // The chat is told that 1 attachment could not be saved.
  EXPECT_TRUE(f.adapter->AwaitSentText("有 1 个附件保存失败"));
  EXPECT_EQ(secret.hits(), 0);
}

}  // namespace
}  // namespace kestrune::bot
