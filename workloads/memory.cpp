#include "workloads/workloads.h"
// TODO(pending): real workload
std::uint64_t run_chase(std::uint64_t, workspace *) { return 0; }
std::uint64_t run_stream(std::uint64_t, workspace *) { return 0; }
