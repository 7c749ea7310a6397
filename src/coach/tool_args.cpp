/*
 * Reads JSON tool arguments into typed records by way of one field table per record, whose entries
 * pair a key with a function that decodes a value into one member. from_args hands the JSON to
 * read_record, which walks an object by key or an array by position, and puts the caller's text
 * around a decoding error. A new record needs both a table and an instantiation line here. The
 * last two functions work in sequence on source types: the first reduces the raw argument to a
 * list of texts, the second keeps the known ones.
 */
#include "coach/tool_args.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/utf8.hpp"

namespace lumora::llm {

namespace {

using commands::DecodeError;
using nlohmann::json;

// ---- one field -------------------------------------------------------------------------------

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

// An array is copied whole, with items of the wrong kind left in for source_types_requested to
// drop. Null does not get here from an optional field, because read_value has already turned it
// into none.
SourceTypesArg read_source_types(const json &v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_array())
        return std::vector<json>(v.begin(), v.end());
    return SourceTypesOther{};
}

// The member's type picks the branch at compile time. The optional branch strips one layer and
// calls itself, so std::optional<double> keeps the strictness of double: 12 reads as 12.0, null as
// none, and the text "12" is refused.
template <typename T> T read_value(const json &v) {
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (std::is_same_v<T, SourceTypesArg>) {
        return read_source_types(v);
    } else if constexpr (std::is_same_v<T, double>) {
        // Any JSON number, integral or not; a text that looks like one is not a number.
        if (!v.is_number())
            commands::mismatch(v, "f64");
        return v.get<double>();
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null())
            return std::nullopt;
        return read_value<typename T::value_type>(v);
    } else {
        return commands::Decode<T>::from(v); // strings only from strings, booleans from booleans
    }
}

// Splits a pointer to member into its record and value types, so a table entry needs only the
// member and its key: &PlayAtArgs::seconds gives PlayAtArgs and double.
template <typename T> struct MemberOf;
template <typename C, typename V> struct MemberOf<V C::*> {
    using Record = C;
    using Value = V;
};

// The reader is a plain function pointer with the member fixed as a template argument. Entries for
// members of different types therefore share one type per record and fit in one std::array.
template <typename R> struct Field {
    std::string_view key;
    bool required;
    void (*read)(R &, const json &);
};

// A field by its member: texts and numbers are required; optional values and raw JSON values are
// not (absent reads as none or null).
template <auto Member> auto field(std::string_view key) {
    using M = MemberOf<decltype(Member)>;
    using V = typename M::Value;
    // The declared type alone decides: the std::int64_t video_id of CreateStudyNoteArgs is
    // required, the raw JSON video_id of PlayAtArgs is not. Changing a member's type can thus
    // change whether calls may omit it.
    constexpr bool required = !IsOptional<V>::value && !std::is_same_v<V, json>;
    return Field<typename M::Record>{
        key, required, [](typename M::Record &r, const json &v) { r.*Member = read_value<V>(v); }};
}

// A field that keeps the record's own default when absent; when present it is read as strictly as
// a required one (a null is a wrong kind, not the default).
template <auto Member> auto defaulted(std::string_view key) {
    // Only the required flag changes. The reader still decodes the plain member type, which is why
    // null fails here but passes for an optional.
    auto f = field<Member>(key);
    f.required = false;
    return f;
}

// ---- the records -----------------------------------------------------------------------------

template <typename R> struct Def;

// Entry order is the order in which the array form is read, so moving an entry changes what
// positional arguments mean. #R keeps the name as written: IdArgs, brought in by a using
// declaration, is reported as "struct IdArgs" without its namespace.
#define LUMORA_RECORD(R, ...)                                                                      \
    template <> struct Def<R> {                                                                    \
        static constexpr std::string_view name = "struct " #R;                                     \
        static auto fields() { return std::array{__VA_ARGS__}; }                                   \
    }

LUMORA_RECORD(QueryArgs, field<&QueryArgs::query>("query"));
LUMORA_RECORD(UrlArgs, field<&UrlArgs::url>("url"));
LUMORA_RECORD(CommandArgs, field<&CommandArgs::command>("command"));
LUMORA_RECORD(PathArgs, field<&PathArgs::path>("path"));
LUMORA_RECORD(WriteFileArgs, field<&WriteFileArgs::path>("path"),
              field<&WriteFileArgs::content>("content"));
LUMORA_RECORD(SearchLibraryArgs, field<&SearchLibraryArgs::query>("query"),
              field<&SearchLibraryArgs::source_types>("source_types"));
LUMORA_RECORD(FindInVideoArgs, field<&FindInVideoArgs::query>("query"),
              field<&FindInVideoArgs::video_id>("video_id"));
LUMORA_RECORD(GetTranscriptArgs, field<&GetTranscriptArgs::video_id>("video_id"),
              field<&GetTranscriptArgs::from_seconds>("from_seconds"),
              field<&GetTranscriptArgs::to_seconds>("to_seconds"));
LUMORA_RECORD(PlayAtArgs, field<&PlayAtArgs::seconds>("seconds"),
              field<&PlayAtArgs::video_id>("video_id"));
LUMORA_RECORD(SetSectionsArgs, field<&SetSectionsArgs::video_id>("video_id"),
              field<&SetSectionsArgs::sections>("sections"),
              field<&SetSectionsArgs::replace>("replace"));
LUMORA_RECORD(SaveSkillArgs, field<&SaveSkillArgs::name>("name"),
              field<&SaveSkillArgs::description>("description"),
              field<&SaveSkillArgs::body>("body"));
LUMORA_RECORD(UpdateSkillArgs, field<&UpdateSkillArgs::name>("name"),
              field<&UpdateSkillArgs::description>("description"),
              field<&UpdateSkillArgs::edits>("edits"));
using scheduler::agent_tools::IdArgs;
using scheduler::tools::CreateStudyNoteArgs;
using scheduler::tools::SaveArtifactArgs;
// The one required field comes last, so the array form must hold all three elements; the defaults
// can take effect only in the object form.
LUMORA_RECORD(SaveArtifactArgs, defaulted<&SaveArtifactArgs::title>("title"),
              defaulted<&SaveArtifactArgs::kind>("kind"),
              field<&SaveArtifactArgs::body_md>("body_md"));
LUMORA_RECORD(CreateStudyNoteArgs, field<&CreateStudyNoteArgs::video_id>("video_id"),
              field<&CreateStudyNoteArgs::content>("content"));
LUMORA_RECORD(IdArgs, field<&IdArgs::id>("id"));

#undef LUMORA_RECORD

// ---- the reader ------------------------------------------------------------------------------

template <typename R> R read_record(const json &v) {
    const auto fields = Def<R>::fields();
    R out{};
    if (v.is_object()) {
        // Recorded apart from the values, since a member left at its initial value looks the same
        // as one sent with it, such as seconds equal to 0.
        std::array<bool, std::tuple_size_v<decltype(fields)>> seen{};
        // nlohmann::json keeps members sorted by key: that is the order they are visited in, so
        // the first bad value in key order decides.
        for (const auto &[key, value] : v.items())
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].key == key) {
                    fields[i].read(out, value);
                    seen[i] = true;
                    break;
                }
        // Goes in table order, so an empty object read as WriteFileArgs reports `path` and not
        // `content`.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required)
                throw DecodeError("missing field `" + std::string(fields[i].key) + "`");
        return out;
    }
    if (v.is_array()) {
        // PlayAtArgs needs 1 element and accepts 2. GetTranscriptArgs has no required field, so
        // this stays 0 and an empty array is accepted.
        std::size_t needed = 0; // up to and including the last required field
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required)
                needed = i + 1;
        // Surplus elements are refused, although unknown keys of an object are ignored. The upper
        // bound also keeps the index into fields valid in the loop below.
        if (v.size() < needed || v.size() > fields.size())
            throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " +
                              std::string(Def<R>::name) + " with " + std::to_string(fields.size()) +
                              " elements");
        // Members beyond the end of a shorter array keep their initial values.
        for (std::size_t i = 0; i < v.size(); ++i)
            fields[i].read(out, v[i]);
        return out;
    }
    // Null ends here too, even for a record without required fields; it does not count as an empty
    // object. The call must throw, as there is no record to return after it.
    commands::mismatch(v, std::string(Def<R>::name).c_str());
}

} // namespace

// Only DecodeError is translated; an exception of another type passes through without the caller's
// text.
template <typename T> T from_args(const json &args, std::string_view caller) {
    try {
        return read_record<T>(args);
    } catch (const DecodeError &e) {
        throw Error(std::string(caller) + " (" + e.what() + ")");
    }
}

// The template's body is visible in this source file alone, so a record without a line here
// compiles at the call and then fails to link.
template QueryArgs from_args<QueryArgs>(const json &, std::string_view);
template UrlArgs from_args<UrlArgs>(const json &, std::string_view);
template CommandArgs from_args<CommandArgs>(const json &, std::string_view);
template PathArgs from_args<PathArgs>(const json &, std::string_view);
template WriteFileArgs from_args<WriteFileArgs>(const json &, std::string_view);
template SearchLibraryArgs from_args<SearchLibraryArgs>(const json &, std::string_view);
template FindInVideoArgs from_args<FindInVideoArgs>(const json &, std::string_view);
template GetTranscriptArgs from_args<GetTranscriptArgs>(const json &, std::string_view);
template PlayAtArgs from_args<PlayAtArgs>(const json &, std::string_view);
template SetSectionsArgs from_args<SetSectionsArgs>(const json &, std::string_view);
template SaveSkillArgs from_args<SaveSkillArgs>(const json &, std::string_view);
template UpdateSkillArgs from_args<UpdateSkillArgs>(const json &, std::string_view);
template SaveArtifactArgs from_args<SaveArtifactArgs>(const json &, std::string_view);
template CreateStudyNoteArgs from_args<CreateStudyNoteArgs>(const json &, std::string_view);
template IdArgs from_args<IdArgs>(const json &, std::string_view);

std::optional<std::vector<std::string>>
source_types_requested(const std::optional<SourceTypesArg> &arg) {
    if (!arg)
        return std::nullopt;
    if (const auto *text = std::get_if<std::string>(&*arg)) {
        const auto trimmed = utf8::trim(*text);
        if (trimmed.empty())
            return std::nullopt;
        return std::vector<std::string>{std::string(trimmed)};
    }
    if (const auto *list = std::get_if<std::vector<json>>(&*arg)) {
        std::vector<std::string> out;
        // Texts are kept untrimmed, unlike a single text: ["a", 3, " b "] gives "a" and " b ".
        for (const auto &item : *list)
            if (item.is_string())
                out.push_back(item.get<std::string>());
        if (out.empty())
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Types are compared exactly, so a known name with stray spaces or other casing is dropped.
std::vector<std::string>
resolve_rag_source_types(const std::optional<std::vector<std::string>> &requested) {
    std::vector<std::string> out;
    if (requested)
        for (const auto &type : *requested)
            if (std::find(std::begin(kRagSourceTypes), std::end(kRagSourceTypes), type) !=
                std::end(kRagSourceTypes))
                out.push_back(type);
    // A request of unknown types alone ends like no request at all, so the result is never empty.
    if (out.empty())
        out.assign(std::begin(kRagSourceTypes), std::end(kRagSourceTypes));
    return out;
}

} // namespace lumora::llm
