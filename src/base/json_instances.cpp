// The one place where Json's members, const iterator, serializer, parser and array vector are compiled;
// base/json.h declares them extern so that no other file generates them again.
#include "base/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::iter_impl<const kestrune::Json>;
template class nlohmann::detail::serializer<kestrune::Json>;
template class nlohmann::detail::json_sax_dom_parser<kestrune::Json>;
template class nlohmann::detail::json_sax_dom_callback_parser<kestrune::Json>;
template class nlohmann::detail::lexer<kestrune::Json, kestrune::json_detail::CharsInput>;
template class nlohmann::detail::lexer<kestrune::Json, kestrune::json_detail::StringInput>;
template class nlohmann::detail::parser<kestrune::Json, kestrune::json_detail::CharsInput>;
template class nlohmann::detail::parser<kestrune::Json, kestrune::json_detail::StringInput>;
template class std::vector<kestrune::Json>;
