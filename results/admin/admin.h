#pragma once

// kestrun-results admin: the site operator's commands, run beside the service on its database
// (another process writing the same SQLite file, or another PostgreSQL client).

// Every command and option, for --help.
extern const char admin_usage[];

// The words after "admin"; returns the exit status (0 done, 1 refused or failed).
int run_admin(int argc, char **argv);
