#pragma once

// The records that go into the results database and come out of it: a result on its way in, a
// stored result, the queries of lists and rankings and what they return. Everything that reads
// or shows results (columns, formats, pages) needs these, not the store itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/intake/document.h"
#include "results/verification/verdict.h"
#include "results/view/means.h"
#include "results/view/statistics.h"

// A checked document on its way into the database.
struct new_result {
    std::string document; // exactly as received
    submission fields;
    std::int64_t received_ms = 0;
    std::string client_hash;   // keyed hash of the client's address (16 bytes)
    std::string claim_hash;    // SHA-256 of the claim code (32 bytes)
    std::string document_hash; // SHA-256 of the document (32 bytes): a replay is kept once
    std::string work_hash;     // work_hash_of the fields: another document of it is a copy
    // Pending, to be verified at `cost` reference CPU-seconds; or already rejected (a physical
    // limit), kept with its verdict and never queued.
    verdict decided;
    double cost = 0.0;
};

// A stored result. `fields.results[i].display_metric` holds figure i; the other members of the
// measurements are only in the document.
struct result_row {
    std::int64_t id = 0;
    std::int64_t received_ms = 0;
    verify_state state = verify_state::pending;
    std::string simd_kernel;
    std::string verdict_row;
    std::string verdict_reason;
    std::int64_t verified_ms = 0; // 0 while pending
    double verify_cpu_seconds = 0.0;
    submission fields{};
    std::string display_name;
    std::string note;
    std::int64_t claim_edited_ms = 0; // 0 while the claim code has not named it
    std::string family;               // processor_family of the processor name
    std::string model_id;             // model_identifier of the texts; empty when they name none
    int clock_mhz = 0;                // clock_mhz of the texts; 0 when they state none
    run_means means;                  // of a verified run; 0 before
    // A verified run's means.all over the median of its family's clients (or of its clock's,
    // when stated and further from it); 0 for a run that is not an outlier.
    double outlier_factor = 0.0;
    std::string document;    // filled by find_result only; empty once retention dropped it
    double sort_value = 0.0; // the figure a list is sorted by
    // Withdrawn by the site's operator (0: not), and why: kept with its verdict, but left out of
    // every ranking, median, percentile and headline.
    std::int64_t withdrawn_ms = 0;
    std::string withdrawn_reason;

    bool withdrawn() const { return withdrawn_ms != 0; }
    // Verified and not withdrawn: a run that is set against others.
    bool stands() const { return state == verify_state::verified && !withdrawn(); }

    double figure_mean(test_set set, thread_mode mode) const
    {
        return means.of[static_cast<int>(set)][static_cast<int>(mode)];
    }
};

// The state a run is shown in: its verdict, or "withdrawn" once the operator withdrew it.
inline const char *shown_state(const result_row &r)
{
    return r.withdrawn() ? "withdrawn" : verify_state_name(r.state);
}

enum class result_order { newest, oldest, figure_ascending, figure_descending };

// When a verified run is an outlier: once its family (or its clock, when stated) has counted runs
// from at least `clients` clients, a run whose mean over the median of the clients' medians is
// above `above` or below 1 / `below`.
struct outlier_rule {
    std::int64_t clients = 5;
    double above = 2.0;
    double below = 3.0;
};

// One page of results. Sorting by a figure covers verified results only (their figures are
// ranked); the cursor is the last row of the previous page.
struct result_query {
    std::string workload_suite;
    std::string cpu;    // exact processor name; empty for any
    std::string family; // processor family; empty for any
    std::string model;  // model identifier; empty for any
    std::string text;   // part of the processor name, any case; empty for any
    // Runs of this verdict that are not withdrawn; nullopt for any, withdrawn or not.
    std::optional<verify_state> state;
    bool withdrawn = false;           // withdrawn runs only (of `state`, when given)
    std::optional<figure_key> figure; // the figure sorted by, for the figure orders
    result_order order = result_order::newest;
    int limit = 50;
    bool after = false;
    std::int64_t after_id = 0;
    double after_value = 0.0;
};

// How the figures spread over the verified runs of one processor name: every run (clock_mhz
// -1), or the runs of one clock (0: clock not stated).
struct spread_group {
    int clock_mhz = -1;
    std::int64_t runs = 0;
    spread figures[figure_count]; // by figure_index
};

struct processor_summary {
    std::string cpu;
    std::string family;
    std::vector<spread_group> groups; // every run first, then the clocks in ascending order
};

// One processor in a ranking of one figure by its median.
struct ranked_processor {
    std::string cpu;
    std::string family;
    std::int64_t runs = 0;
    double median = 0.0;
    std::string kernel; // on the RAW Extended Instructions row, the kernel its runs ran; else ""
};

enum class ranking_order { best, worst, most_runs, name };

// The processors of one suite and thread mode, each test ranked on its own.
struct ranking_query {
    std::string workload_suite;
    test_set set = test_set::raw;
    thread_mode mode = thread_mode::multicore;
    std::string family; // empty for any
    std::string model;  // a model identifier: the processors of its verified runs; empty for any
    std::string text;   // part of the processor name, any case; empty for any
    ranking_order order = ranking_order::best;
    int limit = 10; // processors per test
};
using rankings = std::array<std::vector<ranked_processor>, test_count>;

// A verified run of one model as its page ranks it (read from an index alone).
struct model_run {
    std::int64_t id = 0;
    std::string cpu;
    int clock_mhz = 0;
    double outlier_factor = 0.0;
    double mean = 0.0; // result_row::figure_mean of the suite and thread mode asked for
};

// What the percentiles of one workload suite are taken against (see percentile_points).
struct figure_points {
    std::int64_t runs[figure_count] = {};
    std::vector<double> points[figure_count];
};

struct verification_job {
    std::int64_t result_id = 0;
    std::string document;
    bool again = false; // the run had a verdict: the operator has it verified again
    double cost = 0.0;  // reference CPU-seconds
};
