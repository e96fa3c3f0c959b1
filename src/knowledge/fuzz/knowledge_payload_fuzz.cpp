// Arbitrary bytes read as the payload of every object type: nothing may crash, a
// failure is an error with a message, and a payload that is read must write bytes
// that read back to the same bytes (so a stored object always loads again). A
// payload that the payload rules accept is accepted again once written anew.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "knowledge/records_test_util.h"
#include "knowledge/validation.h"

namespace {

void KnowledgePayloadRequire(bool ok, std::string_view type, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%.*s: invariant broken: %s\n", static_cast<int>(type.size()), type.data(), what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (const kestrune::knowledge::testing::RecordCodec& codec : kestrune::knowledge::testing::kRecordCodecs) {
    kestrune::Result<std::string> written = codec.round_trip(payload);
    if (!written) {
      KnowledgePayloadRequire(!written.error().Text().empty(), codec.type, "a failure has a message");
      continue;
    }
    kestrune::Result<std::string> again = codec.round_trip(*written);
    KnowledgePayloadRequire(again.has_value(), codec.type, "what was written reads back");
    KnowledgePayloadRequire(*again == *written, codec.type, "what was written reads back unchanged");
    const std::string id(kestrune::strings::TrimSpace(*codec.id_of(payload)));
    if (kestrune::knowledge::validateObjectPayload(codec.type, id, payload)) continue;
    KnowledgePayloadRequire(kestrune::knowledge::validateObjectPayload(codec.type, id, *written).ok(), codec.type,
                            "an accepted payload is accepted once written anew");
  }
  return 0;
}
