// The operator's command line: its words read, the database opened as the service left it, and
// the command run.
#include "results/admin/admin.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "results/admin/command.h"
#include "results/view/text.h"

// Written by hand: the command table, the option names in parse and the default limit in
// admin_args have to be kept in step with it.
const char admin_usage[] =
    "usage: kestrun-results admin --db FILE|postgresql://... COMMAND [ARGUMENTS] [options]\n"
    "\n"
    "The site operator's commands, safe while the service runs on the same database. Each\n"
    "change is recorded with the operator (the user running the command), the time and the\n"
    "reason; `actions` lists them.\n"
    "\n"
    "  list [--state S] [--limit N]  the newest runs of each workload suite: S is verified,\n"
    "                           pending, rejected, unverifiable, withdrawn or any (default any)\n"
    "  show RUN                 a run: its verdict, withdrawal, reports and the actions on it\n"
    "  withdraw RUN --reason TEXT  withdraw a run: kept whole with its verdict, its page says\n"
    "                           so, left out of every ranking; closes its open reports\n"
    "  restore RUN [--reason TEXT]  undo a withdrawal\n"
    "  reverify RUN|--all [--state S] [--reason TEXT]  verify runs again (after the verifier\n"
    "                           or the limits changed); each keeps its verdict until the new one\n"
    "  block ADDRESS|PREFIX [--until DATE] --reason TEXT  refuse submissions and reports from\n"
    "                           an IPv4 address or prefix, or an IPv6 /64 or shorter prefix,\n"
    "                           with 403 and the reason; DATE is YYYY-MM-DD[THH:MM[:SS]] UTC\n"
    "  unblock ADDRESS|PREFIX [--reason TEXT]  lift a block\n"
    "  blocks                   the blocks, in force or ended\n"
    "  reports [--all]          the open reports of visitors with their runs (--all: closed\n"
    "                           ones too); close them with withdraw RUN or dismiss\n"
    "  dismiss REPORT... --reason TEXT  close reports without withdrawing their runs\n"
    "  actions [--limit N]      the operator's actions, newest first (default 50)\n"
    "  backup --to FILE         SQLite: a consistent copy of the database, made with SQLite's\n"
    "                           online backup while the service writes (PostgreSQL: pg_dump)\n";

namespace {

struct command_def {
    const char *name;
    int (*run)(admin_context &c);
};

const command_def commands[] = {
    {"list", list_command},       {"show", show_command},         {"withdraw", withdraw_command},
    {"restore", restore_command}, {"reverify", reverify_command}, {"block", block_command},
    {"unblock", unblock_command}, {"blocks", blocks_command},     {"reports", reports_command},
    {"dismiss", dismiss_command}, {"actions", actions_command},   {"backup", backup_command},
};

// Takes options and words in any order: the first word that does not begin with two dashes is the
// command, the later ones are its subjects. Values are only stored here, apart from the range of
// --limit; each command checks those it uses. An option given twice keeps its last value.
admin_args parse(int argc, char **argv)
{
    admin_args a;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i], value;
        if (word == "-h" || word == "--help") {
            std::fputs(admin_usage, stdout);
            std::exit(0);
        }
        if (word.rfind("--", 0) != 0) {
            (a.command.empty() ? a.command : a.subjects.emplace_back()) = word;
            continue;
        }
        // Handled before the value is looked for, since it would otherwise swallow the next word.
        if (word == "--all") {
            a.all = true;
            continue;
        }
        // The split is at the first equals sign, so --reason=a=b gives the value "a=b". Without
        // one the next word is the value, even when it begins with dashes.
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
            word = word.substr(0, equals);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            admin_fail(word + " needs a value (see --help)");
        }
        if (word == "--db")
            a.database = value;
        else if (word == "--reason")
            a.reason = value;
        else if (word == "--until")
            a.until = value;
        else if (word == "--state")
            a.state = value;
        else if (word == "--to")
            a.to = value;
        else if (word == "--limit") {
            char *end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // "12x" stops strtol at the x, so *end is not the terminator. An empty value would
            // pass that test and needs its own. A number too large for long comes back as the
            // largest long and fails the range check.
            if (value.empty() || *end != '\0' || n < 1 || n > 100000)
                admin_fail("--limit needs a number from 1 to 100000, not \"" + value + "\"");
            a.limit = static_cast<int>(n);
        } else
            admin_fail("unknown option \"" + word + "\" (see --help)");
    }
    if (a.database.empty())
        admin_fail("--db is required: the service's SQLite file or postgresql:// URI");
    if (a.command.empty())
        admin_fail("which command? (see --help)");
    return a;
}

// Opens the database as a service of this version left it: never creates one (a mistyped path
// would otherwise be a new, empty database) and never upgrades one beneath a running service.
std::unique_ptr<result_store> open_store(const std::string &location)
{
    struct stat st {};
    if (!is_postgres_location(location) && ::stat(location.c_str(), &st) != 0)
        admin_fail("no database at " + location + ": " + std::strerror(errno));
    const std::vector<migration> &steps =
        is_postgres_location(location) ? postgres_migrations : sqlite_migrations;
    // The last step is taken as the newest, so both migration lists must be non-empty and end with
    // their highest version.
    const int newest = steps.back().version;
    int version = 0;
    try {
        version = static_cast<int>(open_connection(location)
                                       ->query("SELECT MAX(version) FROM schema_migrations")
                                       .integer(0, 0));
    } catch (const database_unavailable &) {
        // Passed on, so that a database that cannot be reached is not reported as a foreign one by
        // the next handler.
        throw;
    } catch (const database_error &) {
        admin_fail(location + " is not a kestrun-results database");
    }
    if (version < newest)
        admin_fail("the database has schema version " + std::to_string(version) +
                   ", older than this program's " + std::to_string(newest) +
                   ": start the service of this version on it once, which upgrades it");
    return std::make_unique<result_store>(location);
}

// The name recorded with each action. SUDO_USER is believed only when the real user is root,
// because anyone else could set the variable to any name. Otherwise the effective user's account
// name is used, or the bare uid when there is no account entry.
std::string operator_name()
{
    if (const char *sudo = std::getenv("SUDO_USER"); sudo && *sudo && ::getuid() == 0)
        return sudo;
    if (const passwd *p = ::getpwuid(::geteuid()))
        return p->pw_name;
    return "uid " + std::to_string(::geteuid());
}

} // namespace

// Leaves through std::exit and not an exception: run_admin's handler does not see it, and the
// local objects of the callers are not destroyed.
void admin_fail(const std::string &message)
{
    std::fprintf(stderr, "kestrun-results admin: %s\n", message.c_str());
    std::exit(1);
}

std::int64_t id_argument(const std::string &text, const char *what)
{
    // Eighteen digits at most keep the value within 64 bits, so stoll cannot overflow. Zero is
    // refused because find_reports and reverify_runs are given 0 to mean every run.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos ||
        std::stoll(text) == 0)
        admin_fail(std::string(what) + " \"" + text + "\" is not a number");
    return std::stoll(text);
}

// The reference points into c.args and is valid only as long as those arguments are.
const std::string &one_subject(const admin_context &c, const char *what)
{
    if (c.args.subjects.size() != 1)
        admin_fail(c.args.command + " takes one " + what + " (see --help)");
    return c.args.subjects.front();
}

std::string reason_of(const admin_context &c, bool required)
{
    std::string reason, why;
    if (c.args.reason && !plain_text(*c.args.reason, 500, false, &reason, &why))
        admin_fail("--reason: " + why);
    // Tested on what plain_text wrote and not on the option itself, so a missing --reason and one
    // that leaves no text are refused alike.
    if (required && reason.empty())
        admin_fail(c.args.command + " needs --reason TEXT: it is recorded, and shown");
    return reason;
}

std::string terminal_text(std::string_view text)
{
    std::string out;
    char escape[16];
    // Advances by whole code points. A length of 0 marks a byte that does not decode: it is
    // escaped alone and the scan resumes at the next byte, so a stray ff byte becomes \xff and the
    // text after it is still read.
    for (std::size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        const std::size_t n = utf8_code_point(text, i, &cp);
        // Unicode's direction marks, embeddings, overrides and isolates, which print nothing
        // themselves but can change the order in which the rest of the line appears.
        const bool bidi = cp == 0x061c || cp == 0x200e || cp == 0x200f ||
                          (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += escape;
            i += 1;
            continue;
        }
        if (control_character(cp) || bidi) {
            std::snprintf(escape, sizeof escape, "\\u{%x}", cp);
            out += escape;
        } else if (cp == '\\') {
            // Doubled, so that a backslash typed in the text cannot be mistaken for the start of
            // an escape written here.
            out += "\\\\";
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string time_text(std::int64_t ms)
{
    if (ms == 0)
        return "-";
    // The division drops the milliseconds: 1500 prints as 1970-01-01 00:00:01Z.
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
    return text;
}

int run_admin(int argc, char **argv)
{
    const admin_args args = parse(argc, argv);
    const command_def *found = nullptr;
    // The command is looked up before the database is opened, so a misspelt one fails without
    // touching it.
    for (const command_def &d : commands)
        if (args.command == d.name)
            found = &d;
    if (found == nullptr)
        admin_fail("unknown command \"" + args.command + "\" (see --help)");
    try {
        const std::unique_ptr<result_store> store = open_store(args.database);
        // The context holds references to the store and to args, so both have to outlive the
        // command's run.
        admin_context c{*store, args, operator_name()};
        return found->run(c);
    } catch (const std::exception &error) {
        admin_fail(std::string("database: ") + error.what());
    }
}
