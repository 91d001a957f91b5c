#pragma once

#include <cstdint>

#include "harness/runner.h"
#include "tests/support/captured.h"
#include "workloads/inputs.h"

// Generates the real inputs for `workers` workspaces without the preparation notice on the
// test's output, and releases them again.
inline void prepare_inputs_quietly(std::int32_t workers)
{
    g_ncores = workers;
    captured notice;
    prepare_workloads(notice.file);
}

inline void release_prepared_inputs()
{
    release_workloads();
    g_ncores = 1;
}
