#pragma once
// A temporary home with its models folder, and files made in it removed again.
#include <filesystem>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "speech/model_catalog/catalog.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

struct ModelsFixture : ::testing::Test {
    TempHome home;
    std::filesystem::path models = model_catalog::models_dir();
    std::vector<std::filesystem::path> made;
    void SetUp() override { std::filesystem::create_directories(models); }
    ~ModelsFixture() override {
        std::error_code ec;
        for (const auto &p : made)
            std::filesystem::remove_all(p, ec);
    }
    // An empty-ish file at `p`, its folders made.
    void touch(const std::filesystem::path &p) {
        std::filesystem::create_directories(p.parent_path());
        write_file(p, "x");
        made.push_back(p);
    }
};

} // namespace lumora::test
