-- A queue fair to every client however many addresses flood it (storage/queue.cpp): each job's
-- place is its virtual finish time, after the work its client already has waiting and no
-- earlier than the queue's virtual clock, which advances as work is done, by each job's cost
-- over the number of clients waiting.
ALTER TABLE verification_jobs ADD COLUMN finish DOUBLE PRECISION NOT NULL DEFAULT 0;
-- The jobs queued before keep their order within each client.
UPDATE verification_jobs SET finish = (
    SELECT SUM(j.cost) FROM verification_jobs j
    WHERE j.client_hash = verification_jobs.client_hash
      AND (j.turn < verification_jobs.turn
           OR (j.turn = verification_jobs.turn AND j.result_id <= verification_jobs.result_id)));
DROP INDEX verification_jobs_by_turn;
ALTER TABLE verification_jobs DROP COLUMN turn;
CREATE INDEX verification_jobs_in_order ON verification_jobs (finish, result_id);

CREATE TABLE verification_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    virtual_seconds DOUBLE PRECISION NOT NULL
);
INSERT INTO verification_clock (id, virtual_seconds) VALUES (1, 0);
