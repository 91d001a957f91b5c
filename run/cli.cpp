/*
 * Turns the command line into a single call of one of two drivers. Options are read left to right
 * into a few flags, and neither driver runs until the whole line has been accepted; a bad or
 * conflicting option returns 1 at once.
 */
#include "run/cli.h"

#include <cstdio>
#include <cstring>

#include "submit/kept_result.h"

int kestrun_main(int argc, char **argv, run_driver_fn driver, submit_driver_fn submit)
{
    int verbose = 0;
    int upload_mode = 0;
    int system_check = 1;
    const char *submit_path = nullptr;
    // argv[0] may be missing or empty, and then g_program_name keeps the value it had.
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0')
        g_program_name = argv[0];

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0) {
            verbose = 1;
        } else if (std::strcmp(arg, "--upload") == 0) {
            // 0 means no choice yet, so repeating the same option is harmless and just the
            // opposite one is an error.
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
            // Checked here and again under --submit, so the conflict is caught in either order.
            if (submit_path != nullptr) {
                std::fprintf(stderr, "kestrun: --noupload conflicts with --submit\n");
                return 1;
            }
            upload_mode = 2;
        } else if (std::strcmp(arg, "--submit") == 0) {
            if (upload_mode == 2) {
                std::fprintf(stderr, "kestrun: --submit conflicts with --noupload\n");
                return 1;
            }
            if (submit_path != nullptr) {
                std::fprintf(stderr, "kestrun: --submit takes one file\n");
                return 1;
            }
            // The next argument is the file, whatever it looks like.
            if (i + 1 == argc) {
                std::fprintf(stderr, "kestrun: --submit needs a file\n");
                return 1;
            }
            // Stepping i past the file keeps the loop from reading it as an option: in "--submit
            // -v", -v is the path.
            submit_path = argv[++i];
        } else if (std::strcmp(arg, "--no-system-check") == 0) {
            system_check = 0;
        } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            // Returns before later arguments are looked at, so an unknown option after --help goes
            // unreported.
            std::printf("usage: %s [-v|--verbose] [--upload|--noupload] [--no-system-check] "
                        "[--submit FILE]\n",
                        argv[0]);
            return 0;
        } else {
            std::fprintf(stderr, "kestrun: unknown option '%s'\n", arg);
            return 1;
        }
    }
    // upload_mode can be just 0 or 1 here, because --noupload was refused above.
    if (submit_path != nullptr)
        return submit(submit_path, upload_mode);
    return driver(verbose, upload_mode, system_check);
}
