// The one place where Json's members, its iterators and its serializer are compiled;
// base/json.h declares them extern so that no other file generates them again.
#include "base/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::iter_impl<const kestrune::Json>;
template class nlohmann::detail::serializer<kestrune::Json>;
