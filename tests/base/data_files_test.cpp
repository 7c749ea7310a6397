#include <gtest/gtest.h>

#include "base/data_files.hpp"

namespace lumora::data_files {
namespace {

// A place in the data folder travels with it; anything else keeps naming what it named.
TEST(DataFiles, PlacesInsideTheDataFolderTravel) {
    const std::filesystem::path data = "/home/a/.local/share/com.lumora";
    const struct {
        const char *path;
        const char *stored;
    } cases[] = {
        {"/home/a/.local/share/com.lumora/sentence_mines/c1.mp3", "sentence_mines/c1.mp3"},
        {"/home/a/.local/share/com.lumora/./recordings/../recordings/t.wav", "recordings/t.wav"},
        {"/home/a/.local/share/com.lumora2/x.mp3", "/home/a/.local/share/com.lumora2/x.mp3"},
        {"/home/a/.local/share/com.lumora", "/home/a/.local/share/com.lumora"},
        {"/media/films/a.mp4", "/media/films/a.mp4"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stored_form(c.path, data), c.stored) << c.path;
        // Read back in another home, a place lands in that home's data folder.
        const std::string back = resolved(c.stored, "/home/b/.local/share/com.lumora");
        if (std::string_view(c.stored).starts_with("/") || !*c.stored)
            EXPECT_EQ(back, c.stored);
        else
            EXPECT_EQ(back, std::string("/home/b/.local/share/com.lumora/") + c.stored);
    }
}

} // namespace
} // namespace lumora::data_files
