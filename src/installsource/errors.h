// The installer's error kinds: each error the model sees is one of nine sentinels
// joined with a detail ("install_source: source is not readable: <detail>"), found
// with err.Is(kErrNotReadable), and nextForError turns a kind into a next step.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::installsource {

inline const Error kErrAuthRequired = Error::New("install_source: authentication required");
inline const Error kErrRuntimeMissing = Error::New("install_source: command or runtime not found");
inline const Error kErrTargetExists = Error::New("install_source: target already exists");
inline const Error kErrLinkEscapes = Error::New("install_source: link target escapes skill roots");
inline const Error kErrNotReadable = Error::New("install_source: source is not readable");
inline const Error kErrNoManifest = Error::New("install_source: no installable manifest");
inline const Error kErrInvalidManifest = Error::New("install_source: manifest did not validate");
inline const Error kErrKindMismatch = Error::New("install_source: kind does not match source");
inline const Error kErrHostDenied = Error::New("install_source: host denied the install");

// "<sentinel>: <detail>", unwrapping to the sentinel.
Error newErr(const Error& kind, std::string_view detail);
// The same of a detail kept in English (i18n::KeptEnglishError): the model reads the
// words above, a person's view says the kind and the detail again in the interface's
// language (i18n::SayAgain). It unwraps to the sentinel and to the detail.
Error newErr(const Error& kind, const Error& detail);
// newErr(kErrInvalidManifest, detail).
Error invalidManifest(std::string_view detail);
Error invalidManifest(const Error& detail);

// The next step the model should take after err.
std::string nextForError(const Error& err);

}  // namespace kestrune::installsource
