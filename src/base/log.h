// Structured records for background problems, written to standard error in the text
// form of Go's log/slog:
//   time=2026-12-15T05:30:00.123Z level=WARN msg="mcp server exited" server=foo err="exit status 1"
// Times are UTC with milliseconds. Values are quoted (as Go's strconv.Quote does)
// only when they need it: empty, or holding a space, '=', '"', a control character
// below U+0020, white space, invalid UTF-8 or a non-ASCII rune that is not printable.
// Each record is one write, so records from several threads never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace kestrune {
class Clock;
}

namespace kestrune::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// An attribute value, held as the text it prints as. Strings and errors may be
// quoted on output; numbers, booleans and durations never need it.
class Value {
 public:
  Value(std::string_view s) : text_(s) {}
  Value(const std::string& s) : text_(s) {}
  Value(const char* s) : text_(s ? s : "") {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) : text_(std::to_string(v)) {}
  template <std::floating_point T>
  Value(T v) : text_(FloatText(static_cast<double>(v))) {}
  // The error's text; "<nil>" for success, as slog prints a nil error.
  Value(const Error& err) : text_(err ? err.Text() : "<nil>") {}
  // Go's duration text ("1.5s", "150ms").
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : text_(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  const std::string& text() const { return text_; }

 private:
  static std::string FloatText(double v);
  static std::string DurationText(std::chrono::nanoseconds d);
  std::string text_;
};

// A key-value pair of a record; the key is viewed, so it must outlive the call.
struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Records below the level are dropped; INFO at start.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Where records go: each call gets one whole record ending in '\n'. Null puts back
// standard error.
using Sink = std::function<void(std::string_view record)>;
void SetOutput(Sink sink);

// Where record times come from; null puts back the system clock. The clock must
// outlive its use here.
void SetClock(const Clock* clock);

void Log(Level level, std::string_view msg, Attrs attrs = {});
// Log with attributes gathered at run time.
void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Debug(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, Attrs attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// One record's text without its trailing newline, as Log would write it at the
// given time (milliseconds since 1970).
std::string FormatRecord(int64_t unix_millis, Level level, std::string_view msg, std::span<const Attr> attrs);

// For tests: collects every record written while it lives (at level and above) and
// restores the previous output and level afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kDebug);
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  ~ScopedCapture();

  // Everything captured so far.
  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_sink_;
  Level previous_level_;
};

}  // namespace kestrune::log
