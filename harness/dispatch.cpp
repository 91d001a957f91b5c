/*
 * Runs one workload on several threads at once, each with its own job record and workspace, and
 * adds up their checksums; g_ws must already hold a workspace for each thread.
 */
#include "harness/runner.h"
#include "harness/xalloc.h"

#include <cstdlib>

workspace *g_ws = nullptr;
std::int32_t g_ncores = 1;
int (*g_thread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                       void *) = pthread_create;

void *job_entry(void *job_record)
{
    job *j = static_cast<job *>(job_record);
    j->checksum = j->run(j->iterations, j->ws);
    return nullptr;
}

std::uint64_t dispatch(test_fn run, std::uint64_t iterations, std::int32_t threads)
{
    job *jobs = static_cast<job *>(xalloc(static_cast<std::size_t>(threads) * sizeof(job)));
    pthread_t *handles = nullptr;
    if (threads > 1)
        handles = static_cast<pthread_t *>(
            xalloc(static_cast<std::size_t>(threads - 1) * sizeof(pthread_t)));

    for (std::int32_t i = 0; i < threads; ++i)
        jobs[i] = job{run, iterations, &g_ws[i], 0};

    // Handles are filled by this count and not by i, so a failed start leaves no gap and the join
    // loop meets only real threads.
    std::int32_t started = 0;
    for (std::int32_t i = 1; i < threads; ++i) {
        if (g_thread_create(&handles[started], nullptr, job_entry, &jobs[i]) == 0)
            ++started;
        else
            job_entry(&jobs[i]); // lower parallelism, same checksum
    }
    job_entry(&jobs[0]);
    for (std::int32_t i = 0; i < started; ++i)
        pthread_join(handles[i], nullptr);

    // Read only after the joins. Unsigned addition wraps and ignores order, so the finishing order
    // cannot change the sum.
    std::uint64_t sum = 0;
    for (std::int32_t i = 0; i < threads; ++i)
        sum += jobs[i].checksum;

    std::free(handles);
    std::free(jobs);
    return sum;
}
