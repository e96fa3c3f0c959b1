// What a provider's model list is asked with: the settings fill it in and the
// client's fetch (provider/openai/model_fetch.h) sends it, so it sits below both.
#pragma once

#include <map>
#include <string>

namespace kestrune::provider {

struct ModelFetchRequest {
  std::string base_url;
  std::string models_url;  // asked alone when set
  std::string api_key;
  std::map<std::string, std::string> headers;
  // "bearer", "x-api-key", or "" for the client's host rule.
  std::string auth_mode;
};

}  // namespace kestrune::provider
