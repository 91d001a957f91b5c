#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "results/verification/verdict.h"
#include "results/verification/verify.h"

// The process that recomputes documents for the service's verification workers. It is forked
// before the service starts any thread and never starts one itself, and it forks a child of its
// own for each document. A child forked from the threaded service could inherit a lock that
// another thread held at that moment (the allocator's, a sanitizer's) and wait or spin on it for
// ever; a child of a single-threaded process cannot. It makes the verification inputs once, on
// its own time, and ends when the service closes its end or ends.
class verifier_process {
  public:
    verifier_process() = default;
    verifier_process(const verifier_process &) = delete;
    verifier_process &operator=(const verifier_process &) = delete;
    // Ends it, and every verification under way, and waits for it.
    ~verifier_process();

    // Forks it, from the thread that will outlive it (its end is tied to that thread's). False,
    // with errno, when it cannot be.
    bool start();

    // Hands one document to a child of its own, which verifies it within `limits` and at most
    // `cpu_limit_s` seconds of its CPU time. Returns the read end of the job's channel (read it
    // with verification_report), or -1 when the verifier cannot take the job (it has ended).
    int verify(const std::string &document, const verify_limits &limits,
               std::int64_t cpu_limit_s) const;

  private:
    int socket_ = -1;
    pid_t pid_ = -1;
};

// What a job's channel says, in this order: the child's process id as soon as it runs, its
// verdict when it has one, and how the child ended, once it has been reaped.
struct verification_report {
    pid_t child = 0;      // 0 until the child runs
    bool decided = false; // the verdict below came
    verdict outcome;
    bool ended = false; // the child was reaped (or could not be started: status -1)
    int status = -1;    // as waitpid gives it

    // Takes in what the channel gave; false once it says something malformed.
    bool read(const char *bytes, std::size_t length);

  private:
    std::string pending_;
};
