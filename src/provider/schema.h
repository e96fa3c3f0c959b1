// One deterministic text per tool schema: the same schema yields the same bytes
// whatever the order its author wrote its keys and its required names in, so tool
// contracts compare and cache byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::provider {

// The schema as compact JSON with keys in byte order, "required" and
// "dependentRequired" name lists sorted (malformed ones dropped), numbers in Go's
// float form and a root object schema given "properties". Empty input gives
// {"properties":{},"type":"object"}; input that is not JSON comes back unchanged.
std::string CanonicalizeSchema(std::string_view schema);

// value as Go holds it after decoding into interface{}: object keys sorted by
// bytes (at every depth) and every number a double, so Marshal of the result
// writes what Go writes for a decoded-and-re-encoded document.
Json GoGenericValue(const Json& value);

}  // namespace kestrune::provider
