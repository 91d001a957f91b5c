/*
 * Gives kestrun_main the command line and the two actions it can start, and returns its status.
 */
#include "run/cli.h"
#include "run/driver.h"
#include "run/submit_file.h"

int main(int argc, char **argv)
{
    return kestrun_main(argc, argv, kestrun_run, kestrun_submit);
}
