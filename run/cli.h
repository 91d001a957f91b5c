#pragma once

// The run driver's signature: verbose flag, upload mode (0 ask, 1 upload, 2 don't), system check.
using run_driver_fn = int (*)(int verbose, int upload_mode, int system_check);

// The driver of --submit FILE: the file's path and the upload mode (0 ask, 1 upload).
using submit_driver_fn = int (*)(const char *path, int upload_mode);

// Examines the arguments; prints usage or an error and returns its status, or calls `submit`
// when --submit names a file and `driver` otherwise, and returns its result.
int kestrun_main(int argc, char **argv, run_driver_fn driver, submit_driver_fn submit);
