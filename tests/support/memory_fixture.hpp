#pragma once
// A data folder whose search by meaning runs on a stand-in for the multilingual model, with a
// memory store of one line that another model embedded: the program's start re-embeds it.
#include <filesystem>
#include <string>

#include "search/media_search.hpp"
#include "search/text_embed/text_embed.hpp"

namespace lumora::test {

inline void place_memory_of_another_model(const std::filesystem::path &data,
                                          const std::filesystem::path &model_onnx,
                                          const std::filesystem::path &tokenizer_json) {
    namespace fs = std::filesystem;
    // The multilingual model's folder wins over the English one.
    const fs::path models = data / "models" / std::string(text_embed::kMultilingualFolder);
    fs::create_directories(models);
    fs::copy_file(model_onnx, models / "model.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(tokenizer_json, models / "tokenizer.json", fs::copy_options::overwrite_existing);
    media_search::NoteRecord row;
    row.id = "smem_1_c1";
    row.source_type = "subtitle_memory";
    row.source_id = 1;
    row.video_id = 1;
    row.video_title = "Talk";
    row.text = "the cat went home";
    row.embedding.assign(text_embed::EMBEDDING_DIM, 0.05f);
    media_search::write_records(data / "memory_lancedb", {row});
}

} // namespace lumora::test
