// The layers of src/: command bodies sit above the areas, the entry points and hosts above the
// command bodies. An include that points upward ties a lower module to the command layer or a host
// and is refused here, so the rule holds without anyone remembering it.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// The folders a file in `folder` may not include from.
std::vector<std::string> forbidden_for(const std::string &folder) {
    if (folder == "main")
        return {};
    if (folder == "host")
        return {"main"};
    if (folder == "commands")
        return {"main", "host"};
    return {"commands", "main", "host"};
}

// "file:line: includes target" for every upward include under `src`.
std::vector<std::string> layering_violations(const fs::path &src) {
    static const std::regex include_line(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h"))
            continue;
        const fs::path rel = fs::relative(entry.path(), src);
        const std::string folder =
            std::distance(rel.begin(), rel.end()) > 1 ? rel.begin()->string() : "";
        const auto forbidden = forbidden_for(folder);
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (!std::regex_search(line, m, include_line))
                continue;
            for (const auto &f : forbidden)
                if (m[1] == f)
                    out.push_back(rel.string() + ":" + std::to_string(number) + ": includes " + f +
                                  "/");
        }
    }
    return out;
}

} // namespace

TEST(Layering, NoLowerFolderIncludesCommandsMainOrHost) {
    const auto violations = layering_violations(fs::path(LUMORA_SOURCE_DIR) / "src");
    std::string listed;
    for (const auto &v : violations)
        listed += v + "\n";
    EXPECT_TRUE(violations.empty()) << listed;
}

TEST(Layering, UpwardIncludesAreFoundAndAllowedOnesPass) {
    const lumora::test::TempDir root_tmp{"lumora-layering"};
    const std::filesystem::path &root = root_tmp.path();
    const struct {
        const char *file;
        const char *include;
        bool refused;
    } cases[] = {
        {"media/peak.cpp", "commands/state.hpp", true},
        {"db/rows.hpp", "main/setup.hpp", true},
        {"base/x.cpp", "host/gtk/shell.hpp", true},
        {"commands/a.cpp", "host/headless.hpp", true},
        {"host/gtk/w.cpp", "main/setup.hpp", true},
        {"llm_provider/c.cpp", "commands/registry.hpp", true},
        {"llm/d.hpp", "main/command_table.hpp", true},
        {"llm_provider/e.cpp", "llm/local_models.hpp", false},
        {"commands/b.cpp", "commands/state.hpp", false},
        {"host/gtk/v.cpp", "commands/registry.hpp", false},
        {"main/setup.cpp", "host/headless.hpp", false},
        {"media/c.cpp", "db/database.hpp", false},
    };
    for (const auto &c : cases) {
        const fs::path dir = root / "case";
        fs::remove_all(dir);
        lumora::test::write_file(dir / c.file,
                                 std::string("#pragma once\n#include \"") + c.include + "\"\n");
        EXPECT_EQ(layering_violations(dir).size(), c.refused ? 1u : 0u)
            << c.file << " including " << c.include;
    }
    fs::remove_all(root);
}
