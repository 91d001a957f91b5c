-- What makes a verdict worth trusting, and a queue that is fair to every client.

-- The measured work of a run (iterations, threads, checksum and time of every measurement): a
-- second document with the same work is a copy of the first, however its other texts differ.
ALTER TABLE results ADD COLUMN work_hash BYTEA;
CREATE UNIQUE INDEX results_by_work ON results (work_hash);

-- A verified run's geometric means of its figures (latency inverted): over all 44, and over the
-- 11 of each suite and thread mode. 0 until it is verified.
ALTER TABLE results ADD COLUMN mean_all DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE results ADD COLUMN mean_raw_multicore DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE results ADD COLUMN mean_raw_singlecore DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE results ADD COLUMN mean_real_multicore DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE results ADD COLUMN mean_real_singlecore DOUBLE PRECISION NOT NULL DEFAULT 0;
-- A verified run far from its family's median: its mean_all over that median. 0 for a run that
-- is not an outlier. An outlier's figures are kept out of the figures table, so medians,
-- rankings and percentiles never count it.
ALTER TABLE results ADD COLUMN outlier_factor DOUBLE PRECISION NOT NULL DEFAULT 0;
CREATE INDEX results_by_family_mean ON results (workload_suite, family, clock_mhz, state,
                                                outlier_factor, mean_all);

-- Whose job it is, what it will cost (reference CPU-seconds), and its turn: a client's jobs are
-- numbered as they arrive behind that client's own, and workers take the lowest turn first, so
-- every client's next job comes before anyone's second.
ALTER TABLE verification_jobs ADD COLUMN client_hash BYTEA NOT NULL DEFAULT ''::bytea;
ALTER TABLE verification_jobs ADD COLUMN cost DOUBLE PRECISION NOT NULL DEFAULT 0;
ALTER TABLE verification_jobs ADD COLUMN turn BIGINT NOT NULL DEFAULT 0;
CREATE INDEX verification_jobs_by_turn ON verification_jobs (turn, result_id);
CREATE INDEX verification_jobs_by_client ON verification_jobs (client_hash);

-- Rejected and unverifiable results keep their fields and verdict; their document goes after a
-- while (an empty document), counted from the verdict.
CREATE INDEX results_by_verdict_time ON results (state, verified_ms);
