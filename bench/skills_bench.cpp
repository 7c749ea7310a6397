// Listing skills, as every coach turn does for its prompt index: 500 skill folders (400 of the
// user's, with a switched-off file naming 50 of them, 50 built-in and 50 of a plugin), each file
// longer than the head that a listing reads. Target: under 50 ms.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "connectors/skills/skills.hpp"

namespace {
using namespace lumora;
namespace fs = std::filesystem;

struct Fixture {
    fs::path dir = fs::temp_directory_path() / fmt::format("lumora-skills-bench-{}", ::getpid());
    skills::SkillsState state{dir / "skills", dir / "builtin", dir / "plugins"};
    Fixture() {
        fs::remove_all(dir);
        const std::string body(6000, 'b');
        auto write = [&](const fs::path &root, int i) {
            const auto folder = root / fmt::format("skill-{:03}", i);
            fs::create_directories(folder);
            std::ofstream(folder / "SKILL.md")
                << fmt::format("---\nname: skill-{:03}\ndescription: Use it when the learner asks "
                               "for drill number {}.\n---\n\n{}\n",
                               i, i, body);
        };
        for (int i = 0; i < 400; ++i)
            write(dir / "skills", i);
        for (int i = 400; i < 450; ++i)
            write(dir / "builtin", i);
        for (int i = 450; i < 500; ++i)
            write(dir / "plugins" / "drills" / "skills", i);
        for (int i = 0; i < 50; ++i)
            skills::set_enabled(state, fmt::format("skill-{:03}", i * 7), false);
    }
    ~Fixture() { fs::remove_all(dir); }
};

void BM_ListSkills500(benchmark::State &s) {
    static Fixture fixture;
    for (auto _ : s) {
        const auto listed = skills::list_skills(fixture.state);
        if (listed.size() != 500)
            s.SkipWithError("not every skill was listed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListSkills500)->Unit(benchmark::kMillisecond);

} // namespace
