#include "provider/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "provider/errors.h"

namespace kestrune::provider {
namespace {

using namespace std::chrono_literals;

const ContextKey<RetryNotify> kRetryNotifyKey{"provider retry notify"};
const ContextKey<RetryPolicy> kRetryPolicyKey{"provider retry policy"};

constexpr size_t kErrorBodyPeek = 4096;

RetryPolicy PolicyFrom(const Context& ctx) {
  RetryPolicy p;
  if (const RetryPolicy* given = ctx.Value(kRetryPolicyKey)) p = *given;
  if (!p.wait) p.wait = [](const Context& c, Duration d) { return c.WaitFor(d); };
  if (!p.jitter) p.jitter = [] { return Duration(std::chrono::milliseconds(RandomIntn(250))); };
  return p;
}

// A failure the next attempt could escape. A refused proxy password, a header that
// cannot be sent, a name that does not resolve or an address where nothing listens
// would fail the same way every time, so they end the loop at once and the person
// learns why instead of waiting through ten pauses.
bool TransientErr(const Error& err) {
  return err && !err.Is(kErrCanceled) && !err.Is(kErrDeadlineExceeded) &&
         err.As<netclient::PermanentFailure>() == nullptr && Unreachable(err) == Unreach::kNo;
}

// How the services word a model they do not offer, lower-cased; each names the model.
bool MentionsMissingModel(std::string_view lower) {
  if (!strings::Contains(lower, "model")) return false;
  for (std::string_view phrase : {"model_not_found", "model not found", "does not exist", "not exist",
                                  "no such model", "unknown model", "invalid model", "not found"}) {
    if (strings::Contains(lower, phrase)) return true;
  }
  return false;
}

struct BodyVerdict {
  int code = 0;
  bool cancelled = false;
};

// Reads at most 4 KiB of an error body and drops the rest, within the time limit:
// a timer closes the body when the limit passes, which ends the read at once.
BodyVerdict ReadErrorBody(const Context& ctx, netclient::Response& resp, Duration limit) {
  enum Reason : int { kNone = 0, kTimedOut = 1, kCancelled = 2 };
  std::atomic<int> reason{kNone};
  std::function<void()> close = resp.Closer();
  std::string peek;
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::jthread timer([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
        int none = kNone;
        reason.compare_exchange_strong(none, kTimedOut);
        close();
      }
    });
    // Piece by piece, so what arrived before a broken connection is still classified.
    char buf[kErrorBodyPeek];
    bool whole = true;
    while (peek.size() < kErrorBodyPeek) {
      auto n = resp.Read(buf, kErrorBodyPeek - peek.size());
      if (!n || *n == 0) {
        whole = n.has_value();
        break;
      }
      peek.append(buf, *n);
    }
    if (whole) (void)resp.Discard();
    if (ctx.Err()) {
      int none = kNone;
      reason.compare_exchange_strong(none, kCancelled);
    }
    timer.request_stop();
  }  // the timer has finished here
  resp.Close();
  BodyVerdict v;
  switch (reason.load()) {
    case kTimedOut:
      v.code = 1;
      break;
    case kCancelled:
      v.cancelled = true;
      break;
    default:
      v.code = ClassifyProviderErrorBody(peek);
  }
  return v;
}

std::string DiagnosticFor(int status, int code) {
  if (code == 1) return std::string(kDiagBodyTimedOut);
  if (code == 5 && (status == 400 || status == 404 || status == 422)) return std::string(kDiagModelNotFound);
  if (status == 400 || status == 422) {
    if (code == 2) return std::string(kDiagContextLength);
    if (code == 3) return std::string(kDiagToolMismatch);
    if (code == 4) return std::string(kDiagRedacted);
  }
  return "";
}

// How the services word a request too long for the model's window, lower-cased: each
// names the window, the prompt or the input together with its limit, so a refused
// parameter (an output budget above the maximum) is not taken for one.
constexpr std::string_view kContextOverflowPhrases[] = {
    "context-length",
    "context length",
    "context_length_exceeded",
    "exceeds the context window",
    "exceed context limit",
    "context window exceeds limit",
    "prompt is too long",
    "input is too long",
    "maximum prompt length",
    "input token count",
    "exceeded model token limit",
    "exceeds the available context size",
    "longer than the maximum model length",
    "range of input length",
};

bool MentionsContextOverflow(std::string_view lower) {
  for (std::string_view phrase : kContextOverflowPhrases) {
    if (strings::Contains(lower, phrase)) return true;
  }
  return false;
}

// Tells the context's RetryNotify and waits; true when ctx ended first.
bool Pause(const Context& ctx, const RetryPolicy& policy, const RetryNotify* notify, int attempt,
           Duration retry_after, const Error& cause) {
  const Duration delay =
      BackoffDelay(attempt, retry_after, retry_after > Duration::zero() ? Duration::zero() : policy.jitter());
  if (notify != nullptr && *notify) (*notify)(RetryInfo{attempt, kMaxRetries, delay, cause});
  return policy.wait(ctx, delay);
}

}  // namespace

Error MissingKeyError(std::string_view provider, std::string_view key_env, std::string_view key_source) {
  return AuthError{std::string(provider), std::string(key_env), std::string(key_source), 0, false}.ToError();
}

bool PauseBeforeRetry(const Context& ctx, int attempt, const Error& cause) {
  return Pause(ctx, PolicyFrom(ctx), ctx.Value(kRetryNotifyKey), attempt, Duration::zero(), cause);
}

Context WithRetryNotify(const Context& ctx, RetryNotify notify) {
  if (!notify) return ctx;
  return WithValue(ctx, kRetryNotifyKey, std::move(notify));
}

Context WithRetryPolicy(const Context& ctx, RetryPolicy policy) {
  return WithValue(ctx, kRetryPolicyKey, std::move(policy));
}

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Duration BackoffDelay(int attempt, Duration retry_after, Duration jitter) {
  constexpr Duration kCap = 15s;
  if (retry_after > Duration::zero()) return std::min(retry_after, kCap);
  Duration d = 500ms;
  for (int i = 1; i < attempt && d < kCap; ++i) d *= 2;
  return std::min(d, kCap) + jitter;
}

Duration ParseRetryAfter(const netclient::Headers& headers) {
  const std::string raw = headers.Get("Retry-After");
  std::string_view v = strings::TrimSpace(raw);
  if (v.empty()) return Duration::zero();
  // Any wait beyond the cap is the cap, so a long number saturates instead of overflowing.
  constexpr int64_t kSaturated = 1'000'000'000;
  int64_t seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Duration::zero();
    seconds = std::min(seconds * 10 + (c - '0'), kSaturated);
  }
  return std::chrono::seconds(seconds);
}

int ClassifyProviderErrorBody(std::string_view body) {
  if (body.empty()) return 0;
  const std::string lower = strings::ToLower(body);
  if (MentionsContextOverflow(lower)) return 2;
  if ((strings::Contains(lower, "tool_calls") || strings::Contains(lower, "tool calls")) &&
      (strings::Contains(lower, "tool response") || strings::Contains(lower, "matching tool"))) {
    return 3;
  }
  if (MentionsMissingModel(lower)) return 5;
  return 4;
}

Result<netclient::Response> SendWithRetry(const Context& ctx, const netclient::Client& client,
                                          const RequestBuilder& build, std::string_view provider,
                                          std::string_view key_env, std::string_view key_source, bool has_key,
                                          bool authed) {
  const RetryPolicy policy = PolicyFrom(ctx);
  const RetryNotify* notify = ctx.Value(kRetryNotifyKey);
  Error last;
  Duration retry_after = Duration::zero();
  int auth_retries = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxRetries) return Fail(last);
    if (attempt >= 1 && Pause(ctx, policy, notify, attempt, retry_after, last))
      return Fail(ctx.Err() ? ctx.Err() : kErrCanceled);
    auto req = build(ctx);
    if (!req) return Fail(Errorf("%s: build request: %w", provider, req.error()));
    auto resp = client.Do(ctx, *req);
    if (!resp) {
      Error err = Error::WithDetail(Errorf("%s: request failed: %w", provider, resp.error()).Text(),
                                    RequestFailure{std::string(provider)}, {resp.error()});
      if (!TransientErr(resp.error())) return Fail(err);
      last = err;
      retry_after = Duration::zero();
      continue;
    }
    const int status = resp->status();
    if (status == 200) return std::move(*resp);

    BodyVerdict verdict = ReadErrorBody(ctx, *resp, policy.error_body_timeout);
    if (verdict.cancelled) return Fail(ctx.Err() ? ctx.Err() : kErrCanceled);
    retry_after = ParseRetryAfter(resp->headers());

    if (status != 401 && status != 403) {
      Error err = APIError{std::string(provider), status, DiagnosticFor(status, verdict.code)}.ToError();
      if (!RetryableStatus(status)) return Fail(err);
      last = err;
      continue;
    }
    Error err =
        AuthError{std::string(provider), std::string(key_env), std::string(key_source), status, has_key}
            .ToError();
    if (!authed || auth_retries >= 2) return Fail(err);
    last = err;
    ++auth_retries;
  }
}

Unreach Unreachable(const Error& err) {
  if (!err || err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded)) return Unreach::kNo;
  const auto* net = err.As<netclient::NetError>();
  if (net == nullptr) return Unreach::kNo;
  if (net->curl_code == CURLE_COULDNT_RESOLVE_HOST || net->curl_code == CURLE_COULDNT_RESOLVE_PROXY)
    return Unreach::kUnresolved;
  if (net->curl_code == CURLE_COULDNT_CONNECT && net->os_errno == ECONNREFUSED) return Unreach::kRefused;
  return Unreach::kNo;
}

bool IsConnReset(const Error& err) {
  if (!err || err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded)) return false;
  return err.Is(netclient::kErrEOF) || err.Is(netclient::kErrUnexpectedEOF) ||
         err.As<netclient::NetError>() != nullptr;
}

FailureClass ClassifyFailure(const Error& err) {
  if (!err) return {"unknown", false, false};
  if (err.Is(kErrCanceled)) return {"cancelled", false, false};
  if (err.Is(kErrDeadlineExceeded)) return {"timeout", true, true};
  if (err.As<AuthError>() != nullptr) return {"auth", false, false};
  if (const APIError* api = err.As<APIError>()) {
    const std::string diag = api->SafeDiagnostic();
    if (diag == kDiagContextLength) return {"context_length", false, false};
    if (diag == kDiagToolMismatch) return {"tool_mismatch", false, false};
    if (api->status == 408) return {"timeout", true, true};
    if (api->status == 429) return {"rate_limit", false, true};
    if (api->status >= 500 && api->status <= 599) return {"server_busy", true, true};
    return {"unknown", false, false};
  }
  // A name that does not resolve or a port where nothing listens stays so until the
  // person changes the address or starts the service: resuming then is worth offering,
  // repeating the turn at once is not.
  if (Unreachable(err) != Unreach::kNo) return {"connection", false, true};
  if (IsConnReset(err)) return {"connection", true, true};
  return {"unknown", false, false};
}

}  // namespace kestrune::provider
