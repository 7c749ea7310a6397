#include "search/memory/memory.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/app.hpp"
#include "base/error.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "db/unfinished.hpp"
#include "library/videos.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "providers/llm/messages.hpp"
#include "search/memory/bookkeeping.hpp"
#include "search/memory/chunking.hpp"
#include "search/search.hpp"
#include "search/vector_db/chunked_embed.hpp"
#include "subtitles/cue_store.hpp"

namespace lumora::memory {

namespace {

auto log() { return logging::logger("lumora_lib::memory"); }

// How short what is left of a video's embedding must look before its write begins beside it:
// the longest the store's write lock is held for the embedding (other processes' writers wait
// up to five seconds for it).
constexpr std::chrono::duration<double> kStreamWithin{0.5};

constexpr const char *kKnownTypes[] = {kSubtitleMemory, kSubtitleNote, kStudyNote};

// ---- the in-flight set --------------------------------------------------------------------
namespace indexing_now {
struct Set {
    std::mutex mutex;
    std::unordered_set<std::int64_t> ids;
};
Set &SET() {
    static Set set;
    return set;
}
} // namespace indexing_now

std::string chunk_id(std::int64_t video_id, std::int64_t first_cue_id) {
    return fmt::format("smem_{}_c{}", video_id, first_cue_id);
}

void emit_progress(App &app, std::int64_t video_id, std::size_t processed, std::size_t total,
                   const char *phase) {
    try {
        app.events().emit(kProgressEvent, nlohmann::ordered_json(
                                              MemoryProgress{video_id, processed, total, phase}));
    } catch (const std::exception &) {
        // The interface may be gone; indexing goes on without it.
    }
}

// Embeds the chunks in batches (kEmbedChunk texts, kEmbedInFlight at once) and hands each
// batch's outcome to `done` on the calling thread, one at a time, in the order the batches
// finish: `done` may write what came while the rest is embedded.
struct BatchOutcome {
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<std::vector<float>> vectors; // empty when it failed
    std::string failure;                     // why, when it failed
};
template <typename Done>
void embed_batches(const std::vector<chunking::SubtitleChunk> &chunks,
                   vector_db::Embedder &embedder, Done &&done) {
    const std::size_t batches =
        (chunks.size() + vector_db::kEmbedChunk - 1) / vector_db::kEmbedChunk;
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<BatchOutcome> ready;
    std::size_t next = 0;
    auto worker = [&] {
        while (true) {
            std::size_t batch;
            {
                std::lock_guard lock(mutex);
                if (next == batches)
                    return;
                batch = next++;
            }
            BatchOutcome out;
            out.first = batch * vector_db::kEmbedChunk;
            out.count = std::min(vector_db::kEmbedChunk, chunks.size() - out.first);
            std::vector<std::string> texts;
            texts.reserve(out.count);
            for (std::size_t i = 0; i < out.count; ++i)
                texts.push_back(chunks[out.first + i].text);
            std::string failure;
            try {
                out.vectors = embedder.embed_passages(texts);
                if (out.vectors.size() != out.count) {
                    failure = fmt::format("{} vectors for {} texts", out.vectors.size(), out.count);
                    out.vectors.clear();
                }
            } catch (const std::exception &e) {
                failure = e.what();
                out.vectors.clear();
            }
            if (!failure.empty())
                log()->error("memory: embed batch failed: {}", failure);
            out.failure = std::move(failure);
            {
                std::lock_guard lock(mutex);
                ready.push_back(std::move(out));
            }
            finished.notify_one();
        }
    };
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < std::min(vector_db::kEmbedInFlight, batches); ++i)
        workers.emplace_back(worker);
    for (std::size_t handed = 0; handed < batches; ++handed) {
        BatchOutcome out;
        {
            std::unique_lock lock(mutex);
            finished.wait(lock, [&] { return !ready.empty(); });
            out = std::move(ready.front());
            ready.pop_front();
        }
        done(std::move(out));
    }
}

// A video's cues as the chunker reads them: the cues with text in time order, their texts kept
// in one block, and the count of every cue, blank ones too.
struct ChunkerCues {
    std::string texts;
    std::vector<chunking::CueRef> refs;
    std::size_t count = 0;
};

ChunkerCues chunker_cues(const db::Database &db, std::int64_t video_id) {
    ChunkerCues out;
    std::vector<std::size_t> ends;
    db::for_each_cue_text(db, video_id, [&](const db::CueText &c) {
        ++out.count;
        if (utf8::trim(c.text).empty())
            return;
        out.texts += c.text;
        ends.push_back(out.texts.size());
        out.refs.push_back({{}, c.id, c.start_time, c.end_time});
    });
    std::size_t begin = 0;
    for (std::size_t i = 0; i < out.refs.size(); ++i) {
        out.refs[i].text = std::string_view(out.texts).substr(begin, ends[i] - begin);
        begin = ends[i];
    }
    return out;
}

std::string quoted_type(const std::string &t) { return "'" + t + "'"; }

} // namespace

// ---- records ------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json &j, const MemoryHit &h) {
    j = nlohmann::ordered_json::object();
    j["id"] = h.id;
    j["sourceType"] = h.source_type;
    j["videoId"] = h.video_id;
    j["videoTitle"] = h.video_title;
    j["startTime"] = h.start_time;
    j["endTime"] = h.end_time;
    j["text"] = h.text;
    j["score"] = json_text::float_value(h.score);
}

void to_json(nlohmann::ordered_json &j, const IndexResult &r) {
    j = nlohmann::ordered_json::object();
    j["indexed"] = r.indexed;
    j["skipped"] = r.skipped;
    j["errors"] = r.errors;
    if (r.error)
        j["error"] = *r.error;
}

void to_json(nlohmann::ordered_json &j, const MemoryProgress &p) {
    j = nlohmann::ordered_json::object();
    j["videoId"] = p.video_id;
    j["processed"] = p.processed;
    j["total"] = p.total;
    j["phase"] = p.phase;
}

std::optional<IndexLease> IndexLease::acquire(std::int64_t video_id) {
    auto &set = indexing_now::SET();
    std::lock_guard lock(set.mutex);
    if (!set.ids.insert(video_id).second)
        return std::nullopt;
    return IndexLease(video_id);
}

IndexLease::IndexLease(IndexLease &&other) noexcept : video_id_(other.video_id_) {
    other.video_id_.reset();
}

IndexLease::~IndexLease() {
    if (!video_id_)
        return;
    auto &set = indexing_now::SET();
    std::lock_guard lock(set.mutex);
    set.ids.erase(*video_id_);
}

// ---- filters ------------------------------------------------------------------------------

media_search::Filter delete_video_filter(std::int64_t video_id) { return {std::nullopt, video_id}; }

media_search::Filter subtitle_memory_filter(std::int64_t video_id) {
    return {std::vector<std::string>{kSubtitleMemory}, video_id};
}

media_search::Filter study_note_filter(std::int64_t video_id) {
    return {std::vector<std::string>{kStudyNote}, video_id};
}

std::string filter_text(const media_search::Filter &filter) {
    std::string out;
    if (filter.source_types && filter.source_types->size() == 1) {
        out = "source_type = " + quoted_type(filter.source_types->front());
    } else if (filter.source_types) {
        out = "source_type IN (";
        for (std::size_t i = 0; i < filter.source_types->size(); ++i)
            out += (i ? ", " : "") + quoted_type((*filter.source_types)[i]);
        out += ")";
    }
    if (filter.video_id)
        out += fmt::format("{}video_id = {}", out.empty() ? "" : " AND ", *filter.video_id);
    return out;
}

std::optional<std::vector<std::string>>
accepted_source_types(const std::optional<std::vector<std::string>> &requested) {
    if (!requested)
        return std::nullopt;
    std::vector<std::string> kept;
    for (const auto &value : *requested) {
        const auto t = utf8::trim(value);
        if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), t) != std::end(kKnownTypes))
            kept.emplace_back(t);
    }
    if (kept.empty())
        return std::nullopt;
    return kept;
}

std::optional<std::string>
build_source_type_filter(const std::optional<std::vector<std::string>> &requested) {
    auto kept = accepted_source_types(requested);
    if (!kept)
        return std::nullopt;
    return filter_text({std::move(kept), std::nullopt});
}

std::optional<std::string> scope_filter(const std::optional<std::string> &filter,
                                        std::optional<std::int64_t> video_id) {
    if (!video_id)
        return filter;
    if (!filter)
        return fmt::format("video_id = {}", *video_id);
    return fmt::format("{} AND video_id = {}", *filter, *video_id);
}

// ---- indexing -----------------------------------------------------------------------------

std::vector<media_search::NoteRow>
build_study_note_records(const std::vector<StudyNoteSource> &notes) {
    std::vector<media_search::NoteRow> out;
    for (const auto &n : notes) {
        const std::string stripped = search::strip_html(n.study_note);
        std::string_view rest = utf8::trim(stripped);
        for (std::size_t k = 0; !rest.empty(); ++k) {
            const auto piece = utf8::first_chars(rest, kNotePieceChars);
            out.push_back({fmt::format("snote_{}_c{}", n.video_id, k), kStudyNote, n.video_id,
                           n.video_id, n.title, 0.0, 0.0, std::string(piece)});
            rest.remove_prefix(piece.size());
        }
    }
    return out;
}

std::pair<std::size_t, std::size_t>
reindex_video_note(const db::Database &db, const MemoryState &state, std::int64_t video_id) {
    std::vector<db::StudyNoteRow> rows;
    try {
        rows = db::get_study_notes_for_index(db);
    } catch (const std::exception &e) {
        log()->error("memory: get_study_notes_for_index failed: {}", e.what());
        return {0, 0};
    }
    std::vector<StudyNoteSource> mine;
    for (auto &r : rows)
        if (r.video_id == video_id)
            mine.push_back({r.video_id, std::move(r.title), std::move(r.study_note)});
    auto records = build_study_note_records(mine);
    try {
        media_search::delete_by_filter(state.db_path, study_note_filter(video_id));
    } catch (const std::exception &e) {
        log()->warn("memory: study_note delete_by_filter failed for video {}: {}", video_id,
                    e.what());
    }
    if (records.empty())
        return {0, 0};
    return media_search::index_records(state.db_path, std::move(records), *state.embedder);
}

namespace {

// The video's study-note pieces, embedded and not yet written; `listed` is false when the notes
// could not be listed, and then the video's stored pieces are left as they are.
struct EmbeddedNote {
    bool listed = false;
    std::vector<media_search::NoteRecord> records;
    std::size_t failed = 0;
};

EmbeddedNote embed_video_note(const db::Database &db, const MemoryState &state,
                              std::int64_t video_id) {
    EmbeddedNote out;
    std::vector<db::StudyNoteRow> rows;
    try {
        rows = db::get_study_notes_for_index(db);
    } catch (const std::exception &e) {
        log()->error("memory: get_study_notes_for_index failed: {}", e.what());
        return out;
    }
    std::vector<StudyNoteSource> mine;
    for (auto &r : rows)
        if (r.video_id == video_id)
            mine.push_back({r.video_id, std::move(r.title), std::move(r.study_note)});
    auto pieces = build_study_note_records(mine);
    if (!pieces.empty())
        std::tie(out.records, out.failed) =
            media_search::embed_records(std::move(pieces), *state.embedder);
    // A note not embedded whole keeps its stored pieces rather than losing some of them.
    out.listed = out.failed == 0;
    if (!out.listed) {
        out.failed += out.records.size();
        out.records.clear();
    }
    return out;
}

// What one video's write put in the store: (note pieces, subtitle chunks) written; both 0 and
// `ok` false when it failed.
struct Written {
    std::size_t notes = 0, chunks = 0;
    bool ok = false;
};

// The video's rows of those kinds.
media_search::Filter video_filter(std::int64_t video_id, bool notes, bool chunks) {
    std::vector<std::string> types;
    if (notes)
        types.emplace_back(kStudyNote);
    if (chunks)
        types.emplace_back(kSubtitleMemory);
    return {std::move(types), video_id};
}

// Replaces the video's stored rows of the given kinds (its study-note pieces when the notes were
// listed, its subtitle chunks when `chunks` is set) with the new ones, in one transaction: a
// failure leaves the video's rows as they were, none of the new ones half-written.
Written write_video(const MemoryState &state, std::int64_t video_id, EmbeddedNote &note,
                    std::vector<media_search::NoteRecord> *chunks) {
    auto filter = video_filter(video_id, note.listed, chunks != nullptr);
    if (filter.source_types->empty())
        return {.ok = true};
    const Written would{note.records.size(), chunks ? chunks->size() : 0, true};
    std::vector<media_search::NoteRecord> records = std::move(note.records);
    if (chunks)
        records.insert(records.end(), std::make_move_iterator(chunks->begin()),
                       std::make_move_iterator(chunks->end()));
    try {
        media_search::replace_records(state.db_path, std::move(filter), std::move(records));
        return would;
    } catch (const std::exception &e) {
        log()->error("memory: media_search write failed: {}", e.what());
        return {};
    }
}

} // namespace

IndexResult index_video_inner(App &app, const db::Database &db, const MemoryState &state,
                              std::int64_t video_id, bool rebuild) {
    const std::string title = db::get_video_title(db, video_id);
    // Noted while it runs: a run the exit (or a kill) cuts off is said at the next start.
    db::unfinished::Note running(db, kIndexingWork, std::to_string(video_id),
                                 {{"videoId", video_id}, {"title", title}});
    if (auto missing = state.embedder->missing_model()) {
        const auto chunks =
            chunking::chunk_cues(chunker_cues(db, video_id).refs, kChunkWindow, kChunkStride);
        log()->warn("memory: video {} not indexed: {}", video_id, *missing);
        try {
            app.events().emit(kModelMissingEvent,
                              nlohmann::ordered_json{{"videoId", video_id}, {"message", *missing}});
        } catch (const std::exception &) {
            // The interface may be gone; the reply says it too.
        }
        emit_progress(app, video_id, 0, 0, "done");
        return {0, 0, chunks.size(), std::move(missing)};
    }
    // The store sees one transaction per video: the old study-note pieces and (when the video
    // is rebuilt) the old subtitle chunks are deleted and the new rows written together at the
    // end, so a failure leaves the video's rows as they were and a search meanwhile finds the
    // old ones rather than none.
    auto note = embed_video_note(db, state, video_id);
    const std::size_t note_count = note.records.size(), note_failed = note.failed;
    const auto cues = chunker_cues(db, video_id);
    const auto chunks = chunking::chunk_cues(cues.refs, kChunkWindow, kChunkStride);
    const std::size_t total = chunks.size();

    std::unordered_set<std::string> expected;
    for (const auto &c : chunks)
        expected.insert(chunk_id(video_id, c.first_cue_id));
    const auto recorded = db::get_indexed_memory_ids_for_video(db, video_id);
    const bool current = !rebuild && !expected.empty() && recorded.size() == expected.size() &&
                         std::all_of(recorded.begin(), recorded.end(),
                                     [&](const std::string &id) { return expected.contains(id); });
    if (current) {
        const auto written = write_video(state, video_id, note, nullptr);
        emit_progress(app, video_id, 0, 0, "done");
        return {written.notes, cues.count, note_failed + note_count - written.notes};
    }

    std::vector<media_search::NoteRecord> records;
    if (total == 0) {
        const auto written = write_video(state, video_id, note, &records);
        if (written.ok && !recorded.empty())
            db::delete_memory_records_for_video(db, video_id);
        emit_progress(app, video_id, 0, 0, "done");
        return {written.notes, 0, note_failed + note_count - written.notes};
    }

    emit_progress(app, video_id, 0, total, "indexing");
    records.reserve(total);
    std::size_t processed = 0, errors = 0;
    std::optional<std::string> why;
    // The store's write overlaps the embedding: once what is left of it looks short at the pace
    // so far, the video's transaction is opened and the chunks embedded are written while the
    // rest are embedded. A fast model no longer waits for the store after it, and a slow one
    // holds the store's write lock only for its last moments. A batch that fails drops the
    // transaction, and the end writes (or keeps) the video as it always did.
    const auto started = std::chrono::steady_clock::now();
    std::optional<media_search::Replacement> streaming;
    std::size_t streamed = 0; // records already in the transaction
    bool stream = true;
    auto drop_stream = [&] {
        streaming.reset();
        streamed = 0;
        stream = false;
    };
    embed_batches(chunks, *state.embedder, [&](BatchOutcome batch) {
        if (batch.vectors.empty()) {
            errors += batch.count;
            if (!why)
                why = std::move(batch.failure);
        } else {
            for (std::size_t i = 0; i < batch.count; ++i) {
                const auto &c = chunks[batch.first + i];
                records.push_back({chunk_id(video_id, c.first_cue_id), kSubtitleMemory,
                                   c.first_cue_id, video_id, title, c.start_time, c.end_time,
                                   c.text, std::move(batch.vectors[i])});
            }
        }
        processed += batch.count;
        emit_progress(app, video_id, processed, total, "indexing");
        if (errors > 0 && stream)
            drop_stream();
        if (!stream || processed == total)
            return;
        try {
            if (!streaming) {
                const std::chrono::duration<double> spent =
                    std::chrono::steady_clock::now() - started;
                const double left = spent.count() / static_cast<double>(processed) *
                                    static_cast<double>(total - processed);
                if (left > kStreamWithin.count())
                    return;
                streaming.emplace(state.db_path, video_filter(video_id, note.listed, true));
                streaming->add(note.records);
            }
            streaming->add(std::span(records).subspan(streamed));
            streamed = records.size();
        } catch (const std::exception &e) {
            log()->warn("memory: video {} written after its embedding: {}", video_id, e.what());
            drop_stream();
        }
    });

    // The exit's stop ended the model under way: what was embedded is not written (a part would
    // replace a whole memory), the run is not reported done, and the next start says it.
    if (errors > 0 && app.work().stopping()) {
        running.keep();
        log()->warn("memory: indexing of video {} cut off by the exit at {} of {} chunks", video_id,
                    processed - errors, total);
        emit_progress(app, video_id, processed, total, kInterruptedPhase);
        IndexResult out{0, 0, total + note_count + note_failed};
        out.error = std::string(kCutOffByExit);
        return out;
    }

    // A video that has rows keeps them all unless every chunk was embedded: a model that fails
    // part-way must not replace a whole memory with a part of it.
    const bool keep_old = errors > 0 && !recorded.empty();
    if (keep_old) {
        errors += records.size();
        records.clear();
    }
    // Bookkeeping rows follow the vector rows: a row exists only for a chunk that is really in
    // the store, and the old ones stay while the store keeps the old chunks.
    std::vector<db::MemoryRecord> rows;
    rows.reserve(records.size());
    for (const auto &r : records)
        rows.push_back({r.id, video_id, title, r.start_time, r.end_time, r.text});
    Written written;
    bool booked = false;
    if (streaming && !keep_old) {
        // The bookkeeping rows are written beside the store's last rows and its commit, and
        // committed only once the store's commit went through.
        std::promise<bool> stored;
        auto bookkeeping = std::async(std::launch::async,
                                      [&db, video_id, &rows, kept = stored.get_future()]() mutable {
                                          db::replace_memory_records_for_video(
                                              db, video_id, rows, [&kept] { return kept.get(); });
                                      });
        try {
            streaming->add(std::span(records).subspan(streamed));
            streaming->commit();
            written = {note.records.size(), records.size(), true};
        } catch (const std::exception &e) {
            log()->error("memory: media_search write failed: {}", e.what());
        }
        stored.set_value(written.ok);
        try {
            bookkeeping.get();
        } catch (const std::exception &e) {
            log()->error("memory: subtitle_memory write failed: {}", e.what());
        }
        booked = true;
    } else {
        streaming.reset();
        written = write_video(state, video_id, note, keep_old ? nullptr : &records);
    }
    errors += rows.size() - written.chunks;
    // Replaced in one transaction; a failure leaves ids that no longer match, so the next run
    // rebuilds the video.
    if (!booked && written.ok && !keep_old && (!rows.empty() || !recorded.empty())) {
        try {
            db::replace_memory_records_for_video(db, video_id, rows);
        } catch (const std::exception &e) {
            log()->error("memory: subtitle_memory write failed: {}", e.what());
        }
    }
    emit_progress(app, video_id, total, total, "done");
    IndexResult out{written.chunks + written.notes, 0,
                    errors + note_failed + note_count - written.notes};
    out.error = std::move(why);
    return out;
}

void say_cut_off_runs(App &app, const db::Database &db) {
    std::vector<nlohmann::json> cut;
    try {
        cut = db::unfinished::take_cut_off(db, kIndexingWork);
    } catch (const std::exception &e) {
        log()->warn("memory: runs cut off by the last exit not read: {}", e.what());
        return;
    }
    for (const auto &item : cut) {
        const auto video_id = item.value("videoId", std::int64_t{0});
        log()->warn("memory: indexing of video {} ({}) was cut off by the last exit; it is not "
                    "indexed until it is indexed again",
                    video_id, logging::escape_line_breaks(item.value("title", std::string())));
        emit_progress(app, video_id, 0, 0, kInterruptedPhase);
    }
}

void delete_video_memory(const db::Database &db, const MemoryState &state, std::int64_t video_id) {
    db::delete_memory_records_for_video(db, video_id);
    media_search::delete_by_filter(state.db_path, delete_video_filter(video_id));
}

// ---- search -------------------------------------------------------------------------------

bool contains_hangul(std::string_view text) {
    for (char32_t c : utf8::code_points(text))
        if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) ||
            (c >= 0x3130 && c <= 0x318F))
            return true;
    return false;
}

std::string translate_query_if_korean(const std::string &query, std::chrono::seconds timeout,
                                      const llm_provider::CallStop &stop) {
    if (!contains_hangul(query))
        return query;
    std::string answer;
    try {
        const auto config = llm_provider::config::resolve_active_config();
        llm_provider::CompletionOpts opts;
        opts.max_tokens = 256;
        opts.temperature = 0.0f;
        opts.timeout_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(1, timeout.count()));
        const auto result = llm_provider::complete(
            config, {llm::AgentMessage::system(kTranslatePrompt), llm::AgentMessage::user(query)},
            opts, stop);
        answer = std::string(utf8::trim(config.parse_text(result.content.value_or("")).answer));
    } catch (const std::exception &e) {
        log()->warn("memory: KO->EN translation failed ({}); using original query", e.what());
        return query;
    }
    if (answer.empty()) {
        log()->warn("memory: KO->EN translation empty; using original query");
        return query;
    }
    log()->debug("memory: translated KO query {} -> {}", debug_quoted(query), debug_quoted(answer));
    return answer;
}

std::vector<MemoryHit> search(const MemoryState &state, const std::string &query,
                              const std::optional<std::vector<std::string>> &source_types,
                              std::optional<std::int64_t> video_id, std::size_t top_k,
                              const llm_provider::CallStop &stop) {
    if (auto missing = state.embedder->missing_model())
        throw Error(*missing);
    // Before anything is indexed there is nothing to find: no translation, no model load.
    if (top_k == 0 || !media_search::open_if_exists(state.db_path))
        return {};
    const std::string text = translate_query_if_korean(query, state.translate_timeout, stop);
    const auto vector = state.embedder->embed_query(text);
    std::optional<media_search::Filter> filter;
    if (auto types = accepted_source_types(source_types); types || video_id)
        filter = media_search::Filter{std::move(types), video_id};
    if (filter)
        log()->debug("memory: search filter {}", filter_text(*filter));
    const auto results = media_search::search_hybrid(vector, state.db_path, text, top_k, filter);
    std::vector<MemoryHit> hits;
    hits.reserve(results.size());
    for (const auto &r : results)
        hits.push_back({r.id, r.source_type, r.video_id, r.video_title, r.start_time, r.end_time,
                        r.text, r.distance});
    return hits;
}

std::vector<MemoryHit> search_library(MemoryState *memory, const std::string &query,
                                      const std::vector<std::string> &source_types,
                                      std::size_t limit) {
    if (!memory)
        return {};
    return search(*memory, query, source_types, std::nullopt, limit);
}

std::optional<std::string> semantic_search_unavailable(const MemoryState *memory) {
    return memory ? memory->embedder->missing_model() : std::nullopt;
}

std::vector<MemoryHit> keyword_library_search(const db::Database &db, const std::string &query,
                                              const std::vector<std::string> &source_types,
                                              std::size_t limit) {
    auto wanted = [&](const char *type) {
        return std::find(source_types.begin(), source_types.end(), type) != source_types.end();
    };
    // The whole query, then its words (white space and the punctuation around them dropped).
    std::vector<std::string> needles{std::string(utf8::trim(query))};
    std::string word;
    auto take_word = [&] {
        while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back())))
            word.pop_back();
        std::size_t lead = 0;
        while (lead < word.size() && std::ispunct(static_cast<unsigned char>(word[lead])))
            ++lead;
        word.erase(0, lead);
        if (utf8::code_points(word).size() >= 3 && word != needles.front())
            needles.push_back(word);
        word.clear();
    };
    for (char32_t c : utf8::code_points(query)) {
        if (utf8::is_white_space(c))
            take_word();
        else
            utf8::append(word, c);
    }
    take_word();

    std::vector<search::SearchHit> found;
    {
        auto conn = db.locked_conn();
        for (std::size_t n = 0; n < needles.size(); ++n) {
            // The whole query's matches are the answer when there are any.
            if (n == 1 && !found.empty())
                break;
            if (needles[n].size() < 2)
                continue;
            for (auto &h : search::search_conn(*conn, needles[n], search::kDefaultLimit))
                found.push_back(std::move(h));
        }
    }
    std::vector<MemoryHit> hits;
    std::unordered_set<std::string> seen;
    std::unordered_map<std::int64_t, std::string> titles;
    for (const auto &h : found) {
        const char *type = h.kind == "subtitle"     ? kSubtitleMemory
                           : h.kind == "note"       ? kSubtitleNote
                           : h.kind == "study_note" ? kStudyNote
                                                    : nullptr;
        if (hits.size() >= limit)
            break;
        if (!type || !wanted(type) || !h.video_id)
            continue;
        std::string id = fmt::format("{}:{}:{}", type, *h.video_id, h.subtitle_id.value_or(0));
        if (!seen.insert(id).second)
            continue;
        auto title = titles.find(*h.video_id);
        if (title == titles.end()) {
            std::string text;
            try {
                text = db::get_video_title(db, *h.video_id);
            } catch (const std::exception &) {
                // A video gone since the search: its line is still worth showing.
            }
            title = titles.emplace(*h.video_id, std::move(text)).first;
        }
        const double start = h.seek_secs.value_or(0);
        hits.push_back(
            {std::move(id), type, *h.video_id, title->second, start, start, h.primary, 0.0f});
    }
    return hits;
}

} // namespace lumora::memory
