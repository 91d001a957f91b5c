#pragma once

// The verification queue's fair order and its bounds, on a connection inside the caller's
// transaction.
//
// Every job has a virtual finish time: it starts after the work its client already has waiting
// (that client's last finish) and no earlier than the queue's virtual clock, and ends its cost
// later; workers take the smallest first. The clock advances as jobs are finished, by each job's
// cost over the number of clients with work waiting, as a share of the workers would if every
// waiting client were served at once. A client with nothing waiting therefore starts at the
// clock and comes before every job of a client whose waiting work is longer than its own, however
// many clients that is; and a job that waits sees the clock reach it, so no stream of newcomers
// keeps it waiting for ever.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "results/storage/database.h"

// A result to be verified for a client, at a cost in reference CPU-seconds.
struct queue_entry {
    std::int64_t result_id = 0;
    std::string client_hash;
    double cost = 0.0;
    std::int64_t queued_ms = 0;
};

// Bounds on the work waiting, in reference CPU-seconds: what one client may have waiting, and
// all clients together. 0: no bound.
struct queue_bounds {
    double client_seconds = 0.0;
    double total_seconds = 0.0;
};

// What waits (and is being verified): jobs and their reference CPU-seconds.
struct queue_totals {
    std::int64_t jobs = 0;
    double seconds = 0.0;
};

// The work waiting in all, and for each of `clients` (0 for a client with none).
struct queued_work {
    queue_totals total;
    std::map<std::string, double> client_seconds;
};
queued_work queued_now(sql_connection &db, const std::vector<std::string> &clients);

// Queues the results at their clients' fair places, in the order given (a client's entries one
// after another). On PostgreSQL the workers of every instance hear of it when the transaction
// commits (NOTIFY on job_channel).
void enqueue(sql_connection &db, const std::vector<queue_entry> &entries);

// Advances the queue's virtual clock past a job that is finished; before its row is removed.
void advance_queue_clock(sql_connection &db, std::int64_t result_id);

// The channel on which PostgreSQL tells listening workers that jobs were queued.
inline constexpr const char *job_channel = "kestrun_jobs";
