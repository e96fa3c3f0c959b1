#include "environment/section.h"

#include "base/arch.h"
#include "base/format.h"
#include "base/strings.h"
#include "environment/paths.h"

namespace kestrune::environment {
namespace {

constexpr size_t kMaxListed = 24;

void writeConfiguredTools(std::string& out, const std::map<std::string, std::string>& tools) {
  out += "\nConfigured tools:\n";
  size_t listed = 0, omitted = 0;
  for (const auto& [name, path] : tools) {
    if (strings::TrimSpace(name).empty()) continue;
    if (listed == kMaxListed) {
      ++omitted;
      continue;
    }
    out += Sprintf("- %s: %s\n", name, detail::redactHome(path));
    ++listed;
  }
  if (omitted > 0) out += Sprintf("- ... %d more configured tools omitted\n", omitted);
}

void writeResults(std::string& out, const std::vector<ProbeResult>& sorted) {
  out += "\nDetected tools:\n";
  size_t listed = 0, omitted = 0;
  for (const auto& r : sorted) {
    if (!r.found) continue;
    if (listed++ < kMaxListed) {
      out += Sprintf("- %s: %s\n", r.binary, r.output.empty() ? "available" : r.output);
    } else {
      ++omitted;
    }
  }
  if (omitted > 0) out += Sprintf("- ... %d more detected tools omitted\n", omitted);
  out += "\nNot found or unavailable:\n";
  listed = omitted = 0;
  for (const auto& r : sorted) {
    if (r.found) continue;
    if (listed++ < kMaxListed) {
      out += Sprintf("- %s: %s\n", r.binary, r.error.empty() ? "not found" : r.error);
    } else {
      ++omitted;
    }
  }
  if (omitted > 0) out += Sprintf("- ... %d more unavailable tools omitted\n", omitted);
}

// The heading, the platform, the shell and the configured tools.
std::string writeHead(std::string_view os_label, std::string_view shell,
                      const std::map<std::string, std::string>& tools) {
  std::string out = "## Environment\n\n";
  out += "- OS: " + (os_label.empty() ? PlatformLabel() : std::string(os_label)) + "\n";
  if (!shell.empty()) out += "- Shell: " + detail::redactHome(shell) + "\n";
  if (!tools.empty()) writeConfiguredTools(out, tools);
  return out;
}

}  // namespace

std::string PlatformLabel() {
#if defined(__linux__)
  return "linux/" + std::string(BuildArch());
#else
  return "unknown/" + std::string(BuildArch());
#endif
}

std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view os_label,
                          std::string_view shell, const std::map<std::string, std::string>& tools) {
  if (results.empty() && tools.empty() && os_label.empty() && shell.empty()) return "";
  std::vector<ProbeResult> sorted = results;
  SortProbeResults(sorted);
  std::string out = writeHead(os_label, shell, tools);
  if (!sorted.empty()) writeResults(out, sorted);
  out +=
      "\nUse detected tools when appropriate. Do not try unavailable tools unless the user installs or "
      "configures them.";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FormatUnprobedSection(std::string_view os_label, std::string_view shell,
                                  const std::map<std::string, std::string>& tools) {
  std::string out = writeHead(os_label, shell, tools);
  out +=
      "\nInstalled tools were not detected because this workspace is not trusted; check whether a tool "
      "exists before relying on it.";
  return out;
}

}  // namespace kestrune::environment
