#pragma once
// The statistics views of both card kinds, computed by queries over the card tables and their
// review logs at the moment of the call: state counts, due and reviewed-today counts, reviews and
// additions per local day, a twelve-week heat map, the interval, difficulty and stability
// histograms and the newest cards (for sentence cards also the suspended count and the ratings).
//
// Local days are SQLite's "localtime" dates of the millisecond stamps. Each operation holds one
// pooled connection for all of its queries, with no transaction; a failing query fails the call,
// except today's reviewed count, which reads 0 then.
#include <cstdint>
#include <optional>
#include <string>

#include "cards/records.hpp"
#include "db/database.hpp"
#include "progress/records.hpp"

namespace lumora::db {

// `range_days` of at least 1 counts the series from that many 24-hour days before now; 0 or less
// counts everything.
models::VocaStatData vocab_stat_data(const Database &db, std::int64_t range_days);
// The same over sentence cards, of one kind or (none) of both; card series count ready cards only.
// The kind is not checked here (sentence_srs::validate_stat_kind).
models::SentenceStatData sentence_stat_data(const Database &db, std::int64_t range_days,
                                            const std::optional<std::string> &kind);

} // namespace lumora::db
