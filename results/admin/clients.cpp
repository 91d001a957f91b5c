// The operator's commands on clients and what they sent: block, unblock, blocks; the reports of
// visitors (reports, dismiss); and the record of every action (actions).
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "results/admin/command.h"
#include "results/http/blocks.h"

namespace {

// "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM[:SS]" (UTC, a trailing Z allowed), as
// milliseconds since the epoch; 0 when the text is none of them.
std::int64_t date_ms(std::string text)
{
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
        text.pop_back();
    // The shape first, digit by digit: the numbers are then read from fixed places.
    bool shaped = false;
    // The shapes are 10, 16 and 19 characters long, so at most one of them is compared with the
    // text.
    for (const std::string shape : {"dddd-dd-dd", "dddd-dd-ddTdd:dd", "dddd-dd-ddTdd:dd:dd"})
        if (text.size() == shape.size()) {
            shaped = true;
            for (std::size_t i = 0; i < shape.size(); ++i)
                shaped = shaped &&
                         (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                          : text[i] == shape[i]);
        }
    if (!shaped)
        return 0;
    // A place past the end of the text reads as 0: "2026-01-31" has 10 characters, so the hour at
    // 11 is 0 and a bare date means midnight. The shape check has already made sure that stoi
    // meets digits.
    const auto at = [&](std::size_t from, std::size_t length) {
        return from < text.size() ? std::stoi(text.substr(from, length)) : 0;
    };
    std::tm t{};
    t.tm_year = at(0, 4) - 1900;
    t.tm_mon = at(5, 2) - 1;
    t.tm_mday = at(8, 2);
    t.tm_hour = at(11, 2);
    t.tm_min = at(14, 2);
    t.tm_sec = at(17, 2);
    // timegm rewrites t with the normalised fields, so the comparison below needs this copy of
    // what was typed.
    const std::tm asked = t;
    const std::time_t when = timegm(&t);
    // timegm carries 31 February over into March, hour 25 into the next day: refused.
    std::tm back{};
    gmtime_r(&when, &back);
    if (back.tm_year != asked.tm_year || back.tm_mon != asked.tm_mon ||
        back.tm_mday != asked.tm_mday || back.tm_hour != asked.tm_hour ||
        back.tm_min != asked.tm_min || back.tm_sec != asked.tm_sec)
        return 0;
    return static_cast<std::int64_t>(when) * 1000;
}

// Returns the network as network_text writes it, not as it was typed. Block and unblock both go
// through here, so that they name a network to the store in the same form.
std::string network_argument(const admin_context &c)
{
    client_network n;
    std::string why;
    if (!parse_network(one_subject(c, "address or prefix"), &n, &why))
        admin_fail(why);
    return network_text(n);
}

} // namespace

// Every argument is checked before the store is changed, so a refused command leaves no block
// behind. An until_ms of 0 stands for a block without an end, which is why date_ms can use 0 for a
// text it cannot read.
int block_command(admin_context &c)
{
    client_block b;
    b.network = network_argument(c);
    b.reason = reason_of(c, true);
    b.since_ms = now_milliseconds();
    if (c.args.until) {
        b.until_ms = date_ms(*c.args.until);
        if (b.until_ms == 0)
            admin_fail("--until needs YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC), not \"" +
                       *c.args.until + "\"");
        if (b.until_ms <= b.since_ms)
            admin_fail("--until " + *c.args.until + " has passed");
    }
    c.store.block_client(b, c.who);
    // The temporary string behind c_str() lives until the whole printf call is done, so the
    // pointer stays valid.
    std::printf("%s blocked%s: its submissions and reports are refused (a running service sees "
                "it within %lld s)\n",
                b.network.c_str(), b.until_ms ? (" until " + time_text(b.until_ms)).c_str() : "",
                static_cast<long long>(block_list::refresh_every.count()));
    return 0;
}

int unblock_command(admin_context &c)
{
    const std::string network = network_argument(c);
    if (!c.store.unblock_client(network, reason_of(c, false), c.who))
        admin_fail(network + " is not blocked");
    std::printf("%s unblocked\n", network.c_str());
    return 0;
}

int blocks_command(admin_context &c)
{
    // Read once, so that all blocks are judged in force or ended against the same moment.
    const std::int64_t now = now_milliseconds();
    for (const client_block &b : c.store.client_blocks())
        std::printf("%-24s since %s  %s  %s\n", b.network.c_str(), time_text(b.since_ms).c_str(),
                    b.until_ms == 0    ? "until unblocked"
                    : b.until_ms > now ? ("until " + time_text(b.until_ms)).c_str()
                                       : ("ended " + time_text(b.until_ms)).c_str(),
                    terminal_text(b.reason).c_str());
    return 0;
}

int reports_command(admin_context &c)
{
    // Grouped by run, each run once with where it stands.
    std::map<std::int64_t, std::vector<visitor_report>> by_run;
    // Run 0 asks for the reports of all runs, and the second argument limits them to open ones.
    // The returned list lives as long as the loop, so its elements can be moved out; the map then
    // orders the runs by ascending id.
    for (visitor_report &r : c.store.find_reports(0, !c.args.all))
        by_run[r.result_id].push_back(std::move(r));
    for (const auto &[id, reports] : by_run) {
        // A report may name a run that is no longer found; it is still listed, under "gone" and
        // without a processor.
        const std::optional<result_row> run = c.store.find_result(id);
        std::printf("run %lld: %s, %s\n", static_cast<long long>(id),
                    run ? shown_state(*run) : "gone",
                    run ? terminal_text(run->fields.cpu).c_str() : "");
        for (const visitor_report &r : reports) {
            std::fputs("  ", stdout);
            print_report(r);
        }
    }
    return 0;
}

int dismiss_command(admin_context &c)
{
    if (c.args.subjects.empty())
        admin_fail("dismiss takes the numbers of the reports to close");
    // All numbers are read before any report is closed, so a mistyped one leaves them all as they
    // were.
    std::vector<std::int64_t> ids;
    for (const std::string &s : c.args.subjects)
        ids.push_back(id_argument(s, "report"));
    const std::string reason = reason_of(c, true);
    const std::int64_t closed = c.store.dismiss_reports(ids, reason, c.who);
    std::printf("%lld report%s dismissed\n", static_cast<long long>(closed),
                closed == 1 ? "" : "s");
    // Reports closed by the call stay closed; only the exit status turns to 1. With three numbers
    // of which two were open, "2 reports dismissed" is printed, then the failure says that 1 of
    // them was not counted as open.
    if (closed < static_cast<std::int64_t>(ids.size()))
        admin_fail(std::to_string(static_cast<std::int64_t>(ids.size()) - closed) +
                   " of them were not open reports");
    return 0;
}

int actions_command(admin_context &c)
{
    // The empty subject sets no restriction, where show_command passes the subject of a single
    // run.
    for (const operator_action &a : c.store.find_actions("", c.args.limit))
        print_action(a);
    return 0;
}
