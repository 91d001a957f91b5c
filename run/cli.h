#pragma once

// The run driver's signature: verbose flag, upload mode (0 ask, 1 upload, 2 don't), system check.
using run_driver_fn = int (*)(int verbose, int upload_mode, int system_check);

// Examines the arguments; prints usage or an error and returns its status, or calls `driver`
// with the three settings and returns its result.
int kestrun_main(int argc, char **argv, run_driver_fn driver);
