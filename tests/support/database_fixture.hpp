#pragma once
// A fresh database file in a temporary folder for each test, closed and removed afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

class DatabaseTest : public ::testing::Test {
  protected:
    explicit DatabaseTest(std::string folder_name) : folder_name_(std::move(folder_name)) {}
    void SetUp() override {
        dir_ = make_temp_dir(folder_name_);
        db_.emplace(db::Database::open((dir_ / "vuverodiv.db").string()));
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    std::optional<db::Database> db_;

  private:
    std::string folder_name_;
};

} // namespace lumora::test
