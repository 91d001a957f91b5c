#include "run/driver.h"
// TODO(pending)
int kestrun_run(int, int, int) { return 0; }
