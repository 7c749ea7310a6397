/*
 * Ranks word entries by how often they occur and turns a single entry into a JSON object; the two
 * functions share no state.
 */
#include "words/records.hpp"

#include <algorithm>

namespace lumora::db::models {

void sort_by_count(std::vector<VocabEntry> &entries) {
    // The comparison must stay strict: with >=, equal counts would each precede the other, which
    // std::stable_sort does not allow. Counts 2, 5, 2 become 5, 2, 2.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const VocabEntry &a, const VocabEntry &b) { return a.count > b.count; });
}

void to_json(Json &j, const VocabEntry &v) {
    json_form::Obj o(j);
    o("text", v.text)("count", v.count)("first_start_time", v.first_start_time)(
        "avg_confidence", v.avg_confidence)("occurrences", v.occurrences);
    // Dereferencing an empty optional is undefined, so the check must come before the read.
    if (v.pos)
        o("pos", *v.pos);
    o("is_phrase", v.is_phrase);
    if (v.kind)
        o("kind", *v.kind);
}

} // namespace lumora::db::models
