// A tool made of plain values for the registry tests.
#pragma once

#include <string>
#include <utility>

#include "tool/tool.h"

namespace kestrune::tool::testing {

// Answers each Tool method from a value fixed at construction, so a test decides exactly what the
// registry sees. Tools are read-only unless the last argument says otherwise.
struct FakeTool : Tool {
  FakeTool(std::string name, std::string schema = R"({"type":"object"})", std::string description = "fake",
           bool read_only = true)
      : name_(std::move(name)),
        schema_(std::move(schema)),
        description_(std::move(description)),
        read_only_(read_only) {}

  std::string Description() const override { return description_; }
  ExecuteResult Execute(const Context&, std::string_view args) const override {
    // Echoes the name and raw arguments with an empty error: a tool "x" called with "{}" answers
    // "x:{}".
    return {name_ + ":" + std::string(args), {}};
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

  std::string name_, schema_, description_;
  bool read_only_;
};

// Returns a shared tool ready for Registry::Add. It is always read-only; a test that needs a
// writer constructs FakeTool itself.
inline ToolPtr Fake(std::string name, std::string schema = R"({"type":"object"})",
                    std::string description = "fake") {
  return std::make_shared<FakeTool>(std::move(name), std::move(schema), std::move(description));
}

}  // namespace kestrune::tool::testing
