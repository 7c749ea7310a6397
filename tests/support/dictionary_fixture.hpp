#pragma once
// A small "dictionary.db" for the word-analysis tests: the shipped table's shape with the rows a
// test names, written where the program looks for it (or at any path), and the process-wide
// snapshot forgotten so the next use loads this file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "db/sqlite.hpp"
#include "words/dict_setup.hpp"
#include "words/nlp.hpp"

namespace lumora::test {

struct DictRow {
    std::string word;
    std::optional<std::string> cefr;
    std::optional<std::string> pos;
};

inline void write_dictionary(const std::filesystem::path &file, const std::vector<DictRow> &rows) {
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::remove(file);
    db::Connection c(file.string());
    c.execute_batch("CREATE TABLE dictionary (id INTEGER PRIMARY KEY, word TEXT NOT NULL, "
                    "cefr TEXT, pos TEXT, source TEXT)");
    c.execute_batch("BEGIN");
    auto st = c.prepare("INSERT INTO dictionary (word, cefr, pos) VALUES (?1, ?2, ?3)");
    for (const auto &r : rows) {
        st.reset();
        st.bind_all(r.word, r.cefr, r.pos);
        st.run();
    }
    c.execute_batch("COMMIT");
    vocabulary::nlp::testing::reset_cache();
}

// The application-data folder's dictionary file.
inline std::filesystem::path app_dictionary() {
    return paths::app_data_dir() / vocabulary::dict_setup::kDictionaryFileName;
}

} // namespace lumora::test
