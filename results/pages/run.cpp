/*
 * Gathers one stored run with its standing and similar runs, and renders them as the run's HTML
 * page. run_page answers the request: gather_run reads the store into a run_view, the report token
 * is added, and render_run turns the view into markup without reading the store. What appears
 * depends mainly on two conditions worked out early in render_run: whether the run stands as
 * verified, and whether its processor has enough runs for medians and percentiles.
 */
#include "results/pages/run.h"

#include <cstdio>
#include <ctime>

#include "results/pages/charts.h"
#include "results/pages/pages.h"
#include "results/pages/report.h"
#include "results/storage/store.h"
#include "results/view/formats.h"
#include "results/view/paths.h"

namespace {

// The state's name also goes into the class, so styling can tell the states apart. There is no
// default branch: a state added to verify_state without a case here would leave the paragraph
// empty.
html state_line(const result_row &r)
{
    std::string text;
    switch (r.state) {
    case verify_state::verified:
        text = std::string("Verified: ") + verified_meaning + ".";
        if (!r.simd_kernel.empty())
            text += " The RAW suite ran the " + kernel_label(r.simd_kernel) + ".";
        break;
    case verify_state::rejected:
        // With a verdict row the text reads "Rejected: row: reason"; without one the row and its
        // colon both go, giving "Rejected: reason".
        text = "Rejected: " + (r.verdict_row.empty() ? std::string() : r.verdict_row + ": ") +
               r.verdict_reason;
        break;
    case verify_state::pending:
        text = "Pending: the checksums are being recomputed";
        break;
    case verify_state::unverifiable:
        text = "Unverifiable: " + r.verdict_reason;
        break;
    }
    html h;
    return h.element(
        "p", {{"id", "state"}, {"class", std::string("state state-") + verify_state_name(r.state)}},
        text);
}

// One decimal, rounded by printf: 12.34 becomes "12.3%".
std::string percent_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", v);
    return text;
}

// Why a verified run shows no bars and no percentiles.
std::string too_few_runs(std::int64_t processor_runs)
{
    // Zero is worded like one, so the sentence never says "Only 0 runs"; from 2 upwards the number
    // is written out. render_run asks for this text only below standing_min_runs.
    const std::string first = processor_runs <= 1 ? "Only run of this processor so far"
                                                  : "Only " + std::to_string(processor_runs) +
                                                        " runs of this processor so far";
    return first + ": no median to stand against and no percentile until it has " +
           std::to_string(standing_min_runs) + " verified runs.";
}

// Builds two tables, the machine's facts and the background check, from the submitted fields and
// the flags in d.stated. Where a flag is false the row reads "not reported", so that the field's
// number is not printed as if the document had given it.
html machine_tables(const result_row &r, const run_description &d)
{
    const submission &f = r.fields;
    html h;
    // A fact this service wrote, one the document stated, and one it stated beside what this
    // service makes of it.
    auto fact = [&](const char *label, const std::string &text) {
        h.open("tr").element("th", {}, label).element("td", {}, text).close("tr");
    };
    auto said = [&](const char *label, const std::string &text) {
        h.open("tr").element("th", {}, label).open("td").user(text).close("td").close("tr");
    };
    // A name that differs from the raw text gives "name (raw)"; an empty or identical name gives
    // the raw text alone, so nothing appears twice. The id goes on the raw text in both branches.
    auto named = [&](const char *label, const char *id, const std::string &name,
                     const std::string &raw) {
        h.open("tr").element("th", {}, label).open("td");
        if (!name.empty() && name != raw)
            h.text(name)
                .text(" ")
                .open("span", {{"class", "raw"}})
                .text("(")
                .user(raw, id)
                .text(")")
                .close("span");
        else
            h.user(raw, id);
        h.close("td").close("tr");
    };
    h.element("h2", {}, "Machine").open("table", {{"id", "machine"}, {"class", "facts"}});
    named("Processor", "cpu-text", part_label(d.part), f.cpu);
    // The row gives up only when the document stated no model and there is no machine name either;
    // with one of them, named() decides what to show.
    if (!d.stated.model && d.machine_name.empty())
        fact("Model", "not reported (the program repeats the processor name)");
    else
        named("Model", "model", d.machine_name, f.model);
    fact("Family", d.part.family);
    fact("Clock", clock_text(r.clock_mhz));
    fact("Cores / threads", std::to_string(f.cpu_cores) + " / " + std::to_string(f.cpu_threads));
    fact("Memory", d.stated.memory ? std::to_string(f.memory_mb) + " MB" : "not reported");
    // Must keep the order of d.stated.caches, as level indexes both. Sizes 32 and 512 with the
    // third unstated give "L1 32 KB, L2 512 KB, L3 not reported".
    const std::int64_t caches[] = {f.l1_cache_kb, f.l2_cache_kb, f.l3_cache_kb};
    std::string cache_text;
    for (int level = 0; level < 3; ++level)
        cache_text += std::string(level ? ", " : "") + "L" + std::to_string(level + 1) + " " +
                      (d.stated.caches[level] ? std::to_string(caches[level]) + " KB"
                                              : std::string("not reported"));
    fact("Caches", cache_text);
    said("Architecture", f.architecture);
    said("Operating system", f.operating_system);
    if (d.stated.linux_kernel)
        said("Linux kernel", f.kernel);
    else
        fact("Linux kernel", "not reported");
    said("Compiler", f.compiler);
    said("Version", f.version);
    said("Workload suite", f.workload_suite);
    fact("Received", iso_time(r.received_ms));
    h.close("table").element("h2", {}, "Background check");
    h.open("table", {{"id", "background"}, {"class", "facts"}});
    // Without a background check the sample fields hold no measurement, so one row and a hint
    // replace the figures. This path returns early and has to close the table itself.
    if (!d.stated.background) {
        fact("Checked", "not checked");
        h.close("table").element("p", {{"class", "hint"}},
                                 "The run was made without the background check "
                                 "(--no-system-check), or the system's activity could not be "
                                 "read: nothing is known of what else the machine was doing.");
        return h;
    }
    fact("Sampled for", std::to_string(f.sample_seconds) + " s");
    fact("Other processes' CPU", percent_text(f.background_cpu_average_percent) + " on average, " +
                                     percent_text(f.background_cpu_peak_percent) + " at peak");
    fact("Available memory", d.stated.available_memory
                                 ? std::to_string(f.available_memory_mb) + " MB"
                                 : std::string("not reported"));
    fact("Processes",
         d.stated.processes ? std::to_string(f.process_count) : std::string("not reported"));
    return h.close("table");
}

// The headline figures against the reference run.
html headline_table(const links &to, const run_standing &s)
{
    html h;
    h.element("h2", {}, "Headline")
        .open("table", {{"id", "headline"}})
        .markup("<tr><th>Suite</th><th>All threads</th><th>One thread</th></tr>");
    // The order of the modes must match the header written above: all threads first, then one
    // thread. The enum values index s.headline, so they have to stay in step with that array's
    // layout.
    for (test_set set : {test_set::raw, test_set::real}) {
        h.open("tr").element("th", {}, std::string(suite_label(set)) + " suite");
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
            const double index = s.headline[static_cast<int>(set)][static_cast<int>(mode)];
            h.element("td",
                      {{"class", "index"},
                       {"data-suite", test_set_name(set)},
                       {"data-threads", threads_name(mode)},
                       {"data-index", exact_number(index)}},
                      factor_text(index));
        }
        h.close("tr");
    }
    return h.close("table")
        .open("p", {{"class", "hint"}})
        .text("Each headline figure is the geometric mean over the " + tests_text() +
              " of the run's figure divided by the same figure of the reference run, ")
        .element("a", {{"href", to.run(s.reference_run)}}, "run " + std::to_string(s.reference_run))
        .text(" (Memory Latency divided the other way round, so that above ×1 is faster).")
        .close("p");
}

} // namespace

// Returns nothing when the id is unknown, which run_page turns into a 404. The report token stays
// empty here, so a view rendered as gathered carries no report form; the caller adds the token.
std::optional<run_view> gather_run(result_store &store, std::int64_t id, std::int64_t reference_run)
{
    std::optional<result_row> found = store.find_result(id);
    if (!found)
        return std::nullopt;
    // The row is moved out of found, so from here on only v.run may be read; the standing and the
    // similar runs are both computed from it.
    run_view v{std::move(*found), {}, {}, {}};
    v.standing = standing_of(store, v.run, reference_run);
    v.similar = similar_runs(store, v.run, similar_shown);
    return v;
}

html render_run(const links &to, const run_view &v)
{
    const result_row &r = v.run;
    const submission &f = r.fields;
    const run_description d = describe(r);
    const bool verified = r.stands(); // a withdrawn run is set against none
    const std::int64_t processor_runs = v.standing.processor_runs;
    // Three cases follow. A run that does not stand gets bare figures and a hint; one that stands,
    // but with too few runs of its processor, gets bare figures and too_few_runs; medians and
    // percentiles are drawn only from standing_min_runs upwards.
    const bool standing = verified && processor_runs >= standing_min_runs;
    const std::string id = std::to_string(r.id);
    html h = page_start(to, "Run " + id + ": " + machine_label(r, d));
    h.open("h1").text("Run " + id + ": ").user(machine_label(r, d)).close("h1");
    h.open("p", {{"class", "subtitle"}});
    // With a part label the reported processor text goes in brackets after it; without one that
    // text stands alone, and the clock follows only if it is above zero. Both branches give the
    // text the id "cpu".
    if (!part_label(d.part).empty())
        h.text(processor_with_clock(r) + " (").user(f.cpu, "cpu").text(")");
    else
        h.user(f.cpu, "cpu").text(r.clock_mhz > 0 ? ", " + clock_text(r.clock_mhz) : "");
    h.text(", " + kernel_label(r.simd_kernel) + ", " + date_text(r.received_ms)).close("p");
    if (!r.display_name.empty())
        h.open("p", {{"class", "claimed"}})
            .text("Named ")
            .user(r.display_name, "display-name")
            .close("p");
    if (!r.note.empty())
        h.open("p", {{"class", "claimed"}}).text("Note: ").user(r.note, "note").close("p");
    if (r.withdrawn())
        h.open("p", {{"id", "withdrawn"}, {"class", "warning"}})
            .text("Withdrawn by the site's operator on " + date_text(r.withdrawn_ms) + ": ")
            .user(r.withdrawn_reason, "withdrawn-reason")
            .text(". The run is kept with its verdict, but left out of every ranking, median, "
                  "percentile and headline.")
            .close("p");
    h.append(state_line(r));
    if (d.busy)
        h.element("p", {{"id", "busy"}, {"class", "warning"}},
                  "Busy machine: other processes took " +
                      percent_text(f.background_cpu_average_percent) +
                      " of the processor on average during the background check, so its "
                      "figures may be lower than the machine can do.");
    if (r.outlier_factor > 0.0)
        h.element("p", {{"id", "outlier"}, {"class", "warning"}},
                  "Outlier: " + outlier_text(r.outlier_factor) +
                      ". It is kept out of the medians, rankings and percentiles.");
    h.open("p", {{"class", "links"}});
    // Each optional link writes its separator after itself, and the JSON link is always there to
    // end the row, so no combination leaves a stray bar. The model link also needs a model_id, as
    // its address is built from it.
    if (processor_runs > 0)
        h.element("a", {{"href", to.cpu(f.cpu)}}, "Every run of this processor").text(" | ");
    if (verified && !r.model_id.empty())
        h.element("a", {{"id", "model-link"}, {"href", to.model(r.model_id)}},
                  "Every run of this model")
            .text(" | ");
    h.element("a", {{"href", to.to(result_api_path(r.id))}}, "JSON").close("p");

    // The figures are relative to the reference run and the table links to it, so a positive
    // reference id is needed too.
    if (verified && v.standing.reference_run > 0)
        h.append(headline_table(to, v.standing));

    h.element("h2", {}, "Figures");
    // One explanation appears here when the comparison columns are missing; a run with full
    // standing gets its explanation below the table instead.
    if (!verified)
        h.element("p", {{"class", "hint"}},
                  r.withdrawn() ? "The figures as the run reported them: a withdrawn run is not "
                                  "set against others."
                                : "The figures as the run reported them: a run that is not "
                                  "verified is not set against others.");
    else if (!standing)
        h.element("p", {{"id", "standing"}, {"class", "hint"}}, too_few_runs(processor_runs));
    h.open("table", {{"id", "figures"}}).markup("<tr><th>Test</th><th>Figure</th><th>Unit</th>");
    if (standing)
        h.markup("<th>Against the processor's median</th><th>Percentile</th>");
    h.markup("</tr>");
    // Must equal the number of header cells written above, 3 plain ones and 2 more with standing,
    // because group_row is told how many columns the table has.
    const std::size_t columns = standing ? 5 : 3;
    for_each_figure(
        [&](test_set set, thread_mode mode) { h.append(group_row(set, mode, columns)); },
        [&](figure_key k) {
            // One index serves the run's results, the medians and the shares beaten, so all three
            // must be laid out by figure_index.
            const int i = figure_index(k);
            const double value = f.results[i].display_metric;
            h.open("tr", figure_attrs(k, {{"class", "figure"}}))
                .element("th", {}, figure_label(k.row))
                .element("td", {{"class", "value"}}, figure_text(value))
                .element("td", {{"class", "unit"}}, tests[k.row].unit);
            if (standing) {
                const double median = v.standing.median[i];
                std::string percentile = "not yet ranked";
                // A negative share marks a figure without a rank; zero is a real rank and prints
                // as "faster than 0% of runs". A share of 0.756 is scaled to 75.6 and rounded to
                // "faster than 76% of runs".
                if (v.standing.share_beaten[i] >= 0.0) {
                    char text[64];
                    std::snprintf(text, sizeof text, "faster than %.0f%% of runs",
                                  100.0 * v.standing.share_beaten[i]);
                    percentile = text;
                }
                h.open("td", {{"class", "bar"}}).append(bar_against_median(k.row, value, median));
                // A median of zero or less is not written out, but the cell stays, so the row
                // keeps its five columns.
                if (median > 0.0)
                    h.text(" median " + figure_text(median));
                h.close("td").element("td", {{"class", "percentile"}}, percentile);
            }
            h.close("tr");
        });
    h.close("table");
    if (standing)
        h.element("p", {{"class", "hint"}},
                  "The bar is the run's speed against the median of the " +
                      std::to_string(processor_runs) +
                      " verified runs of the same processor name, the red tick, from none to "
                      "twice the median (an arrow beyond): a longer bar is faster, on Memory "
                      "Latency too, where a shorter time draws a longer bar. The percentile "
                      "counts every verified run of the same workload suite.");
    h.append(machine_tables(r, d));

    h.element("h2", {}, "Compare with");
    if (v.similar.empty()) {
        h.element("p", {}, "No other verified run yet.");
    } else {
        // The list starts with this run, so it comes first in every comparison. For run 12 with
        // similar runs 9 and 15, the single links compare 12,9 and 12,15, and the last link
        // compares 12,9,15.
        std::string all = id;
        h.open("ul", {{"class", "compare-list"}});
        for (const result_row &o : v.similar) {
            const std::string other = std::to_string(o.id);
            const run_description od = describe(o);
            all += "," + other;
            h.open("li")
                .open("a",
                      {{"class", "compare-link"}, {"href", to.to(compare_path(id + "," + other))}})
                .text("Run " + other + ": ")
                .user(machine_label(o, od))
                .close("a")
                .text(" \xe2\x80\x94 ")
                .user(processor_with_clock(o))
                .text(", " + kernel_label(o.simd_kernel) + ", " + date_text(o.received_ms))
                .append(run_marks(o, od))
                .close("li");
        }
        h.close("ul")
            .open("p")
            .element("a", {{"id", "compare-link"}, {"href", to.to(compare_path(all))}},
                     "Compare with all of these")
            .close("p");
    }
    // A withdrawn run offers no form, and neither does a view whose token was never set.
    if (!r.withdrawn() && !v.report_token.empty())
        h.append(report_form(to, r.id, v.report_token));
    return h.append(page_end());
}

// The token must be set before render_run, which leaves the form out when it is empty. A pending
// run is sent as no-cache because its verdict may arrive at any moment.
void run_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const links to{s.prefix};
    // Relies on the route's first capture group being a run id: std::stoll throws when it can read
    // no number or the number does not fit.
    const std::int64_t id = std::stoll(req.matches[1].str());
    std::optional<run_view> v = gather_run(s.store, id, s.reference_run);
    if (!v) {
        send_error_page(to, req, res, 404, "No such run",
                        "There is no run " + std::to_string(id) + ".");
        return;
    }
    v->report_token = report_token(s.token_key, id, static_cast<std::int64_t>(std::time(nullptr)));
    // Decided runs change only by a claim edit, the operator's withdrawal, the report form's
    // hourly token or by the medians and percentiles moving as runs arrive: browsers revalidate
    // every time (a 304 when nothing changed, so the claimer sees an edit at once), shared caches
    // may keep the page a minute.
    send_page(req, res, 200, render_run(to, *v).str(),
              v->run.state == verify_state::pending ? "no-cache"
                                                    : "public, max-age=0, s-maxage=60");
}
