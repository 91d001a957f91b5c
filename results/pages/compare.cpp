/*
 * Compares several runs of one workload suite, with the first run asked for as the baseline of
 * every factor. gather_compare does all the checking, and the page, JSON and CSV writers rely on
 * it: they use runs.front() without a test and expect a single workload suite. Factors come in two
 * kinds, against_first for one figure and headline_index for the mean over a suite and thread
 * mode, and 0 stands for "none" in both. The table at the end hands these functions to serve_page
 * and serve_twin, so the three formats share one reading of the request.
 */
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
    // Only the ids are accepted as a query word here. A query that cannot be read is answered 400
    // before the store is touched; after that the status is whatever gather_compare decides.
    if (!read_query(req, {query_word::ids}, false, &q, reason))
        return 400;
    return gather_compare(s.store, q, v, reason);
}

// How much faster a run is than the first on one figure (latency inverted); 0 for none.
double against_first(const compare_view &v, const result_row &r, figure_key k)
{
    // Both figures go through speed_of, so a larger ratio is faster on every test. On a latency of
    // 100 for the first run and 50 for this one, the factor is 2, not 0.5. A first run without a
    // positive speed gives 0, which also avoids the division by zero.
    const int i = figure_index(k);
    const double first = speed_of(k.row, v.runs.front().fields.results[i].display_metric);
    const double mine = speed_of(k.row, r.fields.results[i].display_metric);
    return first > 0.0 ? mine / first : 0.0;
}

// A small square of the run's colour, as the charts draw it.
html swatch(std::size_t place)
{
    html h;
    // The colour depends on the run's place alone, as it does for the chart bars, so the same
    // place must be passed everywhere for the tables, legend and charts to agree.
    return h
        .open("svg", {{"class", "swatch"},
                      {"width", "10"},
                      {"height", "10"},
                      {"xmlns", "http://www.w3.org/2000/svg"}})
        .leaf("rect", {{"width", "10"}, {"height", "10"}, {"fill", run_colour(place)}})
        .close("svg");
}

// A run's row in the table of runs: its colour and label, then where it comes from.
html run_heading(const links &to, const result_row &r, std::size_t place, const run_label &label)
{
    html h;
    h.append(swatch(place))
        .text(" ")
        .open("span", {{"class", "label"}})
        .append(label_html(label))
        .close("span")
        .markup("<br>")
        .open("span", {{"class", "detail"}})
        .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
        .text(", " + kernel_label(r.simd_kernel) + ", ")
        .element("span", {{"class", "date"}}, date_text(r.received_ms))
        .close("span");
    // The state is printed only for a run that does not stand, and the same word forms the class
    // name that styles it.
    if (!r.stands())
        h.text(" ").element("span", {{"class", std::string("state-") + shown_state(r)}},
                            shown_state(r));
    return h.append(run_marks(r, describe(r)));
}

// The runs one a row, and how much faster each is than the first over each suite and thread
// mode: the answer at a glance, whatever the number of runs.
html runs_table(const links &to, const compare_view &v, const std::vector<run_label> &labels)
{
    const result_row &first = v.runs.front();
    html h;
    h.open("table", {{"id", "runs"}})
        .markup("<tr><th rowspan=\"2\" class=\"runs\">Run</th><th colspan=\"4\">")
        .text("Against the first run, geometric mean of the " + tests_text())
        .markup("</th></tr><tr>");
    // The four headings come from the same nested loops as the cells of each row below. Changing
    // the order in one place alone would put the means under the wrong headings; another suite or
    // mode would also need a wider colspan above.
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
            h.element("th", {{"class", "sub"}}, group_title(set, mode));
    h.markup("</tr>");
    for (std::size_t place = 0; place < v.runs.size(); ++place) {
        const result_row &r = v.runs[place];
        h.open("tr", {{"class", "run"}, {"data-run", std::to_string(r.id)}})
            .open("th", {{"class", "run"}})
            .append(run_heading(to, r, place, labels[place]))
            .close("th");
        for (test_set set : {test_set::raw, test_set::real})
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
                // The baseline gets words in place of its factor, which could only be 1.
                if (place == 0)
                    h.element("td", {{"class", "first"}}, "the first run");
                else
                    h.append(factor_cell(headline_index(r, first, set, mode)));
            }
        h.close("tr");
    }
    return h.close("table");
}

// Every figure: a row per test in groups of suite and thread mode, a column per run, each
// figure with its factor against the first run's beneath it. The columns share the width
// whatever their labels, so eight runs fit 800 pixels.
html figures_table(const compare_view &v, const std::vector<run_label> &labels)
{
    const std::vector<result_row> &runs = v.runs;
    html h;
    // The class carries the number of runs, for instance "runs-3", so that a style can depend on
    // how many columns there are.
    h.open("table", {{"id", "compare"}, {"class", "runs-" + std::to_string(runs.size())}})
        .markup("<tr><th class=\"test\">Test</th>");
    for (std::size_t place = 0; place < runs.size(); ++place)
        h.open("th", {{"class", "run"}, {"data-run", std::to_string(runs[place].id)}})
            .append(swatch(place))
            .text(" Run " + std::to_string(runs[place].id))
            .markup("<br>")
            .open("span", {{"class", "label"}})
            .append(label_html(labels[place]))
            .close("span")
            .close("th");
    h.markup("</tr>");
    // for_each_figure takes two callbacks: one for the heading of a group, one for each figure in
    // it. The group row spans the test column and one column per run, so three runs make a span of
    // 4.
    for_each_figure(
        [&](test_set set, thread_mode mode) { h.append(group_row(set, mode, runs.size() + 1)); },
        [&](figure_key k) {
            const int i = figure_index(k);
            h.open("tr", figure_attrs(k, {{"class", "figure"}}))
                .open("th")
                .text(figure_label(k.row))
                .markup("<br>")
                .element("span", {{"class", "unit"}}, tests[k.row].unit)
                .close("th");
            for (std::size_t place = 0; place < runs.size(); ++place) {
                // Cells are written in the order of the runs, matching the heading row. The first
                // run shows its figure alone; the others add a factor beneath.
                h.open("td", {{"class", "run-figure"}})
                    .element("span", {{"class", "value"}},
                             figure_text(runs[place].fields.results[i].display_metric));
                if (place > 0) {
                    const double ratio = against_first(v, runs[place], k);
                    const speed_phrase p = phrase_speed(ratio);
                    h.markup("<br>");
                    // The tone is turned into a std::string so that its characters are compared,
                    // not a pointer. With the tone "none" the text is shown without a tone class
                    // or data-speed; otherwise data-speed keeps the exact ratio behind the worded
                    // text.
                    if (std::string(p.tone) == "none")
                        h.element("span", {{"class", "factor"}}, p.text);
                    else
                        h.element("span",
                                  {{"class", std::string("factor ") + p.tone},
                                   {"data-speed", exact_number(ratio)}},
                                  p.text);
                }
                h.close("td");
            }
            h.close("tr");
        });
    return h.close("table");
}

} // namespace

int gather_compare(result_store &store, const query &q, compare_view *out, std::string *reason)
{
    // The empty case has to come first, since the message for too few runs reads q.ids.front().
    // All three count checks run before the store is asked for anything.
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
    // A difference in size means that some id had no row. The ids are then tried in the order
    // asked for, so the message names the first one missing: for 4,9,12 with only 4 stored, it
    // names run 9.
    if (out->runs.size() != q.ids.size()) {
        for (std::int64_t id : q.ids)
            if (std::none_of(out->runs.begin(), out->runs.end(),
                             [&](const result_row &r) { return r.id == id; })) {
                *reason = "there is no run " + std::to_string(id);
                return 404;
            }
    }
    // There is a first run here: the ids are not empty, so an empty result would have been
    // answered 404 above.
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
    // One label per run, in the order of the runs: the tables, the legend and the charts all look
    // labels up by place.
    const std::vector<run_label> labels = run_labels(runs);
    std::string list;
    // Builds "12,7,30" without a leading comma. The order is kept because the JSON and CSV links
    // reuse this list, and a different first id would change the baseline of every factor there.
    for (const result_row &r : runs)
        list += (list.empty() ? "" : ",") + std::to_string(r.id);
    html h = page_start(to, "Comparison of runs " + list);
    h.element("h1", {}, "Comparison of " + std::to_string(runs.size()) + " runs")
        .open("p", {{"class", "links"}})
        .text("Workload suite ")
        .user(runs.front().fields.workload_suite)
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare?ids=" + list)}}, "JSON")
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare.csv?ids=" + list)}}, "CSV")
        .close("p")
        .element("p", {{"class", "hint"}},
                 "Each factor says how much faster or slower a run is than the first one: its "
                 "figure divided by the first run's, and the first's divided by its own on "
                 "Memory Latency, whose figure is a time. The table of runs gives the geometric "
                 "mean of those factors over the " +
                     tests_text() + " of each suite and thread mode.")
        .append(runs_table(to, v, labels))
        .element("h2", {}, "Figures")
        .append(figures_table(v, labels));

    h.element("h2", {}, "Charts")
        .element("p", {{"class", "hint"}}, "A longer bar is faster on every test.")
        .open("ul", {{"id", "legend"}});
    // The legend pairs each colour with its run once, ahead of the charts, using the same places
    // as the bars.
    for (std::size_t place = 0; place < runs.size(); ++place)
        h.open("li")
            .append(swatch(place))
            .text(" Run " + std::to_string(runs[place].id) + ": ")
            .append(label_html(labels[place]))
            .close("li");
    h.close("ul");
    // One chart per figure, under a heading per suite and thread mode. The bars receive the
    // displayed figures, not speeds; compare_chart is given the figure key as well, and the
    // caption explains the reversed reading where lower is better.
    for_each_figure(
        [&](test_set set, thread_mode mode) { h.element("h3", {}, group_title(set, mode)); },
        [&](figure_key k) {
            const int i = figure_index(k);
            std::vector<chart_bar> bars;
            for (std::size_t place = 0; place < runs.size(); ++place)
                bars.push_back({runs[place].id, labels[place].text(),
                                runs[place].fields.results[i].display_metric, run_colour(place)});
            h.open("div", {{"class", "chart-box"}})
                .element(
                    "p", {},
                    std::string(tests[k.row].name) + ", " + tests[k.row].unit +
                        (lower_is_better(tests[k.row]) ? " (a longer bar is a shorter time)" : ""))
                .append(compare_chart(k, bars))
                .close("div");
        });
    return h.append(page_end());
}

json compare_json(const std::string &public_url, const compare_view &v)
{
    json items = json::array();
    // The first run is an item like the others and is compared with itself, so every item has the
    // same shape; its factors are 1 wherever it has a positive figure.
    for (const result_row &r : v.runs) {
        json item = summary_json(r, public_url);
        item["description"] = description_json(describe(r));
        item["figures"] = figures_json(r.fields);
        json overall = json::object(), factors = json::object();
        for (test_set set : {test_set::raw, test_set::real})
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
                const double mean = headline_index(r, v.runs.front(), set, mode);
                // A missing mean is written as null and not as 0, which a reader could take for a
                // real factor. The nested keys are created on first use, giving for instance
                // overall[suite][threads].
                overall[test_set_name(set)][threads_name(mode)] = mean > 0.0 ? json(mean) : json();
                // The suite and mode are fixed by the outer loops, so this adds one factor per
                // test. The keys run suite, test, threads, whereas the means above have no test
                // level.
                for (int row = 0; row < test_count; ++row) {
                    const double f = against_first(v, r, {set, row, mode});
                    factors[test_set_name(set)][ids[row]][threads_name(mode)] =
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

// The runs as the CSV of results gives them, each followed by its factors against the first run:
// per figure, then the geometric mean of each suite and thread mode (empty where there is none).
std::string compare_csv(const std::string &public_url, const compare_view &v)
{
    // A factor of 0 becomes an empty string. The comma before it is still written, so later
    // columns do not shift.
    auto factor = [](double f) { return f > 0.0 ? csv_number(f) : std::string(); };
    std::string out = results_csv_heading();
    // The heading names the added columns in the order the rows fill them: one per figure by
    // index, then the four means by suite and mode. Both parts must change together. They extend
    // the line begun by results_csv_heading, which is why the line break comes only afterwards.
    for (int i = 0; i < figure_count; ++i)
        out += ",against_first." + figure_name(figure_at(i));
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
            out += std::string(",against_first.geometric_mean.") + test_set_name(set) + "." +
                   threads_name(mode);
    out += "\r\n";
    for (const result_row &r : v.runs) {
        // Appends the run's ordinary columns to the same string; the factors follow on that line
        // before it is ended.
        append_result_csv(r, public_url, out);
        for (int i = 0; i < figure_count; ++i)
            out += "," + factor(against_first(v, r, figure_at(i)));
        for (test_set set : {test_set::raw, test_set::real})
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
                out += "," + factor(headline_index(r, v.runs.front(), set, mode));
        out += "\r\n";
    }
    return out;
}

} // namespace

// The entries are positional: reader, page, JSON, CSV, error title and cache policy. That policy
// lets a shared cache reuse an answer for 60 seconds, while a browser has to revalidate its own
// copy each time.
const page_def<compare_view> compare = {read_view,        render_compare,
                                        compare_json,     compare_csv,
                                        "Cannot compare", "public, max-age=0, s-maxage=60"};

void compare_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_page(compare, s, req, res);
}

void compare_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv)
{
    // The flag only picks the format; the request is read and checked by the same read_view as the
    // page.
    serve_twin(compare, csv ? twin::csv : twin::json, s, req, res);
}
