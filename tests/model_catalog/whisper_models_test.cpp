// The whisper model table and choice: the automatic pick, the selection file, the English model
// and its display name.
#include <gtest/gtest.h>

#include "model_catalog/whisper_models.hpp"
#include "support/fake_http_server.hpp"
#include "support/models_fixture.hpp"
#include "support/recording_app.hpp"

using namespace lumora;
using namespace lumora::model_catalog;
namespace fs = std::filesystem;

using WhisperModels = test::ModelsFixture;

TEST_F(WhisperModels, ChoiceWalksTheTableFromTheLargest) {
    fs::path a = home.path() / "a", b = home.path() / "b";
    struct Case {
        std::vector<fs::path> files;
        std::optional<std::string> selected;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt, std::nullopt},
        {{a / "ggml-small.bin", a / "ggml-medium.en.bin"}, std::nullopt, "medium.en"},
        {{a / "ggml-small.bin", a / "ggml-medium.en.bin", b / "ggml-medium.bin"},
         std::nullopt,
         "medium"},
        {{a / "ggml-tiny.en.bin", b / "ggml-large-v3.bin"}, "tiny.en", "tiny.en"},
        // A selection whose file is gone, or that is not a whisper model, is passed over.
        {{a / "ggml-base.bin"}, "large-v3", "base"},
        {{a / "ggml-base.bin"}, "qwen35-4b-q4", "base"},
    };
    for (const auto &c : cases) {
        fs::remove_all(a);
        fs::remove_all(b);
        for (const auto &f : c.files)
            touch(f);
        EXPECT_EQ(pick_whisper_id({a, b}, c.selected), c.expected) << c.files.size();
    }
}

TEST_F(WhisperModels, SelectionFileAndEnglishModel) {
    test::write_file(selected_whisper_path(), "  base \n");
    EXPECT_EQ(load_selected_whisper_id(), "base");
    test::write_file(selected_whisper_path(), " \n");
    EXPECT_EQ(load_selected_whisper_id(), std::nullopt);

    // "small.en" only in the legacy folder: used for English, but not as the active model.
    touch(legacy_whisper_dir() / "ggml-small.en.bin");
    touch(models / "ggml-tiny.en.bin");
    test::write_file(selected_whisper_path(), "small.en");
    test::RecordingApp rec;
    EXPECT_EQ(find_whisper_model(rec.app), (legacy_whisper_dir() / "ggml-small.en.bin").string());
    EXPECT_EQ(active_whisper_id(), "tiny.en");
    EXPECT_EQ(model_display_name("/m/ggml-large-v3.bin"), "ggml-large-v3");

    // Without any whisper file the PocketSphinx model stands in, when installed.
    fs::remove(legacy_whisper_dir() / "ggml-small.en.bin");
    fs::remove(models / "ggml-tiny.en.bin");
    auto stand_in = find_whisper_model(rec.app);
    ASSERT_TRUE(stand_in);
    EXPECT_EQ(model_display_name(*stand_in), "pocketsphinx-en-us");
    test::ScopedEnv none("LUMORA_POCKETSPHINX_MODEL", (home.path() / "none").string());
    EXPECT_EQ(find_whisper_model(rec.app), std::nullopt);
}
