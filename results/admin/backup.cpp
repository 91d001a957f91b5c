// backup: a copy of an SQLite database while the service writes to it.
#include <cstdio>

#include "results/admin/command.h"
#include "results/storage/backup.h"

// The copy is made from the location given with --db; the open store only tells which kind of
// database it is and records the action.
int backup_command(admin_context &c)
{
    if (!c.args.subjects.empty() || !c.args.to || c.args.to->empty())
        admin_fail("backup takes --to FILE and nothing else");
    if (c.store.postgres())
        admin_fail("backup copies an SQLite file; back PostgreSQL up with pg_dump -Fc (see the "
                   "README's operator section)");
    const std::string &to = *c.args.to;
    const std::int64_t bytes = backup_sqlite(c.args.database, to);
    // Recorded after the copy, so the copy does not contain the action that made it.
    c.store.record_action({0, now_milliseconds(), c.who, "backup", to, reason_of(c, false)});
    std::printf("backed up to %s (%lld bytes)\n", terminal_text(to).c_str(),
                static_cast<long long>(bytes));
    return 0;
}
