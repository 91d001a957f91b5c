#pragma once

// One whole benchmark run; returns 0 whenever it returns (fatal stops exit directly).
int kestrun_run(int verbose, int upload_mode, int system_check);
