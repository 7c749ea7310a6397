// Every core test process runs inside a session bus of its own, started before the first test:
// the programs and hosts the tests start claim their names there, never on the bus of the
// desktop the tests were started from.
#include <memory>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

class PrivateBusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { bus_ = std::make_unique<lumora::test::PrivateBus>(); }
    void TearDown() override { bus_.reset(); }

  private:
    std::unique_ptr<lumora::test::PrivateBus> bus_;
};

[[maybe_unused]] ::testing::Environment *const g_bus =
    ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);

} // namespace
