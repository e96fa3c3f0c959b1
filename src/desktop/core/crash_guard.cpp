#include "desktop/core/crash_guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/crash_report.h"
#include "desktop/core/scrub.h"
#include "fileutil/atomic_write.h"

namespace kestrune::desktop {

namespace {

// The guards active on this thread, innermost last.
thread_local std::vector<std::string> guard_labels;
thread_local bool recorded = false;
std::terminate_handler previous_terminate = nullptr;
std::once_flag terminate_once;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? out.get() : name;
}

// The stack of the calling thread, one frame a line, symbols demangled.
std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    std::string line = symbols.get()[i];
    auto open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
      line = line.substr(0, open + 1) + Demangle(line.substr(open + 1, plus - open - 1).c_str()) +
             line.substr(plus);
    out += line + "\n";
  }
  return out;
}

// The type name and text of the exception being handled.
std::pair<std::string, std::string> CurrentFailure() {
  std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? Demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::exception& e) {
    return {name, e.what()};
  } catch (...) {
    return {name, "unknown exception"};
  }
}

void RecordCurrent(std::string_view label, const std::string& stack) {
  if (recorded || !std::current_exception()) return;
  recorded = true;
  auto [type, text] = CurrentFailure();
  WritePendingCrash(label, type, text, stack);
}

// An exception that no handler takes ends the process here, before the stack is
// unwound, so the stack still shows where the failure happened.
[[noreturn]] void OnTerminate() {
  if (!guard_labels.empty()) RecordCurrent(guard_labels.back(), CurrentStack());
  if (previous_terminate) previous_terminate();
  std::abort();
}

class Scope {
 public:
  explicit Scope(std::string_view label) {
    std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(OnTerminate); });
    guard_labels.emplace_back(label);
  }
  ~Scope() { guard_labels.pop_back(); }
};

}  // namespace

std::string PendingCrashPath() {
  auto roots = config::ResolveUserRoots();
  if (!roots || roots->state_home.empty()) return "";
  return filepath::Join(roots->state_home, "crash-pending.json");
}

void WritePendingCrash(std::string_view label, std::string_view error_type, std::string_view error_message,
                       std::string_view stack) {
  CrashReport r = BaseCrashReport("crash");
  r.schema_version = 2;
  r.source = kBackendSource;
  r.label = SanitizeCrashField(label, 64);
  r.error_type = SanitizeCrashField(error_type, 128);
  r.error_message = SanitizeCrashText(error_message, 4096);
  r.stack = SanitizeCrashText(stack, 8192);
  r.top_frame = TopFrameFromStack(r.stack);
  std::string message =
      "[" + std::string(kBackendSource) + " panic] " + std::string(label) + ": " + std::string(error_message);
  r.message = SanitizeCrashText(message + "\n\n" + std::string(stack), 16384);
  auto text = Marshal(Json(r));
  std::string path = PendingCrashPath();
  if (!text || path.empty()) return;
  (void)fileutil::AtomicWriteFile(path, *text, 0644);
}

void RecoverToPending(std::string_view label, const std::function<void()>& fn) {
  Scope scope(label);
  try {
    fn();
  } catch (...) {
    // A handler further out would take the failure; the guard records it and ends
    // the process itself, with the stack as far as it is left.
    RecordCurrent(label, CurrentStack());
    std::terminate();
  }
}

GuardedTasks::~GuardedTasks() {
  Wait();
}

void GuardedTasks::Go(std::string label, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([label = std::move(label), fn = std::move(fn)] {
    Scope scope(label);
    fn();
  });
}

void GuardedTasks::Wait() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace kestrune::desktop
