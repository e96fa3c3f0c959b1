// Arbitrary bytes read as a model's AI wiki change set against one fixed manifest:
// nothing may crash, a refusal has a message, and an accepted change set encodes to
// text that parses to the same change set and encodes to the same bytes again (so
// what is authorised and hashed is exactly what is applied).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "knowledge/compile/change_set.h"

namespace {

using kestrune::knowledge::CompilationSourceInput;
using kestrune::knowledge::compile::CompilationInputManifest;

void ChangeSetRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const CompilationInputManifest& FuzzManifest() {
  static const CompilationInputManifest manifest = [] {
    CompilationInputManifest m;
    m.source_ids = {"src-a", "src-b"};
    CompilationSourceInput a;
    a.source_id = "src-a";
    a.evidence_ids = std::vector<std::string>{"ev-1", "ev-2"};
    CompilationSourceInput b;
    b.source_id = "src-b";
    b.evidence_ids = std::vector<std::string>{"ev-3"};
    CompilationSourceInput outside;
    outside.source_id = "src-x";
    outside.evidence_ids = std::vector<std::string>{"ev-9"};
    m.inputs = std::vector<CompilationSourceInput>{a, b, outside};
    return m;
  }();
  return manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace compile = kestrune::knowledge::compile;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto parsed = compile::ParseAIWikiChangeSet(raw, FuzzManifest());
  if (!parsed) {
    ChangeSetRequire(!parsed.error().Text().empty(), "a refusal has a message");
    return 0;
  }
  auto encoded = compile::EncodeAIWikiChangeSet(*parsed);
  ChangeSetRequire(encoded.has_value(), "an accepted change set encodes");
  auto again = compile::ParseAIWikiChangeSet(*encoded, FuzzManifest());
  ChangeSetRequire(again.has_value(), "the encoded change set parses");
  ChangeSetRequire(*again == *parsed, "the encoded change set parses to itself");
  ChangeSetRequire(compile::EncodeAIWikiChangeSet(*again).value() == *encoded, "the encoding is stable");
  return 0;
}
