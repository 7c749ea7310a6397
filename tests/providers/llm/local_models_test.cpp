/*
 * Checks how a local model file is found, remembered and described. The fixture gives each test
 * its own home folder with two model folders, where small dummy files stand in for models because
 * only paths matter. A saved selection is used first when its file still exists, and the default
 * search decides otherwise. The remaining tests need no files: they derive a model's family,
 * temperature and display name from its path or file name, and split a reply into thinking and
 * answer.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "providers/llm/local_models.hpp"
#include "support/test_support.hpp"

namespace lumora::llm {
namespace {

namespace fs = std::filesystem;

struct LocalModels : ::testing::Test {
    // Must stay the first member: the two paths below are initialised from it, and members are
    // built in declaration order.
    test::TempHome home;
    fs::path first = home.path() / "app-models";
    fs::path second = home.path() / "models";
    void touch(const fs::path &p) {
        fs::create_directories(p.parent_path());
        test::write_file(p, "x");
    }
};

TEST_F(LocalModels, DefaultModelSearch) {
    EXPECT_EQ(find_default_model_in({first, second}), std::nullopt); // neither folder exists
    touch(first / "b.gguf");
    touch(second / "a.gguf");
    // This would sort before b.gguf, so its absence from the result shows that the extension is
    // matched by case.
    touch(first / "A.GGUF");
    touch(first / "sub" / "0.gguf");
    touch(second / ".gguf");
    // The first path in sorted order across both folders.
    EXPECT_EQ(find_default_model_in({first, second}), (first / "b.gguf").string());
    // Whole paths are compared, not file names: app-models/b.gguf comes before models/a.gguf, and
    // the order of the folders passed in changes nothing.
    EXPECT_EQ(find_default_model_in({second, first}), (first / "b.gguf").string());
    touch(second / std::string(kPreferredModelFile));
    // The preferred file wins although its path sorts after the one in app-models.
    EXPECT_EQ(find_default_model_in({first, second}),
              (second / std::string(kPreferredModelFile)).string());
}

TEST_F(LocalModels, TheHomeModelsFolderIsSearchedOnceWhenItIsTheCataloguesFolder) {
    const auto dirs = gguf_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs.front(), second);
}

TEST_F(LocalModels, SavedSelection) {
    const fs::path model = second / "m.gguf";
    touch(model);
    const fs::path file = model_config_path();
    EXPECT_EQ(file, home.path() / ".config" / "lumora" / "selected_model.txt");
    EXPECT_EQ(load_saved_model(), std::nullopt);
    test::write_file(file, "  " + model.string() + "\n");
    EXPECT_EQ(load_saved_model(), model.string());
    // A file holding only white space counts as no selection, not as an empty path.
    test::write_file(file, " \n\t");
    EXPECT_EQ(load_saved_model(), std::nullopt);

    touch(second / "z.gguf");
    save_selected_model((second / "z.gguf").string());
    EXPECT_EQ(test::read_file(file), (second / "z.gguf").string());
    // The default search would pick m.gguf here, since it sorts before z.gguf, so this result can
    // only come from the saved file.
    EXPECT_EQ(resolve_local_model_path(), (second / "z.gguf").string());
    fs::remove(second / "z.gguf"); // a deleted selection: the default search decides
    EXPECT_EQ(resolve_local_model_path(), model.string());
}

TEST_F(LocalModels, SavesAtOnceLeaveOneWholeSelection) {
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        // Each name repeats its own letter 200 times and all have the same length, so a file mixed
        // from two writes would match none of the paths.
        paths.push_back((second / (std::string(200, 'a' + i) + ".gguf")).string());
        touch(paths.back());
    }
    std::vector<std::thread> threads;
    // The threads hold references to elements of paths, so the vector must not change until they
    // are joined.
    for (const auto &p : paths)
        threads.emplace_back([&p] {
            for (int i = 0; i < 20; ++i)
                save_selected_model(p);
        });
    for (auto &t : threads)
        t.join();
    const auto saved = load_saved_model();
    ASSERT_TRUE(saved);
    EXPECT_NE(std::find(paths.begin(), paths.end(), *saved), paths.end());
    // No temporary is left beside the file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(model_config_path().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ModelFamilyTest, FamilyAndTemperature) {
    // The name is matched in any case, and "deepseek" alone is not enough for Reasoning: the coder
    // model stays Standard.
    EXPECT_EQ(ModelFamily::from_path("/m/QwQ-32B.gguf"), ModelFamily::Reasoning);
    EXPECT_EQ(ModelFamily::from_path("/m/Qwen3-8B.gguf"), ModelFamily::Reasoning);
    EXPECT_EQ(ModelFamily::from_path("/m/DeepSeek-R1-Distill.gguf"), ModelFamily::Reasoning);
    EXPECT_EQ(ModelFamily::from_path("/m/deepseek-coder.gguf"), ModelFamily::Standard);
    // A name with both words gets the Hermes value of 0.8, not the 0.6 of qwen.
    EXPECT_FLOAT_EQ(temperature_for("/m/Hermes-3-qwen.gguf"), 0.8f);
    EXPECT_FLOAT_EQ(temperature_for("/m/qwen.gguf"), 0.6f);
    EXPECT_FLOAT_EQ(temperature_for("/m/llama.gguf"), 0.7f);
}

TEST(ModelFamilyTest, ParseResponse) {
    // A closing tag without an opening one makes everything before it thinking, while an opening
    // tag that is never closed stays in the answer. Several blocks are joined by a blank line, and
    // blocks with nothing but white space give no thinking at all.
    const struct {
        const char *reply;
        std::optional<std::string> thinking;
        const char *answer;
    } cases[] = {
        {"  just an answer \n", std::nullopt, "just an answer"},
        {"thinking first\n</think>\n\nthe answer", "thinking first", "the answer"},
        {"A <think> one </think> B<think>two</think>C", "one\n\ntwo", "A BC"},
        {"<think> \n </think> answer", std::nullopt, "answer"},
        {"<think></think>answer", std::nullopt, "answer"},
        {"answer <think> never closed", std::nullopt, "answer <think> never closed"},
        {"\n<think>plan</think>\n done ", "plan", "done"},
    };
    for (const auto &c : cases) {
        // Both families must split a reply in the same way, so tags are handled even for a
        // Standard model.
        for (auto family : {ModelFamily::Reasoning, ModelFamily::Standard}) {
            const auto r = ModelFamily(family).parse_response(c.reply);
            EXPECT_EQ(r.thinking, c.thinking) << c.reply;
            EXPECT_EQ(r.answer, c.answer) << c.reply;
        }
    }
}

TEST(ModelFamilyTest, DisplayName) {
    // Only a lower-case ".gguf" ending is removed, so "Mistral-7B.GGUF" keeps its own and a bare
    // "gguf" is left whole. Quantisation suffixes such as "-Q4_K_M" and ".Q4" are dropped, as is
    // the leading "Meta-". Dashes usually turn into spaces, but "Hermes-3" and "3.5-9B" keep
    // theirs.
    const struct {
        const char *file;
        const char *name;
    } cases[] = {
        {"Qwen_Qwen3.5-9B-Q4_K_M.gguf", "Qwen 3.5-9B"},
        {"Hermes-3-Llama-3.1-8B.Q4.gguf", "Hermes-3 Llama 3.1 8B"},
        {"Meta-Llama-3.1-70B-Instruct.gguf", "Llama 3.1 70B Instruct"},
        {"Meta-Llama-3.1-8B-Instruct.gguf", "Llama 3.1 8B Instruct"},
        {"Meta-Llama-3-8B-Instruct.gguf", "Llama 3 8B Instruct"},
        {"My_Custom-Model.gguf", "My Custom Model"},
        {"Mistral-7B.GGUF", "Mistral 7B.GGUF"},
        {"gguf", "gguf"},
        {".gguf", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(display_name(c.file), c.name) << c.file;
}

} // namespace
} // namespace lumora::llm
