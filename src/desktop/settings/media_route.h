// The media route of the window's asset server: "/__kestrune_workspace_media/<token>/..."
// serves the file a preview registered under the token, as long as the token lives
// and the file is still the one registered (opened without following any link, same
// size and modification time); anything else is the plain 404, which never says why.
// Every answer forbids script, so an SVG from a cloned repository cannot run in the
// program's origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/settings/media_tokens.h"
#include "platform/shell/assets.h"

namespace kestrune::desktop {

inline constexpr std::string_view kMediaContentSecurityPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

// Requests outside the prefix go to next unchanged.
shell::Middleware WorkspaceMediaMiddleware(MediaTokenStore& store);
shell::Response ServeWorkspaceMedia(MediaTokenStore& store, const shell::Request& request);

namespace detail {
// A MIME media type with one parameter, written as Go's mime.FormatMediaType writes
// it: a token as it is, other ASCII quoted, anything else in RFC 2231's extended form.
std::string formatMediaType(std::string_view type, std::string_view param, std::string_view value);
// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and its reading; the reading also
// takes the two obsolete forms.
std::string httpDate(int64_t unix_seconds);
std::optional<int64_t> parseHTTPDate(std::string_view text);
}  // namespace detail

}  // namespace kestrune::desktop
