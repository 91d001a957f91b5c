-- What the web pages group, filter and rank by.

-- The processor family and the clock in MHz (0: not stated) as read from each result's texts, and
-- when its claim code last named it. The service fills family and clock for results kept before.
ALTER TABLE results ADD COLUMN family TEXT NOT NULL DEFAULT '';
ALTER TABLE results ADD COLUMN clock_mhz INTEGER NOT NULL DEFAULT 0;
ALTER TABLE results ADD COLUMN claim_edited_ms INTEGER;
CREATE INDEX results_by_family ON results (workload_suite, state, family, id);

ALTER TABLE figures ADD COLUMN clock_mhz INTEGER NOT NULL DEFAULT 0;
CREATE INDEX figures_by_cpu_clock ON figures (workload_suite, test_set, thread_mode, row_index,
                                              cpu, clock_mhz, value);

-- How each figure spreads over the verified runs of one processor name: over all of them
-- (clock_mhz -1) and over those of each clock (0: clock not stated). Brought up to date whenever
-- a run of the processor is verified.
CREATE TABLE cpu_summaries (
    workload_suite TEXT NOT NULL,
    cpu TEXT NOT NULL,
    clock_mhz INTEGER NOT NULL,
    test_set INTEGER NOT NULL,
    thread_mode INTEGER NOT NULL,
    row_index INTEGER NOT NULL,
    family TEXT NOT NULL,
    runs INTEGER NOT NULL,
    minimum REAL NOT NULL,
    lower_quartile REAL NOT NULL,
    median REAL NOT NULL,
    upper_quartile REAL NOT NULL,
    maximum REAL NOT NULL,
    PRIMARY KEY (workload_suite, cpu, clock_mhz, test_set, thread_mode, row_index)
) WITHOUT ROWID;
CREATE INDEX cpu_summaries_ranked ON cpu_summaries (workload_suite, test_set, thread_mode,
                                                    row_index, clock_mhz, median);
CREATE INDEX cpu_summaries_by_family ON cpu_summaries (workload_suite, test_set, thread_mode,
                                                       row_index, clock_mhz, family, median);

-- What a run's percentile is taken against: per figure, the sorted values of every verified run,
-- or of 1001 evenly spaced ranks once there are more (little-endian doubles). Refreshed now and
-- then, as the count of verified runs grows.
CREATE TABLE figure_quantiles (
    workload_suite TEXT NOT NULL,
    test_set INTEGER NOT NULL,
    thread_mode INTEGER NOT NULL,
    row_index INTEGER NOT NULL,
    runs INTEGER NOT NULL,
    computed_ms INTEGER NOT NULL,
    points BLOB NOT NULL,
    PRIMARY KEY (workload_suite, test_set, thread_mode, row_index)
);
