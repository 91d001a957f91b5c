#include "results/pages/run.h"

#include <cstdio>

#include "results/formats.h"
#include "results/pages/charts.h"
#include "results/pages/pages.h"

namespace {

html state_line(const result_row &r)
{
    std::string text;
    switch (r.state) {
    case verify_state::verified:
        text = "Verified: every checksum recomputed";
        if (!r.simd_kernel.empty())
            text += "; RAW Extended Instructions ran the " + r.simd_kernel + " kernel";
        break;
    case verify_state::rejected:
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

std::string percent_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", v);
    return text;
}

std::string kb_text(std::int64_t v)
{
    return v > 0 ? std::to_string(v) + " KB" : std::string("-");
}

html machine_tables(const result_row &r)
{
    const submission &f = r.fields;
    html h;
    // A fact this service wrote, and one the document stated.
    auto fact = [&](const char *label, const std::string &text) {
        h.open("tr").element("th", {}, label).element("td", {}, text).close("tr");
    };
    auto stated = [&](const char *label, const std::string &text) {
        h.open("tr").element("th", {}, label).open("td").user(text).close("td").close("tr");
    };
    h.element("h2", {}, "Machine").open("table", {{"id", "machine"}, {"class", "facts"}});
    stated("Processor", f.cpu);
    stated("Model", f.model);
    fact("Family", r.family);
    fact("Clock", clock_text(r.clock_mhz));
    fact("Cores / threads", std::to_string(f.cpu_cores) + " / " + std::to_string(f.cpu_threads));
    fact("Memory", std::to_string(f.memory_mb) + " MB");
    fact("Caches", "L1 " + kb_text(f.l1_cache_kb) + ", L2 " + kb_text(f.l2_cache_kb) + ", L3 " +
                       kb_text(f.l3_cache_kb));
    stated("Architecture", f.architecture);
    stated("Operating system", f.operating_system);
    stated("Kernel", f.kernel);
    stated("Compiler", f.compiler);
    stated("Version", f.version);
    stated("Workload suite", f.workload_suite);
    fact("Received", iso_time(r.received_ms));
    h.close("table").element("h2", {}, "Background check");
    h.open("table", {{"id", "background"}, {"class", "facts"}});
    fact("Sampled for", std::to_string(f.sample_seconds) + " s");
    fact("Other processes' CPU", percent_text(f.background_cpu_average_percent) + " on average, " +
                                     percent_text(f.background_cpu_peak_percent) + " at peak");
    fact("Available memory", std::to_string(f.available_memory_mb) + " MB");
    fact("Processes", std::to_string(f.process_count));
    return h.close("table");
}

} // namespace

std::optional<run_view> gather_run(result_store &store, std::int64_t id)
{
    std::optional<result_row> found = store.find_result(id);
    if (!found)
        return std::nullopt;
    run_view v{std::move(*found), {}, {}};
    v.standing = standing_of(store, v.run);
    v.similar = similar_runs(store, v.run, similar_shown);
    return v;
}

html render_run(const links &to, const run_view &v)
{
    const result_row &r = v.run;
    const submission &f = r.fields;
    const std::string id = std::to_string(r.id);
    html h = page_start(to, "Run " + id + ": " + f.cpu);
    h.open("h1").text("Run " + id + ": ").user(f.cpu, "cpu").close("h1");
    if (!r.display_name.empty())
        h.open("p", {{"class", "claimed"}})
            .text("Named ")
            .user(r.display_name, "display-name")
            .close("p");
    if (!r.note.empty())
        h.open("p", {{"class", "claimed"}}).text("Note: ").user(r.note, "note").close("p");
    h.append(state_line(r));
    h.open("p", {{"class", "links"}})
        .element("a", {{"href", to.cpu(f.cpu)}}, "Every run of this processor")
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/results/" + id)}}, "JSON")
        .close("p");

    h.element("h2", {}, "Figures")
        .open("table", {{"id", "figures"}})
        .markup("<tr><th>Test</th><th>Figure</th><th>Unit</th><th>Against the processor's "
                "median</th><th>Percentile</th></tr>");
    for_each_figure(
        [&](test_set set, thread_mode mode) { h.append(group_row(set, mode, 5)); },
        [&](figure_key k) {
            const int i = figure_index(k);
            const double value = f.results[i].display_metric;
            const double median = v.standing.processor_runs > 0 ? v.standing.median[i] : 0.0;
            std::string percentile = "-";
            if (v.standing.share_beaten[i] >= 0.0) {
                char text[64];
                std::snprintf(text, sizeof text, "faster than %.0f%% of runs",
                              100.0 * v.standing.share_beaten[i]);
                percentile = text;
            }
            h.open("tr", figure_attrs(k, {{"class", "figure"}}))
                .element("th", {}, figure_label(k.row))
                .element("td", {{"class", "value"}}, figure_text(value))
                .element("td", {{"class", "unit"}}, tests[k.row].unit)
                .open("td", {{"class", "bar"}})
                .append(bar_against_median(value, median));
            if (median > 0.0)
                h.text(" median " + figure_text(median));
            h.close("td").element("td", {{"class", "percentile"}}, percentile).close("tr");
        });
    h.markup("</table><p class=\"hint\">The bar is the run's figure, the tick the median of the "
             "verified runs of the same processor name; the percentile counts every verified "
             "run of the same workload suite.</p>");
    h.append(machine_tables(r));

    h.element("h2", {}, "Compare with");
    if (v.similar.empty()) {
        h.element("p", {}, "No other verified run yet.");
    } else {
        std::string all = id;
        h.open("ul", {{"class", "compare-list"}});
        for (const result_row &o : v.similar) {
            const std::string other = std::to_string(o.id);
            all += "," + other;
            h.open("li")
                .open("a", {{"class", "compare-link"},
                            {"href", to.to("/compare?ids=" + id + "," + other)}})
                .text("Run " + other + ": ")
                .user(o.fields.cpu)
                .close("a")
                .text(" ")
                .user(o.fields.model)
                .close("li");
        }
        h.close("ul")
            .open("p")
            .element("a", {{"id", "compare-link"}, {"href", to.to("/compare?ids=" + all)}},
                     "Compare with all of these")
            .close("p");
    }
    return h.append(page_end());
}

void run_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const links to{s.prefix};
    const std::int64_t id = std::stoll(req.matches[1].str());
    const std::optional<run_view> v = gather_run(s.store, id);
    if (!v) {
        send_error_page(to, req, res, 404, "No such run",
                        "There is no run " + std::to_string(id) + ".");
        return;
    }
    // Decided runs change only by a claim edit or by the medians and percentiles moving as runs
    // arrive: browsers revalidate every time (a 304 when nothing changed, so the claimer sees an
    // edit at once), shared caches may keep the page a minute.
    send_page(req, res, 200, render_run(to, *v).str(),
              v->run.state == verify_state::pending ? "no-cache"
                                                    : "public, max-age=0, s-maxage=60");
}
