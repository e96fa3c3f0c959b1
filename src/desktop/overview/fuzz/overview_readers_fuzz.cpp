// Arbitrary bytes through the decoders of the metadata sidecar, the telemetry sidecar
// and the cleanup marker: nothing may crash or read past the input, and every
// failure must be one of the eight reader errors.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_tokens.h"
#include "desktop/overview/reader.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop::overview;

void OverviewFuzzRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool OverviewFuzzIsReaderError(const Error& err) {
  for (const Error* e : {&kErrSourceUnreadable, &kErrSourceOversize, &kErrSourceChanged, &kErrSourceCorrupt,
                         &kErrUnsupportedVersion, &kErrInvalidRecord, &kErrSourceLimit, &kErrByteLimit}) {
    if (err.SameAs(*e)) return true;
  }
  return false;
}

template <class R>
void OverviewFuzzDecode(std::string_view text, Result<R> (*decode)(json::Tokenizer&)) {
  json::Tokenizer tok(text);
  const Result<R> r = decode(tok);
  if (!r) {
    OverviewFuzzRequire(OverviewFuzzIsReaderError(r.error()), "a decoder fails with a reader error");
    return;
  }
  OverviewFuzzRequire(tok.Offset() <= text.size(), "the decoder stays inside the input");
  (void)tok.Next();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OverviewFuzzDecode(text, &DecodeSettingsOverviewMeta);
  OverviewFuzzDecode(text, &DecodeSettingsOverviewTelemetry);
  OverviewFuzzDecode(text, &DecodeSettingsOverviewCleanupMarker);
  return 0;
}
