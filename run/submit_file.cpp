/*
 * Sends a kept result again. Nothing is shown, asked or posted until load_kept_result accepts the
 * file; after that come the summary, the decision and the post. kestrun_submit only fills in the
 * built-in address, the time limit and the standard streams.
 */
#include "run/submit_file.h"

#include "run/console.h"
#include "submit/kept_result.h"
#include "submit/upload.h"

int submit_kept_result(const char *path, int upload_mode, const char *base_url, int timeout_ms,
                       std::FILE *in, std::FILE *out, std::FILE *err)
{
    // Static storage keeps the 131072-byte document off the stack, so two calls must not overlap.
    static kept_result kept;
    char problem[256];
    if (!load_kept_result(path, &kept, problem, sizeof problem)) {
        std::fprintf(err, "kestrun: %s: %s\n", path, problem);
        return 1;
    }
    print_kept_summary(out, path, kept);
    if (!decide_upload(upload_mode, base_url, in, out))
        return submit_not_uploaded;
    upload_endpoint endpoint;
    split_results_url(base_url, &endpoint);
    if (upload_document(out, err, &endpoint, timeout_ms, kept.document, kept.length) ==
        upload_outcome::linked)
        return 0;
    // The file already holds the document: no second copy.
    std::fprintf(out, "  Result still kept in %s\n", path);
    // The service given here may differ from the built-in one, so the test uses base_url.
    if (!names_results_service(base_url))
        print_how_to_submit(out, path, base_url);
    std::fflush(out);
    return submit_not_uploaded;
}

int kestrun_submit(const char *path, int upload_mode)
{
    return submit_kept_result(path, upload_mode, results_base_url, upload_timeout_ms, stdin, stdout,
                              stderr);
}
