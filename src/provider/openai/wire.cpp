/*
 * Builds JSON text in place, runs a chunk producer on a thread of its own and times out silent
 * streams. AppendKey and AppendString write the parts of an object, while AppendRaw copies text
 * that is already JSON. StartProducer puts channel, cancel function and thread into one state that
 * the returned stream keeps alive. Watchdog shares a timestamp between the caller of Activity and
 * the thread that sleeps until the idle limit.
 */
#include "provider/openai/wire.h"

#include <utility>

#include "base/timeutil.h"
#include "provider/history_repair.h"

namespace kestrune::provider::openai::wire {

namespace {
// Steady time doesn't jump when the wall clock is set, and Run turns the same count back into a
// steady_clock time_point.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
bool IsWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  Error err = MarshalAppend(out, Json(std::string(s)));
  (void)err;  // a string always encodes
}

void AppendKey(std::string& out, std::string_view key, bool& first) {
  // The caller starts first at true and passes the same variable for each key of one object, so
  // keys a and b give "a": and then ,"b":.
  if (!first) out.push_back(',');
  first = false;
  AppendString(out, key);
  out.push_back(':');
}

Error AppendRaw(std::string& out, std::string_view raw) {
  if (!IsValidJSON(raw)) {
    return Error::New("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
  }
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  bool escape = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (IsWS(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    // The character after a backslash is copied untouched, so an escaped quote doesn't end the
    // string.
    if (escape) {
      escape = false;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        escape = true;
        out.push_back(c);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
            static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
          out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // These two bytes and the loop's own step pass the three-byte sequence.
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return {};
}

namespace {
struct ProducerState {
  explicit ProducerState(size_t capacity) : ch(capacity) {}
  ~ProducerState() {
    // With the reader gone, a producer blocked in a send returns only when its context ends, so
    // joining first would hang.
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
  Channel<Chunk> ch;
  CancelFunc cancel;
  std::thread thread;
};
}  // namespace

ChunkStream StartProducer(const Context& ctx, std::function<void(const Context&, Channel<Chunk>&)> producer,
                          size_t capacity) {
  auto state = std::make_shared<ProducerState>(capacity);
  auto [child, cancel] = WithCancel(ctx);
  state->cancel = cancel;
  ProducerState* raw = state.get();
  // The thread holds a raw pointer because a shared one would keep the state alive from within,
  // and dropping the stream would then neither cancel nor join.
  raw->thread = std::thread([raw, child = child, producer = std::move(producer)] {
    producer(child, raw->ch);
    raw->ch.Close();
  });
  return ChunkStream(state, &state->ch);
}

Error SafeJsonError(const Error& err) {
  const std::string& text = err.Text();
  size_t at = text.find("; last read:");
  if (at == std::string::npos) return err;
  return Error::New(text.substr(0, at));
}

bool SendChunk(const Context& ctx, Channel<Chunk>& ch, Chunk chunk) {
  return !ch.Send(ctx, std::move(chunk));
}

Watchdog::Watchdog(std::chrono::nanoseconds idle, std::function<void()> close_body)
    : idle_(idle), close_body_(std::move(close_body)), last_(NowNanos()) {
  thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
  Stop();
}

void Watchdog::Activity() {
  last_.store(NowNanos(), std::memory_order_relaxed);
}

void Watchdog::Stop() {
  {
    // Setting the flag under the mutex keeps the notification from falling between Run's check of
    // stop_ and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    int64_t deadline = last_.load(std::memory_order_relaxed) + idle_.count();
    if (NowNanos() >= deadline) {
      // Set before the body is closed, so a reader that fails because of the close already sees
      // stalled() as true.
      stalled_.store(true);
      lock.unlock();
      close_body_();
      return;
    }
    // Activity doesn't wake this wait; the loop recomputes the deadline instead. With a limit of
    // 30 s and activity at 20 s, the thread wakes at 30 s, finds the deadline at 50 s and sleeps
    // again.
    cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  }
}

Error StallError(std::string_view client, std::chrono::nanoseconds idle) {
  return Errorf("%s: stream stalled — no data for %s, connection likely dropped", client,
                FormatDuration(idle));
}

}  // namespace kestrune::provider::openai::wire
