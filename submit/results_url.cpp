/*
 * Fixes the address of the results service when the program is built.
 */
#include "build_config.h"
#include "submit/upload.h"

const char results_base_url[] = KESTRUN_RESULTS_URL;
