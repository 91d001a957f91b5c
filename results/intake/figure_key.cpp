/*
 * Builds dotted figure names, and rewrites stored names that end in a document's thread mode.
 */
#include "results/intake/figure_key.h"

std::string figure_name(figure_key k)
{
    return std::string(test_set_name(k.set)) + "." + ids[k.row] + "." + threads_word(k.mode);
}

std::string figure_name_of_stored(const std::string &stored)
{
    for (thread_mode m : {thread_mode::multicore, thread_mode::singlecore}) {
        const std::string old = std::string(".") + thread_mode_name(m);
        // For "raw.primes.multicore", 20 - 10 + 1 keeps the 11 characters of "raw.primes.", and
        // "all" follows.
        if (stored.size() > old.size() &&
            stored.compare(stored.size() - old.size(), old.size(), old) == 0)
            return stored.substr(0, stored.size() - old.size() + 1) + threads_word(m);
    }
    return stored;
}
