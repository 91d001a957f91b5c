-- What the site's operator does beside the service: runs withdrawn (kept whole, with their
-- verdict, but out of every ranking), clients blocked, reports from visitors, and a record of
-- every action. A result also has a row in verification_jobs while the operator has it verified
-- again; its verdict stays until the new one is written.

-- Withdrawn by the operator at withdrawn_ms (NULL: not withdrawn), for withdrawn_reason. Its
-- figures are kept out of the figures table, as an outlier's are.
ALTER TABLE results ADD COLUMN withdrawn_ms BIGINT;
ALTER TABLE results ADD COLUMN withdrawn_reason TEXT NOT NULL DEFAULT '';

-- Every operator action: when, who ran the command, what (withdraw, restore, block, unblock,
-- dismiss, reverify, backup), on what ("run 42", "192.0.2.0/24", "report 7") and why.
CREATE TABLE operator_actions (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at_ms BIGINT NOT NULL,
    operator TEXT NOT NULL,
    action TEXT NOT NULL,
    subject TEXT NOT NULL,
    reason TEXT NOT NULL
);

-- Client addresses whose submissions are refused: an IPv4 network or an IPv6 prefix of 64 bits
-- or fewer, written as "address/length" with the host bits zero; until until_ms (NULL: until
-- unblocked). The service reads the table every few seconds.
CREATE TABLE blocked_clients (
    network TEXT PRIMARY KEY,
    since_ms BIGINT NOT NULL,
    until_ms BIGINT,
    reason TEXT NOT NULL
);

-- Runs that visitors pointed out: a reason of a short list and a note, open until the operator
-- closes it (outcome 'withdrawn' or 'dismissed'). A client has one open report per run.
CREATE TABLE reports (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    result_id BIGINT NOT NULL REFERENCES results (id),
    received_ms BIGINT NOT NULL,
    client_hash BYTEA NOT NULL,
    reason TEXT NOT NULL,
    note TEXT NOT NULL,
    closed_ms BIGINT,
    outcome TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX reports_open_once ON reports (result_id, client_hash) WHERE closed_ms IS NULL;
CREATE INDEX reports_open ON reports (result_id) WHERE closed_ms IS NULL;
