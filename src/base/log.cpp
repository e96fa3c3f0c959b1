/*
 * Drops records below an atomic level, renders the rest as one line of key=value text and hands
 * each line to the installed sink, or to standard error when there is none. One mutex covers the
 * sink, the clock and the output itself, while the level sits outside it so that a dropped record
 * takes no lock. ScopedCapture works by swapping the sink and the level, then putting both back.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace kestrune::log {
namespace {

struct Output {
  std::mutex mu;
  Sink sink;
  const Clock* clock = nullptr;
};

// Built on first use, so logging from another file's static initializer finds it ready.
Output& TheOutput() {
  static Output out;
  return out;
}

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

void WriteStderr(std::string_view record) {
  while (!record.empty()) {
    // write may take only part of the record; the loop sends what is left.
    ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
}


// slog's text handler rule: quote what is empty, or holds a space, '=', a byte that
// JSON would escape (other than a backslash), an invalid or non-printable rune, or
// Unicode white space. JSON leaves DEL as it is, so DEL alone does not force quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // The step depends on the byte: one for ASCII, the whole rune's size otherwise.
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < strings::kRuneSelf) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    strings::DecodedRune d = strings::DecodeRune(s, i);
    if (d.rune == strings::kRuneError || strings::IsSpace(d.rune) || !strings::IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string TimeText(int64_t unix_millis) {
  Time t = Time::UnixMilli(unix_millis);
  Time::Civil c = t.Fields();
  char buf[40];
  // The division truncates: 123999999 ns prints as .123.
  snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(c.year), c.month,
           c.day, c.hour, c.minute, c.second, c.nanosecond / 1000000);
  return buf;
}

}  // namespace

std::string Value::FloatText(double v) {
  return Sprintf("%v", v);
}

std::string Value::DurationText(std::chrono::nanoseconds d) {
  return FormatDuration(d);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from 2.
  return "INFO";
}

void SetLevel(Level level) {
  // Relaxed order is enough because the level publishes no other data.
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}
bool Enabled(Level level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void SetOutput(Sink sink) {
  auto& out = TheOutput();
  std::lock_guard lock(out.mu);
  // LogAttrs calls the sink under this lock, so once SetOutput returns no thread is still inside
  // the old one.
  out.sink = std::move(sink);
}

void SetClock(const Clock* clock) {
  auto& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.clock = clock;
}

std::string FormatRecord(int64_t unix_millis, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string rec = "time=";
  rec += TimeText(unix_millis);
  rec += " level=";
  rec += LevelName(level);
  rec += " msg=";
  AppendText(rec, msg);
  for (const Attr& a : attrs) {
    rec += ' ';
    AppendText(rec, a.key);
    rec += '=';
    AppendText(rec, a.value.text());
  }
  return rec;
}

void Log(Level level, std::string_view msg, Attrs attrs) {
  LogAttrs(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  auto& out = TheOutput();
  // Held across the write so records keep their order and never interleave.
  std::lock_guard lock(out.mu);
  const Clock& clock = out.clock ? *out.clock : SystemClock();
  // Read under the lock, so times are taken in the order records are written.
  std::string rec = FormatRecord(clock.Now().UnixMilli(), level, msg, attrs);
  rec += '\n';
  if (out.sink) {
    // The lock is still held: a sink must not log an enabled record or call SetOutput or SetClock,
    // as the mutex is not recursive.
    out.sink(rec);
  } else {
    WriteStderr(rec);
  }
}

struct ScopedCapture::State {
  std::mutex mu;
  std::string text;
};

ScopedCapture::ScopedCapture(Level level) : state_(std::make_shared<State>()), previous_level_(GetLevel()) {
  auto& out = TheOutput();
  {
    std::lock_guard lock(out.mu);
    previous_sink_ = std::move(out.sink);
    // Holds the state by shared pointer, not through this, so the sink never depends on the
    // capture object's address.
    out.sink = [state = state_](std::string_view rec) {
      std::lock_guard l(state->mu);
      state->text += rec;
    };
  }
  // Set after the swap, so records let in by a lower level don't reach the previous output.
  SetLevel(level);
}

// Undoes the constructor in reverse. Nested captures must end innermost first, or an outer one's
// sink is put back after it has gone.
ScopedCapture::~ScopedCapture() {
  SetLevel(previous_level_);
  auto& out = TheOutput();
  std::lock_guard lock(out.mu);
  out.sink = std::move(previous_sink_);
}

std::string ScopedCapture::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

}  // namespace kestrune::log
