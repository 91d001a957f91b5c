-- Every accepted document exactly as received, the fields taken from it, and where its
-- verification stands. A result is pending exactly while it has a row in verification_jobs.
CREATE TABLE results (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    client_hash BYTEA NOT NULL,
    claim_hash BYTEA NOT NULL UNIQUE,
    document_hash BYTEA NOT NULL UNIQUE,
    state TEXT NOT NULL DEFAULT 'pending'
        CHECK (state IN ('pending', 'verified', 'rejected', 'unverifiable')),
    simd_kernel TEXT NOT NULL DEFAULT '',
    verdict_row TEXT NOT NULL DEFAULT '',
    verdict_reason TEXT NOT NULL DEFAULT '',
    verified_ms BIGINT,
    verify_cpu_ms BIGINT,
    workload_suite TEXT NOT NULL,
    version TEXT NOT NULL,
    cpu TEXT NOT NULL,
    model TEXT NOT NULL,
    cpu_cores INTEGER NOT NULL,
    cpu_threads INTEGER NOT NULL,
    architecture TEXT NOT NULL,
    l1_cache_kb BIGINT NOT NULL,
    l2_cache_kb BIGINT NOT NULL,
    l3_cache_kb BIGINT NOT NULL,
    memory_mb BIGINT NOT NULL,
    operating_system TEXT NOT NULL,
    os_kernel TEXT NOT NULL,
    compiler TEXT NOT NULL,
    duration_ms BIGINT NOT NULL,
    sample_seconds INTEGER NOT NULL,
    background_cpu_average_percent DOUBLE PRECISION NOT NULL,
    background_cpu_peak_percent DOUBLE PRECISION NOT NULL,
    available_memory_mb BIGINT NOT NULL,
    process_count BIGINT NOT NULL,
    -- The 44 display figures as a JSON array in document order: raw_tests before real_tests,
    -- catalogue rows in order, multicore before singlecore.
    figures TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    document BYTEA NOT NULL
);
CREATE INDEX results_by_state ON results (workload_suite, state, id);
CREATE INDEX results_by_cpu ON results (cpu, workload_suite, state, id);

-- The verification queue: oldest first, taken by any worker of any instance.
CREATE TABLE verification_jobs (
    result_id BIGINT PRIMARY KEY REFERENCES results (id),
    queued_ms BIGINT NOT NULL
);

-- The figures of verified results, one row per measurement, for rankings: the order of a row's
-- figures, and of one processor's figures, comes straight from an index.
CREATE TABLE figures (
    result_id BIGINT NOT NULL REFERENCES results (id),
    test_set SMALLINT NOT NULL,     -- 0 raw_tests, 1 real_tests
    thread_mode SMALLINT NOT NULL,  -- 0 multicore, 1 singlecore
    row_index SMALLINT NOT NULL,    -- catalogue row 0 to 10
    workload_suite TEXT NOT NULL,
    cpu TEXT NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (result_id, test_set, thread_mode, row_index)
);
CREATE INDEX figures_ranked ON figures (workload_suite, test_set, thread_mode, row_index, value,
                                        result_id);
CREATE INDEX figures_by_cpu ON figures (workload_suite, test_set, thread_mode, row_index, cpu,
                                        value, result_id);

-- Secrets made once per database, shared by every instance (the key of client-address hashes).
CREATE TABLE service_keys (
    name TEXT PRIMARY KEY,
    value BYTEA NOT NULL
);
