// Web pages added to the knowledge, fetched from loopback servers that the test's
// resolver and address rule let through, and refused wherever the real rule holds.
#include "desktop/knowledge/knowledge_sources_web.h"

#include <httplib.h>
#include <netdb.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <condition_variable>

#include "desktop/knowledge/knowledge_sources_testing.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "netclient/serve_test.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using testing::KnowledgeSourcesTest;

std::string Gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class KnowledgeWebTest : public KnowledgeSourcesTest {
 protected:
  KnowledgeWebTest() {
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Tides</title><h1>Harbour</h1><p>High water at six.</p>", "text/html; charset=utf-8");
    });
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\n  # Notes\nlow water at noon\n  ", "text/plain");
    });
    server_.Get("/pdf", [](const httplib::Request&, httplib::Response& res) { res.set_content("%PDF-1.7", "application/pdf"); });
    server_.Get("/csv", [](const httplib::Request&, httplib::Response& res) { res.set_content("a,b", " Text/CSV ; x=1"); });
    server_.Get("/divs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<div>only divisions</div>", "text/html");
    });
    server_.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      std::string html;
      for (int i = 0; i < 5000; ++i) html += "<div>";
      res.set_content(html + "<p>bottom</p>", "text/html");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    server_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(8 << 20, 'a'), "text/plain");
    });
    server_.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string((8 << 20) + 1, 'a'), "text/plain");
    });
    server_.Get("/gzip-exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(std::string(8 << 20, 'b')), "text/plain");
    });
    server_.Get("/gzip-over", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(std::string((8 << 20) + 1, 'b')), "text/plain");
    });
    server_.Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? Url("/plain") : Url("/r/" + std::to_string(left - 1)));
    });
    server_.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.168.1.10/admin");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://site.test/x"); });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(stall_mu_);
      stall_cv_.wait_for(lock, 120s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // Noted before the answer goes out: the logger runs after it, so a check right after
    // a fetch could find the request not noted yet.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(seen_mu_);
      seen_.push_back(req.path + " UA=" + req.get_header_value("User-Agent") + " Accept=" +
                      req.get_header_value("Accept"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = serving_.Start();
    EXPECT_GT(port_, 0);
    seams_.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "site.test") return std::vector<std::string>{"127.0.0.1"};
      if (host == "private.test") return std::vector<std::string>{"10.0.0.5"};
      if (host == "mixed.test") return std::vector<std::string>{"10.0.0.5", "127.0.0.1"};
      return Fail(Error::New("lookup " + host + ": no such host"));
    };
    seams_.public_address = [](std::string_view ip) { return ip == "127.0.0.1" || netclient::IsPublicAddress(ip); };
  }
  ~KnowledgeWebTest() override {
    {
      std::lock_guard lock(stall_mu_);
      released_ = true;
    }
    stall_cv_.notify_all();
    serving_.Stop();
  }
  std::string Url(const std::string& path, const std::string& host = "site.test") {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  Result<KnowledgeWebSnapshot> Fetch(const std::string& url) {
    return FetchKnowledgeWebSnapshot(Context::Background(), seams_, url);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(seen_mu_);
    return seen_;
  }

  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = 0;
  KnowledgeSourceSeams seams_;
  std::mutex seen_mu_;
  std::vector<std::string> seen_;
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

TEST_F(KnowledgeWebTest, AddressesThatCannotBePublicAreRefusedBeforeAnyConnection) {
  KnowledgeSourceSeams real;  // the program's resolver and rule
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://site.test/file", "web knowledge source must use http or https"},
      {"http://user:secret@site.test/", "web knowledge source cannot include credentials"},
      {"http://127.0.0.1:" + std::to_string(port_) + "/page", "private and local web addresses cannot be imported"},
      {"http://192.168.1.10/", "private and local web addresses cannot be imported"},
      {"http://2130706433:" + std::to_string(port_) + "/page", "private and local web addresses cannot be imported"},
      {"http://[::ffff:127.0.0.1]:" + std::to_string(port_) + "/", "private and local web addresses cannot be imported"},
      {"http://[64:ff9b::a00:5]/", "private and local web addresses cannot be imported"},
      {"http://100.64.0.1/", "private and local web addresses cannot be imported"},
      {"  ", "enter a complete web address"},
      {"http://:80/", "enter a complete web address"},
      {"not a url", "enter a complete web address"},
      {"localhost:" + std::to_string(port_), "enter a complete web address"},
      {"file:///etc/passwd", "enter a complete web address"},
      {"javascript://site.test/%0aalert(1)", "web knowledge source must use http or https"},
  };
  for (const Case& c : cases) {
    auto got = FetchKnowledgeWebSnapshot(Context::Background(), real, c.url);
    EXPECT_EQ(got ? "fetched" : got.error().Text(), c.want) << c.url;
  }
  // A name is judged by the addresses it resolves to, at the connection.
  auto local = FetchKnowledgeWebSnapshot(Context::Background(), real, "http://localhost:" + std::to_string(port_) + "/page");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().Text().find("web knowledge source resolves only to a private or local address"),
            std::string::npos)
      << local.error().Text();
  EXPECT_TRUE(Seen().empty());
}

TEST_F(KnowledgeWebTest, OnlyTheResolvedPublicAddressIsDialled) {
  auto priv = Fetch(Url("/page", "private.test"));
  ASSERT_FALSE(priv);
  EXPECT_NE(priv.error().Text().find("web knowledge source resolves only to a private or local address"),
            std::string::npos)
      << priv.error().Text();
  EXPECT_TRUE(Seen().empty());
  auto mixed = Fetch(Url("/page", "mixed.test"));
  ASSERT_TRUE(mixed) << mixed.error().Text();
  EXPECT_EQ(mixed->title, "Tides");
  EXPECT_EQ(Seen(), std::vector<std::string>{
                        "/page UA=Kestrune-Knowledge/1.0 Accept=text/html,text/plain,text/markdown;q=0.9"});
}

TEST_F(KnowledgeWebTest, RedirectsAreJudgedAndCounted) {
  auto four = Fetch(Url("/r/3"));  // three redirects to /r/0, a fourth to /plain
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_EQ(four->final_url, Url("/plain"));
  auto five = Fetch(Url("/r/4"));
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().Text().find("web knowledge source redirected too many times"), std::string::npos)
      << five.error().Text();
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/to-private", "private and local web addresses cannot be imported"},
           {"/to-ftp", "web knowledge source must use http or https"}}) {
    auto got = Fetch(Url(path));
    ASSERT_FALSE(got) << path;
    EXPECT_NE(got.error().Text().find(want), std::string::npos) << got.error().Text();
  }
}

TEST_F(KnowledgeWebTest, WhatTheServerAnswersDecidesTheText) {
  auto html = Fetch(Url("/page"));
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(html->media_type, "text/html");
  EXPECT_EQ(html->title, "Tides");
  EXPECT_EQ(html->text, "# Harbour\n\nHigh water at six.");
  ASSERT_EQ(html->anchors.size(), 1u);
  EXPECT_EQ(html->anchors[0].structure_path, "html/Harbour");

  auto plain = Fetch(Url("/plain"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->title, "site.test");
  EXPECT_EQ(plain->text, "# Notes\nlow water at noon");
  ASSERT_EQ(plain->anchors.size(), 1u);
  EXPECT_EQ(plain->anchors[0].structure_path, "section/Notes");
  EXPECT_EQ(plain->anchors[0].end, 25);

  struct Case {
    std::string path, want;
  } refused[] = {
      {"/pdf", R"(web knowledge source type "application/pdf" is not supported)"},
      {"/csv", R"(web knowledge source type "text/csv" is not supported)"},
      {"/divs", "web knowledge source contains no readable text"},
      {"/missing", "web knowledge source returned HTTP 404"},
      {"/over", "web knowledge source exceeds 8 MB"},
      {"/gzip-over", "web knowledge source exceeds 8 MB"},
  };
  for (const Case& c : refused) {
    auto got = Fetch(Url(c.path));
    EXPECT_EQ(got ? "fetched" : got.error().Text(), c.want) << c.path;
  }
  for (std::string path : {"/exact", "/gzip-exact"}) {
    auto got = Fetch(Url(path));
    ASSERT_TRUE(got) << path << ": " << got.error().Text();
    EXPECT_EQ(got->text.size(), size_t{8} << 20) << path;
  }
}

TEST_F(KnowledgeWebTest, AStalledServerIsLeftAtTheExchangeLimit) {
  seams_.web_exchange_limit = 300ms;
  auto got = Fetch(Url("/stall"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Text().empty());
}

// A page whose name the system's resolver refuses: the refusal the page's bridge says
// (SaidCause, as it answers every failed call) names the cause in the interface's
// language, the resolver's words kept in brackets and as they were in English. The
// name's label is longer than DNS allows, so the C library refuses it before asking
// any name server, and under .invalid it resolves nowhere anyway.
TEST_F(KnowledgeWebTest, APageWhoseNameResolvesNowhereIsSaidAsHostNotFound) {
  Bridge().ReplaceSourceSeamsForTesting(KnowledgeSourceSeams{});  // the program's resolver
  Start();
  const std::string host = "x." + std::string(70, 'a') + ".invalid";
  auto got = app_->Methods()["KnowledgeImportWeb"](Context::Background(),
                                                   Json::array({Json{{"url", "http://" + host + "/page"}}}));
  ASSERT_FALSE(got);
  const std::string resolver_words = "lookup " + host + ": " + gai_strerror(EAI_NONAME);
  EXPECT_TRUE(got.error().Text().ends_with(resolver_words)) << got.error().Text();
  const std::string frame = got.error().Text().substr(0, got.error().Text().size() - resolver_words.size());
  struct Case {
    const i18n::Messages* language;
    std::string said;
  } cases[] = {
      {&i18n::English(), got.error().Text()},
      {&i18n::SimplifiedChinese(), frame + "找不到主机"},
      {&i18n::TraditionalChinese(), frame + "找不到主機"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface said(*c.language);
    EXPECT_EQ(i18n::SaidCause(got.error()), c.said);
  }
  EXPECT_TRUE(ChangesSoFar().empty());
}

TEST_F(KnowledgeWebTest, AnImportedPageIsCapturedForTheTab) {
  Bridge().ReplaceSourceSeamsForTesting(seams_);
  Start();
  auto m = app_->Methods();
  auto got = m["KnowledgeImportWeb"](Context::Background(),
                                     Json::array({Json{{"tabId", "tab_k"}, {"url", Url("/r/0")}, {"tags", {"web"}}}}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE((*got)["sourceId"].get<std::string>().empty());
  const auto r = LastRequest();
  EXPECT_EQ(r.source_type, "web");
  EXPECT_EQ(r.title, "site.test");
  EXPECT_EQ(r.location, Url("/plain"));
  EXPECT_EQ(r.content, "# Notes\nlow water at noon");
  EXPECT_EQ(r.mime, "text/plain");
  EXPECT_EQ(r.tags, std::vector<std::string>{"web"});
  EXPECT_FALSE(r.project_id.empty());
  EXPECT_FALSE(r.managed_asset);
  EXPECT_TRUE(r.processing_status.empty() && r.text_status.empty() && r.operation_id.empty());
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"web_imported " + (*got)["knowledgeId"].get<std::string>()});

  auto refused = m["KnowledgeImportWeb"](Context::Background(), Json::array({Json{{"url", Url("/pdf")}}}));
  EXPECT_EQ(refused ? "imported" : refused.error().Text(), R"(web knowledge source type "application/pdf" is not supported)");
  auto no_tab = m["KnowledgeImportWeb"](Context::Background(), Json::array({Json{{"tabId", "gone"}, {"url", Url("/page")}}}));
  EXPECT_EQ(no_tab ? "imported" : no_tab.error().Text(), "knowledge import tab is unavailable");
  EXPECT_EQ(ChangesSoFar().size(), 1u);
}

// What a person reads of a web page that was not added, as the page's call answers
// it in each interface language: the address's own refusals, the server's answers
// and a tab that is gone; the refusals a check asks for by Is are still found.
TEST_F(KnowledgeWebTest, ARefusedWebPageIsSaidInTheInterfacesLanguage) {
  Bridge().ReplaceSourceSeamsForTesting(seams_);
  Start();
  auto m = app_->Methods();
  struct Case {
    std::string url, tab;
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {"not a url", "", {"enter a complete web address", "请输入完整的网页地址", "請輸入完整的網頁位址"}},
      {"ftp://site.test/file", "",
       {"web knowledge source must use http or https", "网页来源必须使用 http 或 https", "網頁來源必須使用 http 或 https"}},
      {"http://user:secret@site.test/", "",
       {"web knowledge source cannot include credentials", "网页来源的地址不能包含登录凭据", "網頁來源的位址不能包含登入憑證"}},
      {"http://192.168.1.10/", "",
       {"private and local web addresses cannot be imported", "不能导入私有或本地网络地址", "無法匯入私人或本機網路位址"}},
      {Url("/missing"), "", {"web knowledge source returned HTTP 404", "网页来源返回了 HTTP 404", "網頁來源傳回了 HTTP 404"}},
      {Url("/csv"), "",
       {R"(web knowledge source type "text/csv" is not supported)", R"(不支持这种网页来源类型："text/csv")",
        R"(不支援這種網頁來源類型："text/csv")"}},
      {Url("/over"), "", {"web knowledge source exceeds 8 MB", "网页来源超过 8 MB", "網頁來源超過 8 MB"}},
      {Url("/divs"), "",
       {"web knowledge source contains no readable text", "网页来源中没有可读的文字", "網頁來源中沒有可讀的文字"}},
      {Url("/deep"), "",
       {"knowledge HTML is nested too deeply to be read", "这份 HTML 嵌套过深，无法读取", "這份 HTML 巢狀過深，無法讀取"}},
      {Url("/page"), "gone",
       {"knowledge import tab is unavailable", "要导入知识的标签页已不可用", "要匯入知識的分頁已無法使用"}},
  };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(c.want[lang]);
      i18n::testing::ScopedInterface said(*languages[lang]);
      const std::string message =
          Json{{"name", "KnowledgeImportWeb"}, {"args", Json::array({Json{{"tabId", c.tab}, {"url", c.url}}})}}.dump();
      Result<Json> reply = ParseJson(shell::Dispatch(m, Context::Background(), message));
      ASSERT_TRUE(reply);
      EXPECT_EQ((*reply)["error"], c.want[lang]);
      // The refusal in every language beside its words, for a later switch.
      EXPECT_EQ((*reply)["forms"], (Json{{"en", c.want[0]}, {"zh", c.want[1]}, {"zh-TW", c.want[2]}}));
    }
  }
  {
    i18n::testing::ScopedInterface said(i18n::SimplifiedChinese());
    auto gone = m["KnowledgeImportWeb"](Context::Background(), Json::array({Json{{"tabId", "gone"}, {"url", Url("/page")}}}));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(kErrKnowledgeImportTab));
  }
  // Refused at the connection and at a redirect: the client's own frame around them
  // stays as it is, the refusal inside it is said.
  struct Wrapped {
    std::string url;
    std::array<std::string, 3> refusal;
  } wrapped[] = {
      {Url("/page", "private.test"),
       {"web knowledge source resolves only to a private or local address", "网页来源只解析到私有或本地地址",
        "網頁來源只解析到私人或本機位址"}},
      {Url("/r/4"),
       {"web knowledge source redirected too many times", "网页来源重定向的次数过多", "網頁來源重新導向的次數過多"}},
  };
  for (const Wrapped& w : wrapped) {
    std::string english_frame;
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(w.refusal[lang]);
      i18n::testing::ScopedInterface said(*languages[lang]);
      auto got = m["KnowledgeImportWeb"](Context::Background(), Json::array({Json{{"url", w.url}}}));
      ASSERT_FALSE(got);
      const std::string text = i18n::SaidCause(got.error());
      const size_t at = text.find(w.refusal[lang]);
      ASSERT_NE(at, std::string::npos) << text;
      const std::string frame = text.substr(0, at) + "|" + text.substr(at + w.refusal[lang].size());
      if (lang == 0) english_frame = frame;
      EXPECT_EQ(frame, english_frame);
      if (lang != 0) {
        EXPECT_EQ(text.find(w.refusal[0]), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(ChangesSoFar().empty());
}

}  // namespace
}  // namespace kestrune::desktop
