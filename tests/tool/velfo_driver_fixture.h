// The fixture of the tests that run Velfo end to end against Gorvane: the
// test process loads the driver, serves its port over the machine's sockets
// in a state directory of its own, and runs the tool with STANDIN_STATE
// pointing there.
#pragma once

#include "velfo_harness.h"

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/registry.h>

#include <string>
#include <vector>

#include "gorvane.h"

namespace velfotest
{

class VelfoDriverFixture : public ::testing::Test
{
protected:
    static constexpr const char16_t *kServiceKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

    void SetUp() override
    {
        state_.WriteDefaultAccounts();
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey));
        ASSERT_NO_FATAL_FAILURE(Load());
    }

    void TearDown() override
    {
        StandinPortStopSockets();
        if (driver_ != nullptr) {
            EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
        }
    }

    // Runs Velfo, which always exits 0 and writes nothing to standard error,
    // and returns its standard output.
    std::string Velfo(const std::vector<std::string> &args)
    {
        VelfoResult result = RunVelfo(args, state_.Path());
        EXPECT_EQ(0, result.ExitStatus);
        EXPECT_EQ("", result.Err);
        return result.Out;
    }

    // Stops and starts the driver, as a machine's driver restart does.
    void Restart()
    {
        StandinPortStopSockets();
        ASSERT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
        driver_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(Load());
    }

    TempStateDir state_;
    PSTANDIN_DRIVER driver_ = nullptr;

private:
    void Load()
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey, &driver_));
        ASSERT_EQ(STATUS_SUCCESS, StandinPortServeSockets(state_.Path().c_str()));
    }
};

} // namespace velfotest
