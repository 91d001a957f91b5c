-- What the model pages and the filters of the front page read.

-- The identifier of each result's model (model_identifier of its texts; '' when they name none).
-- The service fills it for results kept before.
ALTER TABLE results ADD COLUMN model_id TEXT NOT NULL DEFAULT '';
-- A model's runs newest first, and all that its page ranks them by, from the index alone.
CREATE INDEX results_by_model ON results (workload_suite, state, model_id, id, cpu, clock_mhz,
                                          outlier_factor, mean_raw_multicore,
                                          mean_raw_singlecore, mean_real_multicore,
                                          mean_real_singlecore);

-- Every processor name kept, once: a filter by part of a name reads these names, a few hundred
-- where there are a hundred thousand runs, and then each matching name's newest runs from
-- results_by_cpu.
CREATE TABLE processor_names (
    cpu TEXT PRIMARY KEY
) WITHOUT ROWID;
INSERT INTO processor_names (cpu) SELECT DISTINCT cpu FROM results;
