/*
 * Fetches a package into one buffer that outlives the single attempts. Each attempt asks for what
 * the buffer lacks, lets the answer's status decide whether the held bytes still count, and then
 * appends the body. A failed read leaves the buffer as it is, so the next attempt resumes there.
 * The size limit is applied twice, to the announced total and to the bytes that really arrive.
 */
#include "desktop/update/download.h"

#include <charconv>

#include "base/strings.h"
#include "desktop/update/fetch.h"
#include "i18n/shown.h"

namespace kestrune::desktop::update {
namespace {

// The whole text must be a number: "", "12a" and a value too large for int64 all give -1. A minus
// sign is accepted, so callers test the sign of the result.
int64_t parseInt(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  return v;
}

// The first byte a Content-Range value covers, or -1.
int64_t rangeStart(std::string_view header) {
  auto [rest, found] = strings::CutPrefix(strings::TrimSpace(header), "bytes ");
  if (!found) return -1;
  return parseInt(strings::TrimSpace(strings::Cut(rest, "-").before));
}

// What lives across the attempts of one download.
struct Transfer {
  std::string url;
  int64_t limit = 0;
  std::string buffer;
  // Starts as the expected size and is replaced when an answer states a positive total.
  int64_t total = 0;
};

Error tooLarge(const Transfer& t) {
  return i18n::KeptSaidAs(
      Error::WithDetail(Sprintf("GET %s: the package is larger than its %d bytes", t.url, t.limit),
                        FinalFailure{}),
      i18n::text::kUpdatePackageTooLargeFmt, t.limit);
}

// Reads the answer's new total from its status; a partial answer that does not
// continue where the buffer ends starts the buffer again.
Error takeStatus(const netclient::Response& resp, int64_t held, Transfer& t) {
  int64_t total = 0;
  if (resp.status() == 200) {
    // A 200 answer starts at byte 0 even if a range was asked for; appending it to held bytes
    // would repeat the beginning.
    t.buffer.clear();
    const std::string length = resp.headers().Get("Content-Length");
    total = length.empty() ? 0 : parseInt(length);
  } else if (resp.status() == 206) {
    const std::string range = resp.headers().Get("Content-Range");
    if (rangeStart(range) != held) {
      // With 1000 bytes held and a range starting at 900, appending would corrupt the package.
      // Emptying the buffer makes the next attempt send no Range header.
      t.buffer.clear();
      return i18n::SayError(i18n::text::kUpdatePartialAnswerFmt, t.url, range, held);
    }
    total = TotalFromContentRange(range);
  } else {
    return NewHTTPStatusError(t.url, resp.status());
  }
  // An absent or unreadable length arrives as 0 or -1 and leaves the earlier total standing.
  if (total > 0) t.total = total;
  if (t.total > t.limit) return tooLarge(t);
  return {};
}

Error copyBody(netclient::Response& resp, Transfer& t, const ProgressFunc& progress) {
  // Counts from the bytes already held, so a resumed attempt waits for a full step of new data
  // before it reports.
  int64_t reported = static_cast<int64_t>(t.buffer.size());
  std::string chunk(64 << 10, '\0');
  for (;;) {
    auto read = resp.Read(chunk.data(), chunk.size());
    if (!read) return i18n::KeptTransportError(read.error());
    const size_t n = *read;
    const int64_t received = static_cast<int64_t>(t.buffer.size() + n);
    // Checked before appending, so the buffer stays within the limit even when the server
    // announced no length or a wrong one.
    if (received > t.limit) return tooLarge(t);
    t.buffer.append(chunk.data(), n);
    // A read of 0 bytes is the end of the body and reports once more, however little came since
    // the last report.
    if (progress && (n == 0 || received - reported >= kProgressStep)) {
      progress(received, t.total);
      reported = received;
    }
    if (n == 0) return {};
  }
}

Error downloadInto(const Context& ctx, const netclient::Client& client, Transfer& t,
                   const ProgressFunc& progress) {
  netclient::Request req;
  req.url = t.url;
  const int64_t held = static_cast<int64_t>(t.buffer.size());
  if (held > 0) req.headers.Set("Range", Sprintf("bytes=%d-", held));
  auto resp = client.Do(ctx, req);
  if (!resp) return i18n::KeptTransportError(resp.error());
  TRY(takeStatus(*resp, held, t));
  return copyBody(*resp, t, progress);
}

}  // namespace

Result<std::string> Download(const Context& ctx, const netclient::Client& client,
                             const netclient::Client* fallback, const std::string& url, int64_t size,
                             const ProgressFunc& progress, const updatecontract::RetryDelay& delay) {
  // size is both the limit and the first total. The transfer lives outside the lambda so that its
  // bytes survive a failed attempt.
  Transfer t{url, size, {}, size};
  Error err = RetryTransient(ctx, delay, [&](int attempt) {
    const netclient::Client& c = attempt > 1 && fallback != nullptr ? *fallback : client;
    return downloadInto(ctx, c, t, progress);
  });
  if (err) return Fail(err);
  // The move is written out because a member of a local is not moved implicitly; without it the
  // whole package would be copied.
  return std::move(t.buffer);
}

int64_t TotalFromContentRange(std::string_view header) {
  const ptrdiff_t slash = strings::LastIndexByte(header, '/');
  if (slash < 0) return 0;
  const int64_t total = parseInt(strings::TrimSpace(header.substr(static_cast<size_t>(slash) + 1)));
  return total < 0 ? 0 : total;
}

}  // namespace kestrune::desktop::update
