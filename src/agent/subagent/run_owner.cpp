#include "agent/subagent/run_owner.h"

#include <unistd.h>

#include "base/json_table.h"
#include "base/strings.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::agent {

using json::Field;
using enum json::Omit;

namespace {

std::string bootID() {
  auto text = pathaudit::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? std::string(strings::TrimSpace(*text)) : std::string();
}

}  // namespace

constexpr auto kRunOwnerFields =
    json::Fields(Field{"bootId", &RunOwner::boot_id}, Field{"pid", &RunOwner::pid},
                 Field{"processStart", &RunOwner::process_start});
void to_json(Json& j, const RunOwner& v) {
  json::Encode(j, v, kRunOwnerFields);
}
Error FromJson(const Json& j, RunOwner* out) {
  // Records written before owners were kept hold null: an empty owner.
  if (j.is_null()) return {};
  return json::Decode(j, out, kRunOwnerFields, "owner");
}

namespace detail {

// The command name (field 2) is in parentheses and may hold spaces and parentheses
// itself, so the fields are counted from the last ")".
Result<int64_t> processStartTicks(int64_t pid) {
  auto stat = pathaudit::ReadFile(Sprintf("/proc/%d/stat", pid));
  if (!stat) return Fail(stat.error());
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Fail(Errorf("malformed /proc/%d/stat", pid));
  std::vector<std::string> fields = strings::Fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is field 3 (state); the start time is field 22.
  constexpr size_t kStartIndex = 22 - 3;
  if (fields.size() <= kStartIndex) return Fail(Errorf("malformed /proc/%d/stat", pid));
  try {
    return std::stoll(fields[kStartIndex]);
  } catch (const std::exception&) {
    return Fail(Errorf("malformed /proc/%d/stat", pid));
  }
}

}  // namespace detail

const RunOwner& CurrentRunOwner() {
  static const RunOwner owner = [] {
    RunOwner o;
    o.boot_id = bootID();
    o.pid = static_cast<int64_t>(getpid());
    o.process_start = detail::processStartTicks(o.pid).value_or(0);
    return o;
  }();
  return owner;
}

bool RunOwnerAlive(const RunOwner& owner) {
  if (owner.empty()) return false;
  const RunOwner& self = CurrentRunOwner();
  if (owner.boot_id != self.boot_id) return false;
  if (owner == self) return true;
  auto start = detail::processStartTicks(owner.pid);
  return start && *start == owner.process_start;
}

}  // namespace kestrune::agent
