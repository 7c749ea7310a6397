#pragma once
// Provider tests: a back-end's API root pointed elsewhere (a loopback fake) for a scope.
#include <optional>
#include <string>

#include "providers/provider.hpp"

namespace lumora::test {

class ScopedBaseUrl {
  public:
    ScopedBaseUrl(llm_provider::Provider provider, std::string url)
        : provider_(provider),
          before_(llm_provider::set_default_base_url(provider, std::move(url))) {}
    ~ScopedBaseUrl() { llm_provider::set_default_base_url(provider_, before_); }
    ScopedBaseUrl(const ScopedBaseUrl &) = delete;
    ScopedBaseUrl &operator=(const ScopedBaseUrl &) = delete;

  private:
    llm_provider::Provider provider_;
    std::optional<std::string> before_;
};

} // namespace lumora::test
