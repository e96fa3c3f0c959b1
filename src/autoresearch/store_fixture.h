// A store in a fresh temporary workspace with a clock the test moves, and the two
// criteria the controller gives every research goal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autoresearch/store.h"
#include "base/timeutil.h"
#include "fileutil/test_util.h"

namespace kestrune::autoresearch::testing {

inline std::vector<SuccessCriterion> DefaultCriteria() {
  return {{"objective_evidence", "The goal outcome is supported by direct evidence.", true, std::nullopt},
          {"verification", "The result has relevant verification evidence.", true, std::nullopt}};
}

inline Finding MakeFinding(std::string id, bool accepted, Time at = Time::Unix(1767225600)) {
  Finding f;
  f.id = std::move(id);
  f.kind = "manual";
  f.summary = "looked at it";
  f.source = "manual";
  f.accepted = accepted;
  f.created_at = at;
  return f;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(dir_.path(), clock_) {}

  Task Create(std::string_view goal = "Find the leak", std::vector<SuccessCriterion> criteria = DefaultCriteria()) {
    CreateOptions opts;
    opts.allowed_operations.write = true;
    opts.success_criteria = std::move(criteria);
    auto task = store_.CreateTask(goal, opts);
    EXPECT_TRUE(task.has_value()) << task.error().Text();
    return task.value_or(Task{});
  }
  // A file of a task, by its path below the task directory.
  std::string TaskFile(const Task& task, const std::string& rel) const { return task.root + "/" + rel; }
  std::string StoreRoot() const { return store_.root(); }

  fileutil::testing::TempDir dir_;
  FakeClock clock_;
  Store store_;
};

}  // namespace kestrune::autoresearch::testing
