#pragma once
// The fixture of the command tests: a temporary home, an application handle that records its
// events, and the shared command state over a fresh database where the program keeps it,
// registered with the application as the setup step registers it. Calls by name go through the
// real command table, as the hosts make them.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "commands/registry.hpp"
#include "commands/state.hpp"
#include "db/database.hpp"
#include "main/command_table.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"

namespace lumora::test {

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(paths::app_data_dir());
        auto db = db::Database::open((paths::app_data_dir() / db::kDatabaseFileName).string());
        state_ = &app_.app.states().manage(std::make_shared<commands::AppState>(std::move(db)));
    }
    // The state goes first, while the home and whatever a test set up beside it still exist.
    void TearDown() override {
        registry_.reset();
        app_.app.states().clear();
        state_ = nullptr;
    }

    const db::Database &db() const { return state_->db; }

    commands::Outcome call(const std::string &name,
                           commands::Payload args = nlohmann::json::object()) {
        if (!registry_)
            registry_.emplace(app_.app, main::command_table());
        std::promise<commands::Outcome> done;
        auto answer = done.get_future();
        registry_->dispatch_or_reject(commands::Call{
            name, std::move(args), [&done](commands::Outcome o) { done.set_value(std::move(o)); }});
        auto o = answer.get();
        // Lists written straight to text are read back, so tests look into every reply alike.
        if (auto text = json_text::written_text(o.value))
            o.value = commands::Value::parse(*text);
        return o;
    }
    // The result of a call that must succeed.
    nlohmann::json ok(const std::string &name, nlohmann::json args = nlohmann::json::object()) {
        auto o = call(name, std::move(args));
        EXPECT_TRUE(o.ok) << name << ": " << o.value.dump();
        return o.value;
    }

    TempHome home_;
    RecordingApp app_;
    commands::AppState *state_ = nullptr;

  private:
    std::optional<commands::Registry> registry_;
};

} // namespace lumora::test
