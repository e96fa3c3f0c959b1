/*
 * Runs Download against a test host whose answers each case scripts, and checks the returned
 * bytes, the progress reports and the Range header of each request. A case calls Serve first, then
 * download(), which gathers the result and the progress in one Got, and then compares ranges()
 * with the requests the host recorded. The last test checks TotalFromContentRange by itself,
 * without the host.
 */
#include "desktop/update/download.h"

#include <gtest/gtest.h>

#include "desktop/update/download_host_test.h"
#include "desktop/update/updater.h"

namespace kestrune::desktop::update {
namespace {

using namespace std::chrono_literals;

// 1048576 bytes, the number that the expected Range headers and the size message below spell out.
constexpr size_t kMiB = 1 << 20;

class DownloadTest : public testing::DownloadHostTest {
 protected:
  struct Got {
    Result<std::string> bytes;
    std::vector<std::pair<int64_t, int64_t>> progress;
  };

  // The size is what the caller expects, which a case may set apart from what the host serves in
  // order to reach the limit. Retry delays are zero, so cases that need a second or third attempt
  // add no waiting.
  Got download(int64_t size) {
    auto client = NewHTTPClient(home(), false);
    auto ipv4 = NewHTTPClient(home(), true);
    EXPECT_TRUE(client && ipv4);
    Got got{"", {}};
    got.bytes = Download(
        Context::Background(), *client, &*ipv4, URL(kPackagePath), size,
        [&](int64_t received, int64_t total) { got.progress.emplace_back(received, total); },
        [](int) { return 0ms; });
    return got;
  }
  Got download() { return download(static_cast<int64_t>(package().size())); }

  // One entry per request to the package path, in the order they came; a request without a Range
  // header shows as an empty string. The vector's size is therefore also the number of attempts.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& s : seenAt(kPackagePath)) out.push_back(s.range);
    return out;
  }

  std::string size() const { return std::to_string(package().size()); }
  // The index of the last byte, since Content-Range counts from zero and includes its end: a
  // package of 10 bytes ends at 9. The size test uses the same number as a limit one byte too
  // small.
  std::string rest() const { return std::to_string(package().size() - 1); }
};

TEST_F(DownloadTest, ReportsProgressApartAndAtTheEnd) {
  Serve(kPackagePath, Bytes(package()));
  Got got = download();
  ASSERT_TRUE(got.bytes) << got.bytes.error().Text();
  EXPECT_EQ(*got.bytes, package());
  ASSERT_FALSE(got.progress.empty());
  EXPECT_EQ(got.progress.back(),
            std::pair(static_cast<int64_t>(package().size()), static_cast<int64_t>(package().size())));
  // The closing report is left out because it may follow its predecessor sooner than
  // kProgressStep. With four reports only the gaps 0-1 and 1-2 are checked.
  for (size_t i = 1; i + 1 < got.progress.size(); ++i) {
    EXPECT_GE(got.progress[i].first - got.progress[i - 1].first, kProgressStep);
  }
  EXPECT_EQ(ranges(), (std::vector<std::string>{""}));
}

TEST_F(DownloadTest, ACutDownloadResumesWhereItStopped) {
  // The first answer breaks off after 1 MiB, so the second request must begin at offset 1048576,
  // the first byte not yet held. Comparing the whole package shows that nothing is lost or doubled
  // at the seam.
  Serve(kPackagePath, InTurn({CutAfter(package(), kMiB), Bytes(package())}));
  Got got = download();
  ASSERT_TRUE(got.bytes) << got.bytes.error().Text();
  EXPECT_EQ(*got.bytes, package());
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1048576-"}));
}

TEST_F(DownloadTest, AFullAnswerToARangeStartsAgain) {
  Serve(kPackagePath,
        InTurn({CutAfter(package(), kMiB), [&](const httplib::Request&, httplib::Response& res) {
                  // The handler never looks at the requested range and sets the whole package as
                  // its content. Only the final bytes are compared here, not the requests.
                  res.set_content(package(), "application/octet-stream");
                }}));
  Got got = download();
  ASSERT_TRUE(got.bytes) << got.bytes.error().Text();
  EXPECT_EQ(*got.bytes, package());
}

TEST_F(DownloadTest, AnUnknownTotalKeepsTheExpectedOne) {
  // The bytes from offset 1048576 on, which is what a resume after the 1 MiB cut asks for.
  const std::string tail = package().substr(kMiB);
  Serve(kPackagePath,
        InTurn({CutAfter(package(), kMiB), [&](const httplib::Request&, httplib::Response& res) {
                  res.status = 206;
                  // A "*" after the slash means that the total is unknown. TotalFromContentRange
                  // gives 0 for it, and that 0 must not replace the size the caller passed in.
                  res.set_header("Content-Range", "bytes 1048576-" + rest() + "/*");
                  res.set_content(tail, "application/octet-stream");
                }}));
  Got got = download();
  ASSERT_TRUE(got.bytes) << got.bytes.error().Text();
  EXPECT_EQ(*got.bytes, package());
  for (const auto& [received, total] : got.progress) EXPECT_EQ(total, static_cast<int64_t>(package().size()));
}

TEST_F(DownloadTest, APartialAnswerAtTheWrongOffsetRestartsFromEmpty) {
  Serve(kPackagePath, InTurn({CutAfter(package(), kMiB),
                              [&](const httplib::Request&, httplib::Response& res) {
                                res.status = 206;
                                // The request asked for offset 1048576 but this header names
                                // offset 0, so the content cannot be joined to the 1 MiB already
                                // held. That is why a third answer is scripted.
                                res.set_header("Content-Range", "bytes 0-" + rest() + "/" + size());
                                res.set_content(package(), "application/octet-stream");
                              },
                              Bytes(package())}));
  Got got = download();
  ASSERT_TRUE(got.bytes) << got.bytes.error().Text();
  EXPECT_EQ(*got.bytes, package());
  // The empty third entry shows that the held bytes were dropped; had they been kept, it would
  // name an offset again.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1048576-", ""}));
}

TEST_F(DownloadTest, NothingLargerThanTheManifestSaysIsRead) {
  // An answer whose length is larger at once, and one without a length that grows past it.
  Serve(kPackagePath, Bytes(package()));
  Got got = download(static_cast<int64_t>(package().size()) - 1);
  ASSERT_FALSE(got.bytes);
  EXPECT_EQ(got.bytes.error().Text(),
            "GET " + URL(kPackagePath) + ": the package is larger than its " + rest() + " bytes");
  EXPECT_EQ(ranges().size(), 1u) << "no second attempt";

  Serve(kPackagePath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // No length is announced, so the limit of 1 MiB can only be noticed while chunks arrive.
      // Each call sends at most 64 KiB from the offset reached, and done() ends the body once the
      // package is used up. The package must be longer than 1 MiB for this case to mean anything.
      if (offset >= package().size()) {
        sink.done();
        return true;
      }
      sink.write(package().data() + offset, std::min<size_t>(64 << 10, package().size() - offset));
      return true;
    });
  });
  got = download(kMiB);
  ASSERT_FALSE(got.bytes);
  EXPECT_TRUE(got.bytes.error().Text().ends_with("the package is larger than its 1048576 bytes"));
}

TEST_F(DownloadTest, OtherStatusesFailEachAttempt) {
  Serve(kPackagePath, Status(403));
  Got got = download();
  ASSERT_FALSE(got.bytes);
  EXPECT_EQ(got.bytes.error().Text(), "GET " + URL(kPackagePath) + ": 403 Forbidden");
  // A 403 counts as a failure worth repeating, unlike an oversized package, which ends after one
  // request.
  EXPECT_EQ(ranges().size(), 3u);
}

TEST(ContentRange, TotalAfterTheLastSlash) {
  // Zero stands for no usable total: a missing slash, a "*" or a letter after it all give 0.
  // Spaces around the number are ignored, so "/ 77 " gives 77.
  const std::pair<const char*, int64_t> cases[] = {{"bytes 100-199/1234", 1234},
                                                   {"bytes 100-199/*", 0},
                                                   {"bytes 100-199/ 77 ", 77},
                                                   {"bytes 100-199", 0},
                                                   {"bytes */500", 500},
                                                   {"bytes 1-2/x", 0},
                                                   {"", 0}};
  for (const auto& [header, want] : cases) EXPECT_EQ(TotalFromContentRange(header), want) << header;
}

}  // namespace
}  // namespace kestrune::desktop::update
