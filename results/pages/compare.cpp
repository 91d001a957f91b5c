#include "results/pages/compare.h"

#include <algorithm>
#include <cstdio>

#include "results/pages/charts.h"
#include "results/pages/pages.h"
#include "results/storage/columns.h"
#include "results/storage/store.h"
#include "results/view/formats.h"
#include "results/view/standing.h"

namespace {

using json = nlohmann::json;

// The view of a request: its ids read in the query's words, then the runs.
int read_view(const site &s, const httplib::Request &req, compare_view *v, std::string *reason)
{
    query q;
    if (!read_query(req, {query_word::ids}, false, &q, reason))
        return 400;
    return gather_compare(s.store, q, v, reason);
}

// How much faster a run is than the first on one figure (latency inverted); 0 for none.
double against_first(const compare_view &v, const result_row &r, figure_key k)
{
    const int i = figure_index(k);
    const double first = speed_of(k.row, v.runs.front().fields.results[i].display_metric);
    const double mine = speed_of(k.row, r.fields.results[i].display_metric);
    return first > 0.0 ? mine / first : 0.0;
}

// A small square of the run's colour, as the charts draw it.
html swatch(std::size_t place)
{
    html h;
    return h
        .open("svg", {{"class", "swatch"},
                      {"width", "10"},
                      {"height", "10"},
                      {"xmlns", "http://www.w3.org/2000/svg"}})
        .leaf("rect", {{"width", "10"}, {"height", "10"}, {"fill", run_colour(place)}})
        .close("svg");
}

// The heading of a run's column: its machine, processor, kernel, date and state.
html run_heading(const links &to, const result_row &r, std::size_t place)
{
    const run_description d = describe(r);
    html h;
    h.append(swatch(place))
        .text(" ")
        .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
        .markup("<br>")
        .open("span", {{"class", "machine"}})
        .user(machine_label(r, d))
        .close("span")
        .markup("<br>")
        .open("span", {{"class", "detail"}});
    // The processor, unless the machine is already named by it.
    if (machine_label(r, d) != processor_with_clock(r))
        h.user(processor_with_clock(r)).markup("<br>");
    h.text(kernel_label(r.simd_kernel) + ", " + date_text(r.received_ms)).close("span");
    if (!r.stands())
        h.markup("<br>").element("span", {{"class", std::string("state-") + shown_state(r)}},
                                 shown_state(r));
    return h.append(run_marks(r, d));
}

} // namespace

int gather_compare(result_store &store, const query &q, compare_view *out, std::string *reason)
{
    if (q.ids.empty()) {
        *reason = "No run was picked: tick from " + std::to_string(compare_min) + " to " +
                  std::to_string(compare_max) + " runs to compare them.";
        return 400;
    }
    if (q.ids.size() < compare_min) {
        *reason = "A comparison needs at least " + std::to_string(compare_min) +
                  " runs, and only run " + std::to_string(q.ids.front()) +
                  " was picked: tick another one.";
        return 400;
    }
    if (q.ids.size() > compare_max) {
        *reason = "A comparison takes at most " + std::to_string(compare_max) +
                  " runs: untick some of them.";
        return 400;
    }
    out->runs = store.find_results(q.ids);
    if (out->runs.size() != q.ids.size()) {
        for (std::int64_t id : q.ids)
            if (std::none_of(out->runs.begin(), out->runs.end(),
                             [&](const result_row &r) { return r.id == id; })) {
                *reason = "there is no run " + std::to_string(id);
                return 404;
            }
    }
    const result_row &first = out->runs.front();
    for (const result_row &r : out->runs)
        if (r.fields.workload_suite != first.fields.workload_suite) {
            // Different workloads measure different things: their figures are never set side
            // by side.
            *reason = "runs of different workload suites are not compared: run " +
                      std::to_string(first.id) + " ran " + first.fields.workload_suite + ", run " +
                      std::to_string(r.id) + " ran " + r.fields.workload_suite;
            return 422;
        }
    return 0;
}

html render_compare(const links &to, const compare_view &v)
{
    const std::vector<result_row> &runs = v.runs;
    const result_row &first = runs.front();
    std::string list;
    for (const result_row &r : runs)
        list += (list.empty() ? "" : ",") + std::to_string(r.id);
    html h = page_start(to, "Comparison of runs " + list);
    h.element("h1", {}, "Comparison of " + std::to_string(runs.size()) + " runs")
        .open("p", {{"class", "links"}})
        .text("Workload suite ")
        .user(first.fields.workload_suite)
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare?ids=" + list)}}, "JSON")
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare.csv?ids=" + list)}}, "CSV")
        .close("p")
        .element("p", {{"class", "hint"}},
                 "Each factor says how much faster or slower a run is than the first one: its "
                 "figure divided by the first run's, and the first's divided by its own on "
                 "Memory Latency, whose figure is a time. The row above each group is the "
                 "geometric mean of those factors over the " +
                     tests_text() + ".");

    h.markup("<div class=\"wide\">").open("table", {{"id", "compare"}});
    h.markup("<tr><th rowspan=\"2\">Test</th>");
    for (std::size_t place = 0; place < runs.size(); ++place)
        h.open("th", {{"class", "run"}, {"colspan", place == 0 ? "1" : "2"}})
            .append(run_heading(to, runs[place], place))
            .close("th");
    h.markup("<th rowspan=\"2\">Unit</th></tr><tr>");
    for (std::size_t place = 0; place < runs.size(); ++place) {
        h.element("th", {{"class", "sub"}}, "Figure");
        if (place > 0)
            h.element("th", {{"class", "sub"}}, "Against the first");
    }
    h.markup("</tr>");

    html charts;
    auto group = [&](test_set set, thread_mode mode) {
        h.append(group_row(set, mode, 2 * runs.size() + 1));
        h.open("tr", {{"class", "overall"},
                      {"data-suite", test_set_name(set)},
                      {"data-threads", threads_name(mode)}})
            .element("th", {}, "All " + tests_text() + ", geometric mean");
        for (std::size_t place = 0; place < runs.size(); ++place) {
            if (place == 0) {
                h.element("td", {{"class", "first"}}, "the first run");
                continue;
            }
            h.element("td", {}, "")
                .append(factor_cell(headline_index(runs[place], first, set, mode)));
        }
        h.element("td", {}, "").close("tr");
        charts.element("h3", {}, group_title(set, mode));
    };
    for_each_figure(group, [&](figure_key k) {
        const int i = figure_index(k);
        h.open("tr", figure_attrs(k, {{"class", "figure"}})).element("th", {}, figure_label(k.row));
        std::vector<chart_bar> bars;
        for (std::size_t place = 0; place < runs.size(); ++place) {
            const result_row &r = runs[place];
            const double value = r.fields.results[i].display_metric;
            h.element("td", {{"class", "value"}}, figure_text(value));
            if (place > 0)
                h.append(factor_cell(against_first(v, r, k)));
            bars.push_back({r.id, machine_label(r, describe(r)), value, run_colour(place)});
        }
        h.element("td", {{"class", "unit"}}, tests[k.row].unit).close("tr");
        charts.open("div", {{"class", "chart-box"}})
            .element("p", {},
                     std::string(tests[k.row].name) + ", " + tests[k.row].unit +
                         (lower_is_better(tests[k.row]) ? " (a longer bar is a shorter time)" : ""))
            .append(compare_chart(k, bars))
            .close("div");
    });
    h.markup("</table></div><h2>Charts</h2><p class=\"hint\">A longer bar is faster on every "
             "test.</p><ul id=\"legend\">");
    for (std::size_t place = 0; place < runs.size(); ++place) {
        const result_row &r = runs[place];
        const std::string machine = machine_label(r, describe(r));
        h.open("li")
            .append(swatch(place))
            .text(" Run " + std::to_string(r.id) + ": ")
            .user(machine);
        if (machine != processor_with_clock(r))
            h.text(" \xe2\x80\x94 ").user(processor_with_clock(r));
        h.close("li");
    }
    h.markup("</ul>").append(charts);
    return h.append(page_end());
}

json compare_json(const std::string &public_url, const compare_view &v)
{
    json items = json::array();
    for (const result_row &r : v.runs) {
        json item = summary_json(r, public_url);
        item["description"] = description_json(describe(r));
        item["figures"] = figures_json(r.fields);
        json overall = json::object(), factors = json::object();
        for (test_set set : {test_set::raw, test_set::real})
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
                const double mean = headline_index(r, v.runs.front(), set, mode);
                overall[test_set_name(set)][thread_mode_name(mode)] =
                    mean > 0.0 ? json(mean) : json();
                for (int row = 0; row < test_count; ++row) {
                    const double f = against_first(v, r, {set, row, mode});
                    factors[test_set_name(set)][ids[row]][thread_mode_name(mode)] =
                        f > 0.0 ? json(f) : json();
                }
            }
        // How much faster than the first run: over a suite's tests, and per figure.
        item["against_first"] = {{"geometric_mean", std::move(overall)},
                                 {"figures", std::move(factors)}};
        items.push_back(std::move(item));
    }
    return {{"workload_suite", v.runs.front().fields.workload_suite}, {"runs", std::move(items)}};
}

namespace {

std::string compare_csv(const std::string &public_url, const compare_view &v)
{
    return results_csv(v.runs, public_url);
}

} // namespace

const page_def<compare_view> compare = {read_view,        render_compare,
                                        compare_json,     compare_csv,
                                        "Cannot compare", "public, max-age=0, s-maxage=60"};

void compare_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_page(compare, s, req, res);
}

void compare_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv)
{
    serve_twin(compare, csv ? twin::csv : twin::json, s, req, res);
}
