#include "submit/upload.h"
// TODO(pending)
void upload_results(const system_info *, const run_result *, const run_result *, const run_result *, const run_result *, std::uint64_t, const system_environment *) {}
