/*
 * Exercises the manifest fetch and the retry loop against a test host that scripts the answers per
 * path and records the requests. fetch() joins a new client, the endpoint of the settings' channel
 * and a zero delay, and fetchError() reduces the outcome to its text so that the wrapping can be
 * compared word for word. Later cases call FetchBytes and RetryTransient directly to count waits
 * and attempts and to cancel at a chosen moment.
 */
#include "desktop/update/fetch.h"

#include <gtest/gtest.h>

#include "desktop/update/download_host_test.h"
#include "desktop/update/updater.h"

namespace kestrune::desktop::update {
namespace {

using namespace std::chrono_literals;

class FetchTest : public testing::DownloadHostTest {
 protected:
  // The list holds a single endpoint, so the failure seen is that endpoint's and no later one can
  // hide it.
  Result<updatecontract::Manifest> fetch(const Settings& s) {
    auto client = NewHTTPClient(home(), false);
    EXPECT_TRUE(client) << client.error().Text();
    return FetchManifestFromEndpoints(Context::Background(), *client, {ManifestEndpoint(s)}, s, noDelay);
  }
  // An empty string means the fetch succeeded, so a comparison with a message also fails when no
  // error came.
  std::string fetchError(const Settings& s) {
    auto m = fetch(s);
    return m ? "" : m.error().Text();
  }

  updatecontract::RetryDelay noDelay = [](int) { return 0ms; };
};

TEST_F(FetchTest, ChannelPicksTheManifest) {
  // Only "canary" has a manifest of its own; an unknown channel such as "nightly" reads the stable
  // one. Hence one request to the canary path and three to the stable path below.
  const std::pair<const char*, const char*> cases[] = {
      {"canary", "v2.0.0-canary.1"}, {"stable", "v1.4.0"}, {"preview", "v1.4.0"}, {"nightly", "v1.4.0"}};
  PublishRelease();
  PublishSigned("/downloads/kestrune/canary/latest.json", manifestFor("v2.0.0-canary.1", package()).dump());
  for (const auto& [channel, version] : cases) {
    auto m = fetch(settings(channel));
    ASSERT_TRUE(m) << channel << ": " << m.error().Text();
    EXPECT_EQ(m->version, version) << channel;
  }
  EXPECT_EQ(seenAt("/downloads/kestrune/canary/latest.json").size(), 1u);
  EXPECT_EQ(seenAt(kManifestPath).size(), 3u);
  EXPECT_EQ(ManifestEndpoint(settings("canary")), URL("/downloads/kestrune/canary/latest.json"));
}

TEST_F(FetchTest, MissingEverywhereIsNotPublished) {
  // Nothing has been served or published, so the host answers 404.
  auto m = fetch(settings());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrManifestNotPublished));
  EXPECT_EQ(m.error().Text(), "update manifest is not published");
  EXPECT_EQ(seenAt(kManifestPath).size(), 3u) << "a 404 is retried like every failure";
}

TEST_F(FetchTest, FailuresAfterTheManifestAreWrapped) {
  const std::string manifest = manifestFor("v1.4.0", package()).dump();
  const std::string endpoint = URL(kManifestPath);
  // The manifest is served without its .minisig. The 404 then belongs to the signature, so the
  // result is a wrapped failure and not kErrManifestNotPublished.
  Serve(kManifestPath, Bytes(manifest));
  EXPECT_EQ(fetchError(settings()), "update: fetch manifest: update: fetch manifest signature: GET " +
                                        endpoint + ".minisig: 404 Not Found");

  // One changed byte after signing: were it decoded, it would fail as JSON.
  PublishSigned(kManifestPath, manifest);
  std::string changed = manifest;
  changed[0] = '[';
  // Replaces only the body; the signature published for the unchanged text stays, so the two no
  // longer match.
  Serve(kManifestPath, Bytes(changed));
  EXPECT_EQ(fetchError(settings()),
            "update: fetch manifest: update: manifest signature verification: update: signature verification "
            "failed");

  // The error names the address check, which runs after verification and decoding, so this
  // manifest got through both.
  Json elsewhere = manifestFor("v1.4.0", package());
  elsewhere["platforms"][updatecontract::CurrentPlatform()]["url"] = "https://elsewhere.example/x";
  PublishManifest(elsewhere);
  EXPECT_EQ(fetchError(settings()), "update: fetch manifest: update: validate manifest URLs: platform " +
                                        updatecontract::CurrentPlatform() +
                                        ": asset URL: URL must use https://" + host() +
                                        " without credentials or a port: \"https://elsewhere.example/x\"");

  // Well-formed JSON with a number where the version should be a string. The message has no step
  // name between the outer prefix and "json:" because verifiedManifest passes a decoding error on
  // as it is.
  PublishSigned(kManifestPath, "{\"version\": 1}");
  EXPECT_TRUE(fetchError(settings()).starts_with("update: fetch manifest: json: cannot unmarshal number"))
      << fetchError(settings());
}

TEST_F(FetchTest, ReadsAreBoundedBeforeVerification) {
  // One byte over the bound. The error must speak of the size and not of the signature, which
  // shows that the bound applies first.
  PublishSigned(kManifestPath, std::string(kMaxManifestBytes + 1, ' '));
  EXPECT_EQ(fetchError(settings()), "update: fetch manifest: GET " + URL(kManifestPath) +
                                        ": answer is larger than " + std::to_string(kMaxManifestBytes) +
                                        " bytes");
  EXPECT_EQ(seenAt(kManifestPath).size(), 1u) << "an oversized answer is not fetched again";

  const std::string manifest = manifestFor("v1.4.0", package()).dump();
  Serve(kManifestPath, Bytes(manifest));
  // The manifest is within its bound here; the signature has a much smaller one, 4 << 10 = 4096
  // bytes, and is exceeded by one.
  Serve(std::string(kManifestPath) + ".minisig", Bytes(std::string(kMaxSignatureBytes + 1, 'x')));
  EXPECT_TRUE(fetchError(settings()).ends_with("answer is larger than 4096 bytes")) << fetchError(settings());
}

TEST_F(FetchTest, RetriesWithTheDelayAndStopsAfterThree) {
  std::vector<int> waits;
  auto delay = [&](int attempt) {
    waits.push_back(attempt);
    return 0ms;
  };
  auto client = NewHTTPClient(home(), false);
  ASSERT_TRUE(client);
  // Two failures and a success use up all three attempts, and the delay is asked for after the
  // first and the second only.
  Serve("/flaky", InTurn({Status(500), Status(503), Bytes("third time")}));
  auto got = FetchBytes(Context::Background(), *client, URL("/flaky"), 100, delay);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "third time");
  EXPECT_EQ(waits, (std::vector<int>{1, 2}));

  // The delay function keeps appending to the same vector, so the first run's entries must go
  // before the second is counted.
  waits.clear();
  Serve("/down", Status(500));
  got = FetchBytes(Context::Background(), *client, URL("/down"), 100, delay);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "GET " + URL("/down") + ": 500 Internal Server Error");
  EXPECT_EQ(got.error().As<HTTPStatusError>()->status, 500);
  EXPECT_EQ(waits, (std::vector<int>{1, 2})) << "no wait after the third attempt";
  EXPECT_EQ(seenAt("/down").size(), 3u);
}

TEST_F(FetchTest, CancellationDuringAWaitEndsAtOnce) {
  auto client = NewHTTPClient(home(), false);
  ASSERT_TRUE(client);
  Serve("/down", Status(500));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context ends while the retry waits an hour.
  auto got = FetchBytes(ctx, *client, URL("/down"), 100, [&, cancel = cancel](int) {
    // The delay function cancels before it returns the hour, so the context is already done when
    // the wait begins. The error is then the context's and not the 500 of the attempt.
    cancel();
    return std::chrono::milliseconds(std::chrono::hours(1));
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().Text();
  EXPECT_EQ(seenAt("/down").size(), 1u);
}

TEST_F(FetchTest, ADoneContextEndsWithTheAttemptsFailure) {
  Serve("/down", Status(500));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // Cancelling inside the attempt, not in a wait, reaches the check right after the failure, which
  // returns the attempt's own error and skips the delay.
  Error err = RetryTransient(ctx, noDelay, [&, cancel = cancel](int) {
    ++calls;
    cancel();
    return Error::New("attempt failed");
  });
  EXPECT_EQ(err.Text(), "attempt failed");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrune::desktop::update
