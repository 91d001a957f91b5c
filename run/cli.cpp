#include "run/cli.h"

#include <cstdio>
#include <cstring>

int kestrun_main(int argc, char **argv, run_driver_fn driver)
{
    int verbose = 0;
    int upload_mode = 0;
    int system_check = 1;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0) {
            verbose = 1;
        } else if (std::strcmp(arg, "--upload") == 0) {
            if (upload_mode == 2) {
                std::fprintf(stderr, "kestrun: --upload conflicts with --noupload\n");
                return 1;
            }
            upload_mode = 1;
        } else if (std::strcmp(arg, "--noupload") == 0) {
            if (upload_mode == 1) {
                std::fprintf(stderr, "kestrun: --noupload conflicts with --upload\n");
                return 1;
            }
            upload_mode = 2;
        } else if (std::strcmp(arg, "--no-system-check") == 0) {
            system_check = 0;
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::printf("usage: %s [-v|--verbose] [--upload|--noupload] [--no-system-check]\n",
                        argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "kestrun: unknown option '%s'\n", arg);
            return 1;
        }
    }
    return driver(verbose, upload_mode, system_check);
}
