// The balance client against a TLS service on loopback, and the display of its
// answers.
#include "billing/balance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "netclient/http.h"
#include "netclient/testpeers_test.h"

namespace kestrune::billing {
namespace {

// Each test gets its own server, certificate and client from SetUp. A test sets status_ and body_,
// calls Fetch, then reads what the handler recorded from the request.
class BalanceService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TempDir();
    cert_ = testpeers::MakeTestCert(dir_ + "/cert.pem", "IP:127.0.0.1");
    server_ = testpeers::StartTLSServer(*cert_, "127.0.0.1");
    // The handler reads status_ and body_ when a request arrives, so a test can change the answer
    // between fetches without restarting the server.
    server_->server.Get("/balance", [this](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      // An absent header reads as empty text, which is what the check for a fetch without a key
      // relies on.
      auth_ = req.get_header_value("Authorization");
      accept_ = req.get_header_value("Accept");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_->Start();
    auto transport = std::make_shared<netclient::Transport>();
    // The client accepts the server's certificate only through this file; the fetch with a null
    // client lacks it and fails.
    transport->ca_file = cert_->pem_path;
    transport->disable_keep_alives = true;  // the server stops without waiting for idle connections
    client_.emplace(transport, std::chrono::seconds(10));
  }
  void TearDown() override {
    // The server stops first, since its handler uses this fixture's fields.
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  Result<std::optional<Balance>> Fetch(std::string_view key = "sk-secret-1") {
    return FetchWithClient(Context::Background(), &*client_, server_->URL("/balance"), key);
  }

  std::string dir_;
  std::unique_ptr<testpeers::TestCert> cert_;
  std::unique_ptr<testpeers::HttpServer> server_;
  // Optional because the client needs the certificate's path, which exists only once SetUp has
  // run.
  std::optional<netclient::Client> client_;
  std::atomic<int> requests_{0};
  std::string auth_, accept_;
  int status_ = 200;
  std::string body_;
};

TEST_F(BalanceService, AnswersAndTheirDisplay) {
  // A CNY entry wins wherever it stands: USD 3.50 before CNY 110.00 shows "¥110.00". RMB shares
  // the sign but not that preference, and an empty code leaves the bare total.
  struct Case {
    std::string body;
    std::string display;
  } cases[] = {
      {R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"3.50"},)"
       R"({"currency":"CNY","total_balance":"110.00","granted_balance":"10.00","topped_up_balance":"100.00"}]})",
       "¥110.00"},
      {R"({"balance_infos":[{"currency":"USD","total_balance":"3.50"}]})", "$3.50"},
      {R"({"balance_infos":[{"currency":"EUR","total_balance":"7"},{"currency":"cny","total_balance":"1"}]})",
       "¥1"},
      {R"({"balance_infos":[{"currency":"EUR","total_balance":"7"}]})", "EUR 7"},
      {R"({"balance_infos":[{"currency":"","total_balance":"7"}]})", "7"},
      {R"({"balance_infos":[{"currency":"RMB","total_balance":"2"}],"unknown":{"x":1}})", "¥2"},
      {R"({"is_available":true})", ""},
  };
  for (const auto& c : cases) {
    body_ = c.body;
    auto got = Fetch();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Two layers: the Result holds failure, the optional inside it is empty only for a blank url.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Display(), c.display) << c.body;
  }
  EXPECT_EQ(auth_, "Bearer sk-secret-1");
  EXPECT_EQ(accept_, "application/json");

  body_ = cases[0].body;
  auto full = Fetch("");
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ(auth_, "");  // no key, no header
  const Balance& b = **full;
  EXPECT_TRUE(b.Available);
  ASSERT_EQ(b.Infos.size(), 2u);
  // Entries keep the order received, so CNY stays second although Display picks it.
  EXPECT_EQ(b.Infos[1], (Info{"CNY", "110.00", "10.00", "100.00"}));
  EXPECT_EQ(Balance{}.Display(), "");
}

// Error answers carry the status and the body, never the key, even when the service
// echoes it; a body past the cap is cut there.
TEST_F(BalanceService, Failures) {
  // want is a prefix, because the JSON parser's own words follow "balance: decode: ". The 401 body
  // loses its outer blanks and its key; the numeric currency parses as JSON but throws when read
  // as a string, and Decode turns that into an error.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {401, "  {\"error\":\"bad key sk-secret-1\"}\n",
       "balance: status 401: {\"error\":\"bad key [redacted]\"}"},
      {500, "", "balance: status 500: "},
      {200, "<html>not json</html>", "balance: decode: "},
      {200, "[1,2]", "balance: decode: the answer is not a JSON object"},
      {200, R"({"balance_infos":[{"currency":5}]})", "balance: decode: "},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    auto got = Fetch();
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("sk-secret-1"), std::string::npos);
  }

  status_ = 503;
  // Of these 66536 bytes ReadCapped keeps 65536, and the exact comparison below fails if one more
  // or one fewer is kept.
  body_ = std::string(kMaxAnswerBytes + 1000, 'x');
  auto capped = Fetch();
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Text(), "balance: status 503: " + std::string(kMaxAnswerBytes, 'x'));

  status_ = 200;
  // Whole, this is valid JSON with an empty list. The opening takes 18 bytes, so the cap falls
  // among the blanks and the closing "]}" is never read; the parse fails only because of the cut.
  body_ = "{\"balance_infos\":[" + std::string(kMaxAnswerBytes, ' ') + "]}";
  auto cut = Fetch();
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Text().starts_with("balance: decode: ")) << cut.error().Text();
}

// Nothing is sent for a blank address or one that is not https; the key stays out of
// the refusal.
TEST_F(BalanceService, WhatIsNeverSent) {
  const std::string http = "http://127.0.0.1:" + std::to_string(server_->port()) + "/balance";
  struct Case {
    std::string url;
    bool fails;
  } cases[] = {
      {"", false},
      {"  \t", false},
      {http, true},
      {"HTTP://127.0.0.1:1/balance?k=sk-secret-1", true},
      {"ftp://127.0.0.1/balance", true},
      {"127.0.0.1/balance", true},
      {"://bad", true},
  };
  // A blank url is a success holding no balance, so fails is false there although nothing is
  // fetched.
  for (const auto& c : cases) {
    auto got = FetchWithClient(Context::Background(), &*client_, c.url, "sk-secret-1");
    EXPECT_EQ(!got.has_value(), c.fails) << c.url;
    if (got) {
      EXPECT_FALSE(got->has_value()) << c.url;
    } else {
      EXPECT_EQ(got.error().Text().find("sk-secret-1"), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_EQ(requests_.load(), 0);

  // Without a client of the caller's, the system's trust decides: the test
  // certificate is refused, and the failure is the transport's.
  body_ = "{}";
  auto untrusted = FetchWithClient(Context::Background(), nullptr, server_->URL("/balance"), "sk-secret-1");
  ASSERT_FALSE(untrusted.has_value());
  // The typed error survives because Hidden returns an error unchanged when its text lacks the
  // key; a rewritten one would carry only text.
  EXPECT_NE(untrusted.error().As<netclient::NetError>(), nullptr) << untrusted.error().Text();
}

// Case is ignored only for the comparison: "Eur" comes back as written, with a blank to part it
// from the amount, while an empty code gets no blank.
TEST(BalanceSymbol, Currencies) {
  struct Case {
    std::string code, want;
  } cases[] = {{"CNY", "¥"}, {"rmb", "¥"}, {"usd", "$"}, {"Eur", "Eur "}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(symbol(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace kestrune::billing
