// The layers of src/: the areas stand in one order, lowest first, in the first table of
// src/README.md, and a file includes only its own area and those above it in that table. An include
// that points to a later area, or a top-level folder the table does not list, is refused here, so
// the order holds without anyone remembering it.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The area folders in the order of the first table of `readme`: rows whose first cell is a
// folder in backticks ("| `base/` | ... |").
std::vector<std::string> area_order(const fs::path &readme) {
    static const std::regex row(R"(^\|\s*`([a-z_]+)/`\s*\|)");
    std::vector<std::string> out;
    std::ifstream in(readme);
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            in_table = true;
            out.push_back(m[1]);
        } else if (in_table && line.rfind('|', 0) != 0) {
            break; // the first table ended
        }
    }
    return out;
}

// The path of a quoted include line.
std::string include_path(const std::string &line) {
    const auto open = line.find('"');
    return line.substr(open + 1, line.find('"', open + 1) - open - 1);
}

// "file:line: ..." for every include under `src` that reaches a later area, and for every
// top-level folder that `order` does not list.
std::vector<std::string> layering_violations(const fs::path &src,
                                             const std::vector<std::string> &order) {
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < order.size(); ++i)
        rank.emplace(order[i], i);
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(src))
        if (entry.is_directory() && !rank.count(entry.path().filename().string()))
            out.push_back(entry.path().filename().string() + "/: not an area of the table");
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h"))
            continue;
        const fs::path rel = fs::relative(entry.path(), src);
        if (std::distance(rel.begin(), rel.end()) < 2)
            continue;
        const auto own = rank.find(rel.begin()->string());
        if (own == rank.end())
            continue; // already reported as a folder
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line))
                continue;
            const auto target = rank.find(m[1]);
            if (target != rank.end() && target->second > own->second)
                out.push_back(rel.string() + ":" + std::to_string(number) + ": includes " +
                              m[1].str() + "/, a later area");
            // A quoted include is looked up beside the including file first, so a folder
            // under commands/ named like an area would quietly win over that area's file.
            const std::string path = include_path(line);
            if (entry.path().parent_path() != src && fs::exists(entry.path().parent_path() / path))
                out.push_back(rel.string() + ":" + std::to_string(number) + ": " + path +
                              " also names a file beside it");
        }
    }
    return out;
}

const fs::path kSrc = fs::path(LUMORA_SOURCE_DIR) / "src";

} // namespace

TEST(Layering, EveryIncludeReachesAnEarlierAreaAndEveryFolderIsListed) {
    const auto order = area_order(kSrc / "README.md");
    ASSERT_GE(order.size(), 2u) << "no area table in src/README.md";
    EXPECT_EQ(order.front(), "base");
    EXPECT_EQ(order.back(), "main");
    const auto violations = layering_violations(kSrc, order);
    std::string listed;
    for (const auto &v : violations)
        listed += v + "\n";
    EXPECT_TRUE(violations.empty()) << listed;
}

TEST(Layering, LaterAreasAndUnlistedFoldersAreFoundAndEarlierOnesPass) {
    const lumora::test::TempDir root_tmp{"lumora-layering"};
    const fs::path dir = root_tmp.path() / "src";
    lumora::test::write_file(dir / "README.md", "# map\n\n| area | for |\n|---|---|\n"
                                                "| `base/` | x |\n| `db/` | x |\n"
                                                "| `cards/` | x |\n| `main/` | x |\n\n"
                                                "| `later/` | not the first table |\n");
    const auto order = area_order(dir / "README.md");
    ASSERT_EQ(order, (std::vector<std::string>{"base", "db", "cards", "main"}));
    const struct {
        const char *file;
        const char *include;
        std::size_t refused;
    } cases[] = {
        {"base/x.cpp", "db/database.hpp", 1},
        {"db/rows.hpp", "cards/card.hpp", 1},
        {"cards/sub/deep.cpp", "main/setup.hpp", 1},
        {"cards/c.cpp", "db/database.hpp", 0},
        {"cards/c.cpp", "cards/sub/deep.hpp", 0},
        {"main/m.cpp", "base/x.hpp", 0},
        {"cards/c.cpp", "nlohmann/json.hpp", 0}, // not an area of ours
        {"later/x.cpp", "base/x.hpp", 1},        // a folder only a second table names
    };
    // A file beside the includer that shadows the area's own file of that path.
    lumora::test::write_file(dir / "main/cards/c.hpp", "#pragma once\n");
    lumora::test::write_file(dir / "main/m.cpp", "#include \"cards/c.hpp\"\n");
    EXPECT_EQ(layering_violations(dir, order).size(), 1u) << "a shadowed include";
    fs::remove_all(dir / "main");
    for (const auto &c : cases) {
        for (const auto &area : order)
            fs::remove_all(dir / area);
        fs::remove_all(dir / "later");
        lumora::test::write_file(dir / c.file,
                                 std::string("#pragma once\n#include \"") + c.include + "\"\n");
        EXPECT_EQ(layering_violations(dir, order).size(), c.refused)
            << c.file << " including " << c.include;
    }
}
