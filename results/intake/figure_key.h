#pragma once

#include <string>

#include "harness/catalogue.h"

// The two test arrays of a document (the RAW and REAL suites) and the two measurements of each
// row. The values are the positions in the document and the numbers stored in the database.
enum class test_set { raw = 0, real = 1 };
enum class thread_mode { multicore = 0, singlecore = 1 };
inline constexpr int test_set_count = 2;
inline constexpr int thread_mode_count = 2;
inline constexpr int figure_count = test_set_count * test_count * thread_mode_count;

// One measurement of a run: suite, catalogue row and thread mode.
struct figure_key {
    test_set set = test_set::raw;
    int row = 0;
    thread_mode mode = thread_mode::multicore;

    friend constexpr bool operator==(figure_key, figure_key) = default;
};

// The key's position in document order (raw_tests before real_tests, rows in catalogue order,
// multicore before singlecore), and back.
constexpr int figure_index(figure_key k)
{
    return (static_cast<int>(k.set) * test_count + k.row) * thread_mode_count +
           static_cast<int>(k.mode);
}
constexpr figure_key figure_at(int index)
{
    return {static_cast<test_set>(index / (test_count * thread_mode_count)),
            (index / thread_mode_count) % test_count,
            static_cast<thread_mode>(index % thread_mode_count)};
}
static_assert(figure_at(figure_index({test_set::real, 9, thread_mode::singlecore})) ==
              figure_key{test_set::real, 9, thread_mode::singlecore});

constexpr const char *test_set_name(test_set s)
{
    return s == test_set::raw ? "raw" : "real";
}
// The document's name of a thread mode, in its members and the reasons that point at them.
constexpr const char *thread_mode_name(thread_mode m)
{
    return m == thread_mode::multicore ? "multicore" : "singlecore";
}
// The service's word for it, in queries, JSON, CSV and the pages' data attributes: a machine of
// one thread measures "all" on one thread too.
constexpr const char *threads_word(thread_mode m)
{
    return m == thread_mode::multicore ? "all" : "one";
}
// "raw.primes.all"
std::string figure_name(figure_key k);
// A figure's name as an older release stored it ("raw.primes.multicore") in today's words; any
// other text unchanged.
std::string figure_name_of_stored(const std::string &stored);
