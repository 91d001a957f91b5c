#include "workloads/workloads.h"
// TODO(pending): real workload
std::uint64_t run_int32(std::uint64_t, workspace *) { return 0; }
std::uint64_t run_int(std::uint64_t, workspace *) { return 0; }
