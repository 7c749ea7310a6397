#pragma once
// Tool parameter schemas made fit for one vendor. Connector tools bring the JSON Schema their
// servers wrote, often with a "$schema" declaration of an older draft and keywords that some
// vendors refuse with HTTP 400 for the whole request. Only keywords in schema positions are
// dropped: a property that happens to be called "const" stays.
#include <nlohmann/json.hpp>

#include "providers/provider.hpp"

namespace lumora::llm_provider::tool_schema {

// The schema without the keywords `provider` refuses: the Messages dialect validates against
// draft 2020-12 and refuses another draft's "$schema"; Gemini's function declarations take an
// OpenAPI subset without "$schema", "$id", "additionalProperties", "propertyNames", "const",
// "exclusiveMinimum", "exclusiveMaximum", "patternProperties" and the like. Other vendors get the
// schema unchanged.
nlohmann::json for_provider(const nlohmann::json &schema, Provider provider);

// Chat-completions tool specifications with each "function"."parameters" passed through
// for_provider; anything else unchanged.
nlohmann::json tools_for_provider(const nlohmann::json &tools, Provider provider);

} // namespace lumora::llm_provider::tool_schema
