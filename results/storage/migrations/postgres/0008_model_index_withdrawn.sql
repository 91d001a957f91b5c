-- A model's page and filters leave withdrawn runs out: the index they read from alone carries
-- the withdrawal too, so that they still need no row of the table.
DROP INDEX results_by_model;
CREATE INDEX results_by_model ON results (workload_suite, state, model_id, id)
    INCLUDE (cpu, clock_mhz, outlier_factor, mean_raw_multicore, mean_raw_singlecore,
             mean_real_multicore, mean_real_singlecore, withdrawn_ms);
