// Every core test process runs inside a home and a session bus of its own, set up before the
// first test: the programs and hosts the tests start claim their names there, never on the bus of
// the desktop the tests were started from, and a library that writes beside HOME (a runtime's
// device file, a sound server's folder) writes into the process's home, never the caller's.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

std::string g_process_bus; // set while the environment's bus runs

class PrivateBusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<lumora::test::TempHome>();
        bus_ = std::make_unique<lumora::test::PrivateBus>();
        g_process_bus = bus_->address();
    }
    void TearDown() override {
        g_process_bus.clear();
        bus_.reset();
        home_.reset();
    }

  private:
    std::unique_ptr<lumora::test::TempHome> home_;
    std::unique_ptr<lumora::test::PrivateBus> bus_;
};

[[maybe_unused]] ::testing::Environment *const g_bus =
    ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);

} // namespace

namespace lumora::test {
std::string process_bus_address() { return g_process_bus; }
} // namespace lumora::test
