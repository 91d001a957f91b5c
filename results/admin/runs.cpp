// The operator's commands on runs: list, show, withdraw, restore, reverify.
#include <cstdio>

#include "results/admin/command.h"

namespace {

// --state as a list query reads it: a verdict of runs not withdrawn, the withdrawn runs, or any.
void read_state(const admin_context &c, result_query *q)
{
    // "withdrawn" is not a verdict and sets a flag of its own. With "any" the query is left as
    // result_query initialises it.
    const std::string state = c.args.state.value_or("any");
    if (state == "withdrawn")
        q->withdrawn = true;
    else if (state == "verified" || state == "pending" || state == "rejected" ||
             state == "unverifiable")
        q->state = verify_state_named(state);
    else if (state != "any")
        admin_fail("--state must be verified, pending, rejected, unverifiable, withdrawn or any");
}

// Also called for its refusal alone: withdraw and restore use it to tell a missing run from one in
// the wrong state.
result_row run_of(admin_context &c, std::int64_t id)
{
    std::optional<result_row> r = c.store.find_result(id);
    if (!r)
        admin_fail("there is no run " + std::to_string(id));
    return std::move(*r);
}

// Leaves out the empty parts, and names the row only when there is a reason. Kernel "k", row
// "primes" and reason "bad sum" add ", kernel k: primes: bad sum" to the state's name. The parts
// are joined unescaped, so the caller has to pass the result through terminal_text before printing
// it.
std::string verdict_text(const result_row &r)
{
    std::string text = verify_state_name(r.state);
    if (!r.simd_kernel.empty())
        text += ", kernel " + r.simd_kernel;
    if (!r.verdict_reason.empty())
        text += ": " + (r.verdict_row.empty() ? "" : r.verdict_row + ": ") + r.verdict_reason;
    return text;
}

void print_run_line(const result_row &r)
{
    // The processor name and the reason are stored texts, so they are escaped before they reach
    // the terminal.
    std::printf("%-8lld %-13s %s  %s%s%s\n", static_cast<long long>(r.id), shown_state(r),
                time_text(r.received_ms).c_str(), terminal_text(r.fields.cpu).c_str(),
                r.withdrawn() ? "  withdrawn: " : "",
                r.withdrawn() ? terminal_text(r.withdrawn_reason).c_str() : "");
}

} // namespace

void print_report(const visitor_report &r)
{
    std::printf("report %lld  run %lld  %s  %s  %s%s%s\n", static_cast<long long>(r.id),
                static_cast<long long>(r.result_id), time_text(r.received_ms).c_str(),
                r.closed_ms ? r.outcome.c_str() : "open", report_reason_label(r.reason).c_str(),
                r.note.empty() ? "" : ": ", terminal_text(r.note).c_str());
}

void print_action(const operator_action &a)
{
    // The subject is escaped as well, since it can be free text: backup records the file name it
    // was given.
    std::printf("%s  %s  %s %s%s%s\n", time_text(a.at_ms).c_str(),
                terminal_text(a.operator_name).c_str(), a.action.c_str(),
                terminal_text(a.subject).c_str(), a.reason.empty() ? "" : ": ",
                terminal_text(a.reason).c_str());
}

int list_command(admin_context &c)
{
    result_query q;
    read_state(c, &q);
    q.limit = c.args.limit;
    // One query is made for each suite, so the limit holds per suite and not for the whole list:
    // with three suites --limit 10 can print up to 30 lines.
    for (const std::string &suite : known_workload_suites()) {
        q.workload_suite = suite;
        for (const result_row &r : c.store.list_results(q))
            print_run_line(r);
    }
    return 0;
}

int show_command(admin_context &c)
{
    const std::int64_t id = id_argument(one_subject(c, "run"), "run");
    const result_row r = run_of(c, id);
    const submission &f = r.fields;
    std::printf("run %lld: %s\n", static_cast<long long>(id), shown_state(r));
    std::printf("  verdict     %s\n", terminal_text(verdict_text(r)).c_str());
    if (r.withdrawn())
        std::printf("  withdrawn   %s: %s\n", time_text(r.withdrawn_ms).c_str(),
                    terminal_text(r.withdrawn_reason).c_str());
    // A pending run waits for its first verdict. In any other state the run already has one, so
    // being queued means it is to be verified again.
    if (c.store.queued_for_verification(id))
        std::printf("  queued      for verification%s\n",
                    r.state == verify_state::pending ? "" : " again");
    std::printf("  processor   %s\n", terminal_text(f.cpu).c_str());
    std::printf("  model       %s\n", terminal_text(f.model).c_str());
    std::printf("  workload    %s\n", terminal_text(f.workload_suite).c_str());
    std::printf("  received    %s\n", time_text(r.received_ms).c_str());
    std::printf("  verified    %s\n", time_text(r.verified_ms).c_str());
    // Printed only for a factor above 0, so a run without one gets no line.
    if (r.outlier_factor > 0.0)
        std::printf("  outlier     %.3g times its family's median\n", r.outlier_factor);
    if (!r.display_name.empty())
        std::printf("  named       %s\n", terminal_text(r.display_name).c_str());
    if (!r.note.empty())
        std::printf("  note        %s\n", terminal_text(r.note).c_str());
    if (r.document.empty())
        std::printf("  document    dropped (--keep-documents)\n");
    // The false asks for closed reports too, unlike the count in withdraw_command.
    for (const visitor_report &report : c.store.find_reports(id, false))
        print_report(report);
    // Actions are found by their subject text, "run 7" for id 7, so the spelling here must match
    // the one they are recorded under. At most 1000 are asked for.
    for (const operator_action &a : c.store.find_actions("run " + std::to_string(id), 1000))
        print_action(a);
    return 0;
}

int withdraw_command(admin_context &c)
{
    const std::int64_t id = id_argument(one_subject(c, "run"), "run");
    const std::string reason = reason_of(c, true);
    // Counted first, because the withdrawal closes the open reports. The number serves only the
    // message below.
    const std::size_t open = c.store.find_reports(id, true).size();
    // A false result does not tell a missing run from one already withdrawn. run_of exits when the
    // run does not exist, so the second message is reached only for a run that does.
    if (!c.store.withdraw_run(id, reason, c.who)) {
        run_of(c, id);
        admin_fail("run " + std::to_string(id) + " is withdrawn already");
    }
    std::printf("run %lld withdrawn; %zu open report%s closed\n", static_cast<long long>(id), open,
                open == 1 ? "" : "s");
    return 0;
}

int restore_command(admin_context &c)
{
    const std::int64_t id = id_argument(one_subject(c, "run"), "run");
    // Resolved as in withdraw_command: run_of refuses a missing run, which leaves "not withdrawn"
    // as the remaining answer.
    if (!c.store.restore_run(id, reason_of(c, false), c.who)) {
        run_of(c, id);
        admin_fail("run " + std::to_string(id) + " is not withdrawn");
    }
    std::printf("run %lld restored\n", static_cast<long long>(id));
    return 0;
}

int reverify_command(admin_context &c)
{
    const std::string reason = reason_of(c, false);
    // Stays empty for "any" and when --state is not given, which puts no condition on the verdict.
    std::optional<verify_state> state;
    if (c.args.state) {
        if (*c.args.state != "verified" && *c.args.state != "rejected" &&
            *c.args.state != "unverifiable" && *c.args.state != "any")
            admin_fail("--state must be verified, rejected, unverifiable or any: a pending run "
                       "is in the queue already");
        if (*c.args.state != "any")
            state = verify_state_named(*c.args.state);
    }
    if (c.args.all) {
        if (!c.args.subjects.empty())
            admin_fail("reverify takes a run or --all, not both");
        // Id 0 stands for all runs, narrowed by the state if one was given. Finding none is no
        // failure here: it prints 0 and returns 0.
        const std::int64_t queued = c.store.reverify_runs(0, state, reason, c.who);
        std::printf("%lld run%s queued for verification again; each keeps its verdict until the "
                    "new one is written\n",
                    static_cast<long long>(queued), queued == 1 ? "" : "s");
        return 0;
    }
    const std::int64_t id = id_argument(one_subject(c, "run (or --all)"), "run");
    // Read before the run is queued: its state decides the refusals below and is the verdict named
    // in the last message.
    const result_row r = run_of(c, id);
    const std::string run = "run " + std::to_string(id);
    if (r.state == verify_state::pending)
        admin_fail(run + " is pending: it is in the queue already");
    if (r.document.empty())
        admin_fail(run + "'s document was dropped (--keep-documents): nothing is left to verify");
    // A missing run, a pending one and one without a document have been refused by now, so a count
    // of 0 is taken to mean that the run is in the queue already.
    if (c.store.reverify_runs(id, std::nullopt, reason, c.who) == 0)
        admin_fail(run + " is queued for verification already");
    std::printf("%s queued for verification again; it stays %s until the new verdict\n",
                run.c_str(), verify_state_name(r.state));
    return 0;
}
