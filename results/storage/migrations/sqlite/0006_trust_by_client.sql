-- Outliers judged client by client, kernels kept apart in the rankings, copies told by their work
-- alone. The service recomputes every kept run's work hash (iterations, threads and checksums,
-- no longer the times), rejects what today's checks refuse, judges the outliers again and makes
-- the summaries afresh. Written so that it can be applied again.

-- A family's counted runs client by client, each client's in the order of their means, straight
-- from one index; the clock is read from it too.
DROP INDEX IF EXISTS results_by_family_mean;
CREATE INDEX IF NOT EXISTS results_by_family_client ON results (workload_suite, family, state,
                                                                outlier_factor, client_hash,
                                                                mean_all, clock_mhz);

-- The summaries gain a kernel: '' for a processor's runs whatever their kernel, as before, and for
-- the RAW Extended Instructions row (over every clock) one more per kernel its runs ran, which
-- the rankings of that row list apart.
DROP TABLE IF EXISTS cpu_summaries;
CREATE TABLE cpu_summaries (
    workload_suite TEXT NOT NULL,
    cpu TEXT NOT NULL,
    clock_mhz INTEGER NOT NULL,
    test_set INTEGER NOT NULL,
    thread_mode INTEGER NOT NULL,
    row_index INTEGER NOT NULL,
    kernel TEXT NOT NULL,
    family TEXT NOT NULL,
    runs INTEGER NOT NULL,
    minimum REAL NOT NULL,
    lower_quartile REAL NOT NULL,
    median REAL NOT NULL,
    upper_quartile REAL NOT NULL,
    maximum REAL NOT NULL,
    PRIMARY KEY (workload_suite, cpu, clock_mhz, test_set, thread_mode, row_index, kernel)
) WITHOUT ROWID;
CREATE INDEX cpu_summaries_ranked ON cpu_summaries (workload_suite, test_set, thread_mode,
                                                    row_index, clock_mhz, median);
CREATE INDEX cpu_summaries_by_family ON cpu_summaries (workload_suite, test_set, thread_mode,
                                                       row_index, clock_mhz, family, median);
