// Every core test process runs inside a home and a session bus of its own, set up before the
// first test: the programs and hosts the tests start claim their names there, never on the bus of
// the desktop the tests were started from, and a library that writes beside HOME (a runtime's
// device file, a sound server's folder) writes into the process's home, never the caller's.
#include <memory>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

class PrivateBusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<lumora::test::TempHome>();
        bus_ = std::make_unique<lumora::test::PrivateBus>();
    }
    void TearDown() override {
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
