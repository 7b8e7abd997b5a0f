/*++

Module Name:

    machine_harness.h

Abstract:

    Runs the machine's programs (standin, Velfo) as processes for the
    machine's end-to-end tests.  Each test gets its own state directory and
    its machine is stopped when the test ends, whatever happened in it; a
    stop that reports anything left over fails the test.

--*/

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

struct RUN_RESULT {
    int Exit = -1; // exit status, or 128 + signal number
    std::string Out;
    std::string Err;
};

//
// Runs Program with Args, with the environment of the test plus Env (NAME,
// VALUE pairs; an empty VALUE removes the variable).  With Uid not -1 the
// child drops to that user (and group) first, which needs root.
//
RUN_RESULT RunProgram(const std::string &Program, const std::vector<std::string> &Args,
                      const std::vector<std::pair<std::string, std::string>> &Env = {}, int Uid = -1);

//
// The folder of the built programs (GORVANE_BIN) and a program in it.
//
std::string BinPath(const char *Name);
bool ProgramExists(const char *Name);

//
// The lines of a text, without their line feeds.
//
std::vector<std::string> Lines(const std::string &Text);

//
// The whole of a file (empty when it cannot be read).
//
std::string ReadWholeFile(const std::string &Path);

//
// Waits, at most 30 s, until no process holds the state directory's lock.
//
bool WaitForStateUnlocked(const std::string &State);

//
// What gtest prints for a run, to explain a failed expectation.
//
std::string Describe(const RUN_RESULT &Result);

class MachineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    //
    // standin --state <this test's directory> Args...
    //
    RUN_RESULT Standin(const std::vector<std::string> &Args, int Uid = -1);

    //
    // Velfo Args..., with STANDIN_STATE naming this test's directory.
    //
    RUN_RESULT Velfo(const std::vector<std::string> &Args, int Uid = -1);

    //
    // Starts the machine and fails the test at once when it does not start.
    //
    void StartMachine(const std::vector<std::string> &Options = {});

    //
    // Stops the machine and expects a clean stop (exit 0, nothing reported).
    //
    void StopMachine();

    //
    // Opens PATH with `standin open` (and the given options) and returns
    // the printed line.
    //
    std::string Open(const std::string &Path, const std::vector<std::string> &Options = {});

    //
    // The pid recorded in the state directory's lock file, or 0.
    //
    int MachinePid() const;

    std::string State;
};

//
// A test on a machine that runs with the driver loaded; skipped where the
// driver module or Velfo is not built.
//
class DriverMachineTest : public MachineTest
{
protected:
    void SetUp() override;
};
