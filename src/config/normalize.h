// The one normalisation of vocabulary settings: surrounding white space removed,
// then lower-cased, before the value is compared with the listed words.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune::config::detail {

std::string normalized(std::string_view value);

// Whether value is one of words.
bool oneOf(std::string_view value, std::initializer_list<std::string_view> words);

}  // namespace kestrune::config::detail
