/*
 * Keeps two vector memories per speaker, mistakes and saved expressions, and answers questions
 * about them and about practice history. A text entering a memory gets an id from its normalised
 * form, is checked against stored ids under the store's lock, is embedded and then written.
 * Reading goes the other way: a speaker's rows are loaded and compared by cosine similarity,
 * either with each other to form clusters or with queries to rank recommendations. The core
 * functions take the embedder and store path as arguments; the command wrappers supply the real
 * ones. Weak points and learner axes use the database instead of the vector stores.
 */
#include "commands/progress/learner_model.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "base/error.hpp"
#include "base/keyed_locks.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/progress/learner.hpp"
#include "commands/records.hpp"
#include "commands/table.hpp"
#include "progress/practice.hpp"
#include "search/mistakes_search.hpp"
#include "search/vector_db/vector_db.hpp"

namespace lumora::commands {

namespace learner {

namespace fs = std::filesystem;

namespace {

// Inclusive: a row at exactly 0.82 to the seed joins its cluster.
constexpr float kClusterSimilarity = 0.82f;
// Exclusive: a saved text is recommended only below 0.985, so a best score of exactly 0.985 is
// already a near-copy.
constexpr float kNearCopySimilarity = 0.985f;
constexpr std::uint32_t kDefaultMinSize = 2;
constexpr std::uint32_t kDefaultClusterLimit = 6;
constexpr std::uint32_t kDefaultRecommendLimit = 5;
// Counts the seed too, so a cluster of 7 reports size 7 but lists 4 texts.
constexpr std::size_t kClusterExamples = 4;
// Used for both ends of the history: this many recent attempts and this many of the oldest, per
// kind of practice.
constexpr std::uint32_t kRecentAttempts = 50;

// One lock per store folder for the process: the duplicate check and the write of one store run
// under it, so an overlapping save cannot find the id absent and write it a second time.
std::unique_lock<std::mutex> lock_store(const fs::path &store) {
    // The key is the path after lexical cleaning, so "a/./b" and "a/b" share one mutex. The table
    // is static because a lock made per call would exclude nobody. The returned lock is held until
    // the caller's variable goes out of scope.
    static KeyedLocks<std::string> locks;
    return std::unique_lock<std::mutex>(*locks.entry(store.lexically_normal().string()));
}

fs::path store_path(const char *folder) {
    fs::path data;
    try {
        data = paths::app_data_dir();
    } catch (const std::exception &e) {
        // Rethrown as the program's own Error with the step named, so the caller learns that the
        // folder lookup failed rather than the store.
        throw Error(std::string("app data dir: ") + e.what());
    }
    return data / folder;
}

// An embedder registered in the app's states wins; the local one is the fallback. This lets the
// memories run on another embedder without changing the commands.
vector_db::Embedder &embedder_of(App &app) {
    if (auto *registered = app.states().try_get<MemoryEmbedder>())
        return registered->embedder;
    return vector_db::local_embedder();
}

// The embedder, refused with the missing model's own words before any store is touched: a
// mistake or an expression that cannot be embedded cannot be kept or compared.
vector_db::Embedder &ready_embedder(App &app) {
    auto &embedder = embedder_of(app);
    if (auto missing = embedder.missing_model())
        throw Error(*missing);
    return embedder;
}

// An empty set means either that nothing is stored or that the read failed; callers treat both
// alike.
std::unordered_set<std::string> known_ids(const fs::path &store) {
    // A failed lookup only loses the check against stored rows; the write goes on.
    try {
        return mistakes_search::get_indexed_ids(store);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[learner] stored ids of %s not read: %s\n", store.c_str(), e.what());
        return {};
    }
}

} // namespace

void to_json(nlohmann::ordered_json &j, const MistakeCluster &v) {
    j = nlohmann::ordered_json::object();
    j["category"] = v.category;
    j["size"] = v.size;
    j["representative"] = v.representative;
    j["examples"] = v.examples;
}

void to_json(nlohmann::ordered_json &j, const SavedRec &v) {
    j = nlohmann::ordered_json::object();
    j["text"] = v.text;
    j["score"] = db::models::real32(v.score);
}

// The stores live in separate folders, so their locks differ and saving an expression does not
// wait for a mistake batch.
fs::path learner_lance_path() { return store_path(kMistakesStoreFolder); }
fs::path saved_lance_path() { return store_path(kSavedStoreFolder); }

// ---- the memories -------------------------------------------------------------------------

void record_mistakes(vector_db::Embedder &embedder, const fs::path &store,
                     const std::string &speaker_id, const std::vector<MistakeInput> &items) {
    if (items.empty())
        return;
    // Taken before the stored ids are read and held through embedding and writing; releasing it in
    // between would let another save pass the same check.
    auto lock = lock_store(store);
    const auto known = known_ids(store);
    std::unordered_set<std::string> taken_ids;
    std::vector<std::pair<std::string, const MistakeInput *>> taken;
    for (const auto &item : items) {
        if (utf8::trim(item.text).empty())
            continue;
        std::string id = text_id(speaker_id, item.text);
        // Two checks: one against the store, one against this batch. For one speaker, "He go"
        // followed by " he go " gives one record, and the first item's text, category and video id
        // are the ones kept.
        if (known.contains(id) || taken_ids.contains(id))
            continue;
        taken_ids.insert(id);
        // The id is moved away here, so it has to be in taken_ids already. The pointer refers into
        // items, which outlives this list.
        taken.emplace_back(std::move(id), &item);
    }
    // With nothing new, neither the embedder nor the store write is called.
    if (taken.empty())
        return;
    std::vector<std::string> texts;
    for (const auto &t : taken)
        texts.push_back(t.second->text);
    auto vectors = embedder.embed_passages(texts);
    // Vectors are paired with items by position below, so a differing count would attach them to
    // the wrong text or read past the end.
    if (vectors.size() != taken.size())
        throw Error("embedding count mismatch");
    const std::int64_t now = db::chrono_now_ms();
    std::vector<mistakes_search::MistakeRecord> records;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto &item = *taken[i].second;
        // The fields are filled by position, so this order must follow MistakeRecord.
        records.push_back({taken[i].first, speaker_id, item.category, item.text, item.video_id, now,
                           std::move(vectors[i])});
    }
    mistakes_search::write_records(store, records);
}

// Greedy grouping in load order: the first unmarked row becomes a seed and takes every later
// unmarked row close enough to it. With A-B at 0.90, A-C at 0.70 and B-C at 0.95, A takes B but
// not C, however close C is to B. C then seeds a group of one, which the default minimum of 2
// drops, leaving one cluster of size 2.
std::vector<MistakeCluster> mistake_clusters(const fs::path &store, const std::string &speaker_id,
                                             std::optional<std::uint32_t> min_size,
                                             std::optional<std::uint32_t> limit) {
    // An explicit 0 is raised to 1, which keeps single rows as clusters; an absent value means 2.
    const std::size_t want = min_size ? std::max<std::uint32_t>(*min_size, 1) : kDefaultMinSize;
    const std::size_t keep = limit.value_or(kDefaultClusterLimit);
    const auto rows = mistakes_search::load_for_speaker(store, speaker_id);
    std::vector<char> marked(rows.size(), 0);
    std::vector<MistakeCluster> clusters;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (marked[i])
            continue;
        marked[i] = 1;
        // The seed is always member 0, so it also supplies the first example, besides the category
        // and the representative text.
        members.assign(1, i);
        // Each later row is compared with the seed only, never with the other members.
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (!marked[j] && vector_db::cosine_similarity(rows[i].embedding, rows[j].embedding) >=
                                  kClusterSimilarity) {
                marked[j] = 1;
                members.push_back(j);
            }
        }
        // The rows of a dropped group stay marked, so no later seed can pick them up.
        if (members.size() < want)
            continue;
        MistakeCluster c{
            rows[i].category, static_cast<std::uint32_t>(members.size()), rows[i].text, {}};
        for (std::size_t k = 0; k < std::min(members.size(), kClusterExamples); ++k)
            c.examples.push_back(rows[members[k]].text);
        clusters.push_back(std::move(c));
    }
    // Sorting comes before the cut, so the largest clusters survive. Equal sizes keep the order of
    // their seeds.
    std::stable_sort(
        clusters.begin(), clusters.end(),
        [](const MistakeCluster &a, const MistakeCluster &b) { return a.size > b.size; });
    if (clusters.size() > keep)
        clusters.resize(keep);
    return clusters;
}

void add_saved_expression(vector_db::Embedder &embedder, const fs::path &store,
                          const std::string &speaker_id, const std::string &text) {
    if (utf8::trim(text).empty())
        return;
    const std::string id = text_id(speaker_id, text);
    auto lock = lock_store(store);
    // Saving the same expression again is a silent success, not an error, and costs no embedding.
    if (known_ids(store).contains(id))
        return;
    auto vectors = embedder.embed_passages({text});
    if (vectors.empty())
        throw Error("no embedding returned");
    // Saved expressions share the mistakes' record form: the category is the fixed "saved" and the
    // video id is 0, as this call has no video to give.
    mistakes_search::write_records(
        store, {{id, speaker_id, "saved", text, 0, db::chrono_now_ms(), std::move(vectors[0])}});
}

// Scores each saved text by its closest query. With similarities 0.40 and 0.70 it is recommended
// at 0.70; with 0.30 and 0.99 it is left out, because a near-copy of a single query is enough to
// exclude it.
std::vector<SavedRec> recommend_saved(vector_db::Embedder &embedder, const fs::path &store,
                                      const std::string &speaker_id,
                                      const std::vector<std::string> &queries,
                                      std::optional<std::uint32_t> limit) {
    const auto rows = mistakes_search::load_for_speaker(store, speaker_id);
    // Returns before any query is embedded when there is nothing to compare.
    if (rows.empty() || queries.empty())
        return {};
    std::vector<std::vector<float>> query_vectors;
    // Queries are embedded once, ahead of the row loop, and through embed_query, while stored
    // texts went through embed_passages.
    for (const auto &q : queries)
        query_vectors.push_back(embedder.embed_query(q));
    std::vector<SavedRec> recs;
    for (const auto &row : rows) {
        // Starts below every cosine value, so a negative similarity still counts as the best;
        // starting at 0 would hide it.
        float best = std::numeric_limits<float>::lowest();
        for (const auto &qv : query_vectors) {
            const float s = vector_db::cosine_similarity(qv, row.embedding);
            if (s > best) // a value that does not compare is passed over
                best = s;
        }
        // Near-copies of a query are not worth recommending.
        if (best < kNearCopySimilarity)
            recs.push_back({row.text, best});
    }
    std::stable_sort(recs.begin(), recs.end(),
                     [](const SavedRec &a, const SavedRec &b) { return a.score > b.score; });
    // Cut only after sorting, so the best matches remain. A limit of 0 gives an empty list.
    const std::size_t keep = limit.value_or(kDefaultRecommendLimit);
    if (recs.size() > keep)
        recs.resize(keep);
    return recs;
}

// ---- commands ----------------------------------------------------------------------------

void agent_weakpoints_record(AppState &state, const std::string &speaker_id,
                             std::optional<std::int64_t> video_id, std::int64_t session_ms,
                             const WeakPointCounts &counts) {
    record_step([&] {
        db::agent_record_weak_points(state.db, speaker_id, video_id, session_ms, counts.items);
    });
}

std::vector<db::agent::AgentWeakPattern> agent_weakpoints_summary(AppState &state,
                                                                  const std::string &speaker_id) {
    return record_step([&] { return db::agent_weak_patterns(state.db, speaker_id); });
}

std::vector<db::agent::AgentWeakPattern> agent_weakpoints_global(AppState &state) {
    return record_step([&] { return db::agent_weak_patterns_global(state.db); });
}

learner_axes::LearnerAxes learner_axes_summary(AppState &state) {
    return record_step([&] {
        // These three reads are required: an error in one fails the whole summary, unlike the
        // oldest attempts further down. The patterns span all speakers.
        const auto recent_dictation = db::list_recent_dictation_attempts(state.db, kRecentAttempts);
        const auto recent_pron = db::list_recent_pronunciation_attempts(state.db, kRecentAttempts);
        const auto patterns = db::agent_weak_patterns_global(state.db);
        // The oldest attempts only give the trajectories their starting points: without them the
        // summary still stands.
        std::vector<db::models::DictationAttemptRow> oldest_dictation;
        std::vector<db::models::PronunciationAttemptRow> oldest_pron;
        // Each oldest list has its own try block, so losing one does not cost the other; a failed
        // list stays empty.
        try {
            oldest_dictation = db::list_oldest_dictation_attempts(state.db, kRecentAttempts);
        } catch (const std::exception &) {
        }
        try {
            oldest_pron = db::list_oldest_pronunciation_attempts(state.db, kRecentAttempts);
        } catch (const std::exception &) {
        }
        return learner_axes::build(recent_dictation, recent_pron, patterns, oldest_dictation,
                                   oldest_pron);
    });
}

void agent_mistakes_record(App &app, const std::string &speaker_id,
                           const std::vector<MistakeInput> &items) {
    // Comes before the embedder is checked, so an empty list succeeds even when the model is
    // missing.
    if (items.empty())
        return;
    // The embedder is an argument, so its check runs before record_mistakes takes the lock or
    // reads the store.
    record_step(
        [&] { record_mistakes(ready_embedder(app), learner_lance_path(), speaker_id, items); });
}

// Works on the vectors already stored, so it needs neither the app nor an embedding model.
std::vector<MistakeCluster> agent_mistakes_clusters(const std::string &speaker_id,
                                                    std::optional<std::uint32_t> min_size,
                                                    std::optional<std::uint32_t> limit) {
    return record_step(
        [&] { return mistake_clusters(learner_lance_path(), speaker_id, min_size, limit); });
}

// The model check comes first, so a missing model is reported even for a blank text, which would
// otherwise be ignored.
void saved_expression_add(App &app, const std::string &speaker_id, const std::string &text) {
    record_step(
        [&] { add_saved_expression(ready_embedder(app), saved_lance_path(), speaker_id, text); });
}

std::vector<SavedRec> saved_expression_recommend(App &app, const std::string &speaker_id,
                                                 const std::vector<std::string> &queries,
                                                 std::optional<std::uint32_t> limit) {
    return record_step([&] {
        return recommend_saved(ready_embedder(app), saved_lance_path(), speaker_id, queries, limit);
    });
}

} // namespace learner

// Accepts two forms: an object with named fields, or an array of exactly three in the order text,
// category, video id, such as ["he go", "grammar", 12]. An array of two throws with "invalid
// length 2".
learner::MistakeInput Decode<learner::MistakeInput>::from(const nlohmann::json &v) {
    learner::MistakeInput in;
    if (v.is_array()) {
        if (v.size() != 3)
            throw DecodeError("invalid length " + std::to_string(v.size()) +
                              ", expected struct MistakeInput with 3 elements");
        in.text = Decode<std::string>::from(v[0]);
        in.category = Decode<std::string>::from(v[1]);
        in.video_id = Decode<std::int64_t>::from(v[2]);
        return in;
    }
    if (!v.is_object())
        mismatch(v, "struct MistakeInput");
    in.text = record_field<std::string>(v, "text");
    in.category = record_field<std::string>(v, "category");
    in.video_id = record_field<std::int64_t>(v, "video_id");
    return in;
}

learner::WeakPointCounts Decode<learner::WeakPointCounts>::from(const nlohmann::json &v) {
    if (!v.is_object())
        mismatch(v, "a map");
    learner::WeakPointCounts out;
    // The JSON library keeps object keys sorted, so {"b": 2, "a": 1} yields a, then b, whatever
    // order was sent. An empty object gives no items.
    for (auto it = v.begin(); it != v.end(); ++it)
        out.items.emplace_back(it.key(), Decode<std::int64_t>::from(it.value()));
    return out;
}

std::vector<CommandSpec> learner_model_commands() {
    using namespace learner;
    // The first name shows what a handler needs: "state" for the database, "app" for the embedder,
    // and neither for the clusters. learner_axes_summary is the one entry registered as Sync.
    return {
        {"agent_weakpoints_record", Async, FailureType::CommandError,
         handler(&agent_weakpoints_record,
                 {"state", "speakerId", "videoId", "sessionMs", "counts"})},
        {"agent_weakpoints_summary", Async, FailureType::CommandError,
         handler(&agent_weakpoints_summary, {"state", "speakerId"})},
        {"agent_weakpoints_global", Async, FailureType::CommandError,
         handler(&agent_weakpoints_global, {"state"})},
        {"learner_axes_summary", Sync, FailureType::CommandError,
         handler(&learner_axes_summary, {"state"})},
        {"agent_mistakes_record", Async, FailureType::CommandError,
         handler(&agent_mistakes_record, {"app", "speakerId", "items"})},
        {"agent_mistakes_clusters", Async, FailureType::CommandError,
         handler(&agent_mistakes_clusters, {"speakerId", "minSize", "limit"})},
        {"saved_expression_add", Async, FailureType::CommandError,
         handler(&saved_expression_add, {"app", "speakerId", "text"})},
        {"saved_expression_recommend", Async, FailureType::CommandError,
         handler(&saved_expression_recommend, {"app", "speakerId", "queries", "limit"})},
    };
}

} // namespace lumora::commands
