#pragma once

#include <cstdint>

#include "workloads/workloads.h"

// Keeps the suite selector for a scope: saved on construction (which may also select a suite) and
// put back on destruction, so that no test leaves its choice to the next. Tests and fixtures that
// switch suites in a loop hold one for their whole length.
struct backend_scope {
    std::int32_t saved = g_c_backend;
    backend_scope() = default;
    explicit backend_scope(std::int32_t backend) { g_c_backend = backend; }
    ~backend_scope() { g_c_backend = saved; }
    backend_scope(const backend_scope &) = delete;
    backend_scope &operator=(const backend_scope &) = delete;
};

// f() with the selector set to `backend`, restored afterwards.
template <typename F>
auto in_suite(std::int32_t backend, F f)
{
    const backend_scope scope(backend);
    return f();
}

// One call of a run function in a suite.
inline std::uint64_t run_in_suite(std::int32_t backend, test_fn run, std::uint64_t iterations,
                                  workspace *ws)
{
    const backend_scope scope(backend);
    return run(iterations, ws);
}
