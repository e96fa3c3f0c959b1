// A knowledge base for the material and authorisation tests: the program's assembled
// service over a real store, whose sources back usable knowledge through literal
// compiles, with the search watermark as the test sets it.
#pragma once

#include <memory>

#include "knowledge/assembly/assembly.h"
#include "knowledge/compile/compile_test_world.h"
#include "knowledge/compile/material.h"

namespace kestrune::knowledge::compile::testing {

// The program's hooks (the wiki listing and its usable projection among them), the
// search watermark as the test sets it, and the capture tests' classifier.
inline ServiceHooks MaterialHooks(std::shared_ptr<uint64_t> watermark) {
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = capture::testing::WorldClassifier();
  hooks.search_projection_watermark = [watermark](Service&) -> Result<uint64_t> { return *watermark; };
  capture::FillServiceHooks(hooks);
  return hooks;
}

// Made before the world, whose hooks share it.
struct MaterialWatermark {
  std::shared_ptr<uint64_t> watermark_ = std::make_shared<uint64_t>(0);
};

class MaterialWorld : private MaterialWatermark, public CompileWorld {
 public:
  MaterialWorld() : CompileWorld(MaterialHooks(watermark_)) {
    WorldMust(service().EnsureKnowledgeSchema(ctx()));
  }
  // A capture compiled literally in project, so its source backs usable knowledge.
  capture::CaptureResult Compiled(std::string content, std::string title, std::string project = "",
                                  std::string type = "file") {
    capture::CaptureRequest r = capture::testing::FileRequest(std::move(content), std::move(title));
    r.source_type = std::move(type);
    r.project_id = std::move(project);
    r.compile_literal = true;
    return WorldMust(Capture(std::move(r)));
  }
  Result<AISynthesisMaterial> Material(std::vector<std::string> ids, std::string project = "", int64_t tokens = 0) {
    return PrepareAISynthesisMaterialWithTokens(ctx(), service(), ids, project, tokens);
  }
  void SetWatermark(uint64_t w) { *watermark_ = w; }
};

}  // namespace kestrune::knowledge::compile::testing
