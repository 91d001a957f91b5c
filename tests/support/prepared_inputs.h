#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "harness/runner.h"
#include "workloads/inputs.h"

// Generates the real inputs for `workers` workspaces without the preparation notice on the
// test's output, and releases them again.
inline void prepare_inputs_quietly(std::int32_t workers)
{
    g_ncores = workers;
    ::testing::internal::CaptureStdout();
    prepare_workloads();
    ::testing::internal::GetCapturedStdout();
}

inline void release_prepared_inputs()
{
    release_workloads();
    g_ncores = 1;
}
