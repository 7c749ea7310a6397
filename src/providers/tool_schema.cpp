/*
 * Rebuilds tool parameter schemas without the keywords a vendor refuses. The vendor selects a
 * refusal list, and a recursive copy walks the schema, telling keyword positions from property
 * names and plain data as it goes. Whole tool lists go through the same path, one parameters
 * member at a time. Inputs are never modified: the functions return new values.
 */
#include "providers/tool_schema.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace lumora::llm_provider::tool_schema {
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 1> kMessagesRefused = {"$schema"};
constexpr std::array<std::string_view, 17> kGeminiRefused = {
    "$schema",
    "$id",
    "$comment",
    "additionalProperties",
    "propertyNames",
    "const",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "patternProperties",
    "unevaluatedProperties",
    "unevaluatedItems",
    "dependentRequired",
    "dependentSchemas",
    "if",
    "then",
    "else",
    "contentMediaType",
};

// Keywords whose value is one schema, a list of schemas, or a map of names to schemas.
constexpr std::array<std::string_view, 8> kOneSchema = {
    "items", "not", "contains", "additionalProperties", "additionalItems", "if", "then", "else"};
// These recurse only when the value is an array, and the map keywords only when it is an object;
// another shape is copied as it stands.
constexpr std::array<std::string_view, 4> kSchemaLists = {"anyOf", "oneOf", "allOf", "prefixItems"};
constexpr std::array<std::string_view, 4> kSchemaMaps = {"properties", "patternProperties", "$defs",
                                                         "definitions"};

template <std::size_t N>
bool among(const std::array<std::string_view, N> &list, std::string_view k) {
    return std::find(list.begin(), list.end(), k) != list.end();
}

// Refused keywords are tested first, so a dropped "if" takes its whole subtree with it and is
// never descended into. N lets the two lists differ in length.
template <std::size_t N>
json strip(const json &schema, const std::array<std::string_view, N> &refused) {
    if (schema.is_array()) { // "items" of the older drafts may be a list of schemas
        json out = json::array();
        for (const auto &s : schema)
            out.push_back(strip(s, refused));
        return out;
    }
    // A schema may also be a bare boolean, as in "additionalProperties": false, which has nothing
    // to strip.
    if (!schema.is_object())
        return schema;
    json out = json::object();
    for (const auto &[key, value] : schema.items()) {
        if (among(refused, key))
            continue;
        if (among(kOneSchema, key)) {
            out[key] = strip(value, refused);
        } else if (among(kSchemaLists, key) && value.is_array()) {
            json list = json::array();
            for (const auto &s : value)
                list.push_back(strip(s, refused));
            out[key] = std::move(list);
        } else if (among(kSchemaMaps, key) && value.is_object()) {
            // The keys here are names chosen by the tool's author, so they skip the refusal test
            // and only their schemas are stripped. For Gemini,
            // {"properties":{"const":{"type":"string","const":"a"}}} becomes
            // {"properties":{"const":{"type":"string"}}}.
            json map = json::object();
            for (const auto &[name, s] : value.items())
                map[name] = strip(s, refused);
            out[key] = std::move(map);
        } else {
            // Values such as "enum", "default" or "required" are data, copied whole even if they
            // contain a refused word.
            out[key] = value;
        }
    }
    return out;
}

} // namespace

json for_provider(const json &schema, Provider provider) {
    if (provider.dialect() == Dialect::AnthropicMessages)
        return strip(schema, kMessagesRefused);
    if (provider == Provider::Gemini)
        return strip(schema, kGeminiRefused);
    return schema;
}

json tools_for_provider(const json &tools, Provider provider) {
    if (!tools.is_array())
        return tools;
    json out = tools;
    for (auto &tool : out) {
        // The contains test comes before the indexing because operator[] on a mutable object would
        // insert a null "function" member.
        if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object())
            continue;
        json &fn = tool["function"];
        if (fn.contains("parameters"))
            fn["parameters"] = for_provider(fn["parameters"], provider);
    }
    return out;
}

} // namespace lumora::llm_provider::tool_schema
