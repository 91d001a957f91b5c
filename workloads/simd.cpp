#include "workloads/workloads.h"
// TODO(pending): real workload
std::uint64_t run_simd(std::uint64_t, workspace *) { return 0; }
