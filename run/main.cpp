#include "run/cli.h"
#include "run/driver.h"

int main(int argc, char **argv)
{
    return kestrun_main(argc, argv, kestrun_run);
}
