/*
 * Answers for one processor name, as a web page and as JSON, out of one processor_view. read_view
 * checks the request and hands over to gather_processor, which fills the view from the store;
 * render_processor and processor_json then only read it, so both show the same figures. In the
 * summary's groups the first covers the name as a whole and the later ones a clock each, an order
 * that the loops over them rely on. The page definition near the end joins these functions, and
 * the two handlers pass it to serve_page or serve_twin.
 */
#include "results/pages/processor.h"

#include "results/pages/charts.h"
#include "results/pages/pages.h"
#include "results/storage/store.h"
#include "results/view/escape.h"
#include "results/view/formats.h"
#include "results/view/standing.h"

namespace {

using json = nlohmann::json;

json spread_json(const spread &s)
{
    // nlohmann::json turns a braced list of pairs into an object when each pair starts with a
    // string, so the names here become its keys.
    return {{"runs", s.runs},
            {"min", s.minimum},
            {"lower_quartile", s.lower_quartile},
            {"median", s.median},
            {"upper_quartile", s.upper_quartile},
            {"max", s.maximum}};
}

// The runs of one group and how each figure spreads over them, each test with its unit.
json group_json(const spread_group &g)
{
    json sets = json::object();
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        // operator[] adds a missing level, so the two thread modes of a test meet in one object:
        // suite, then test id, then "unit" beside one spread per thread mode. The unit is written
        // again for the second mode, with the same value.
        json &test = sets[test_set_name(k.set)][ids[k.row]];
        test["unit"] = tests[k.row].unit;
        test[threads_name(k.mode)] = spread_json(g.figures[i]);
    }
    return {{"runs", g.runs}, {"figures", std::move(sets)}};
}

// The view a request names: the processor in the path, the rest in the query.
int read_view(const site &s, const httplib::Request &req, processor_view *v, std::string *reason)
{
    query q;
    if (!read_query(req, {query_word::workload, query_word::suite, query_word::threads}, false, &q,
                    reason))
        return 400;
    const std::string cpu = req.matches[1].str();
    // size() counts bytes, so a name with accented letters in UTF-8 reaches the limit sooner. A
    // name of exactly cpu_name_max bytes passes, and a longer one is refused before the store is
    // asked.
    if (cpu.size() > cpu_name_max) {
        *reason = "processor name too long";
        return 400;
    }
    return gather_processor(s.store, q, cpu, s.reference_run, v, reason);
}

double headline_of(const processor_view &v, const result_row &r)
{
    // 0.0 stands for "no headline": processor_json turns it into null, and the page leaves the
    // column out when there is no reference.
    return v.reference ? headline_index(r, *v.reference, v.set, v.mode) : 0.0;
}

// One table per clock: the median of every test in both thread modes, with its unit.
html clock_table(test_set set, const spread_group &group)
{
    html h;
    h.open("table", {{"class", "clocks"},
                     {"data-suite", test_set_name(set)},
                     {"data-clock", group.clock_mhz > 0 ? std::to_string(group.clock_mhz) : ""}})
        .element("caption", {},
                 std::string(suite_label(set)) + " suite, " + clock_text(group.clock_mhz) + ", " +
                     std::to_string(group.runs) + (group.runs == 1 ? " run" : " runs"))
        .markup("<tr><th>Median</th><th>All threads</th><th>One thread</th><th>Unit</th></tr>");
    for (int row = 0; row < test_count; ++row) {
        h.open("tr", {{"class", "clock"}, {"data-test", ids[row]}})
            .element("th", {}, tests[row].name);
        // The order has to match the header above: all threads first, then one thread.
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
            h.element("td", {{"class", "value"}, {"data-threads", threads_name(mode)}},
                      figure_text(group.figures[figure_index({set, row, mode})].median));
        h.element("td", {{"class", "unit"}}, tests[row].unit).close("tr");
    }
    return h.close("table");
}

} // namespace

// The request's choices are copied into the view before the lookup, so after a 404 the view is
// partly filled and its summary not set. Render only after 0: render_processor and processor_json
// take the summary's first group without checking that there is one.
int gather_processor(result_store &store, const query &q, const std::string &cpu,
                     std::int64_t reference_run, processor_view *out, std::string *reason)
{
    out->workload_suite = q.workload;
    out->set = q.suite;
    out->mode = q.threads;
    std::optional<processor_summary> summary = store.find_processor(q.workload, cpu);
    if (!summary) {
        *reason = "no verified run of this processor in workload suite " + q.workload;
        return 404;
    }
    out->summary = std::move(*summary);
    // The list is held to the summary's suite and name, and to verified runs. The limit bounds the
    // charts: a name with 1,000 such runs still puts only 200 marks on each.
    result_query list;
    list.workload_suite = q.workload;
    list.cpu = cpu;
    list.state = verify_state::verified;
    list.limit = processor_marks;
    out->runs = store.list_results(list);
    out->reference = reference_of(store, reference_run);
    // Runs of different workload suites are not compared. Without a reference the page drops its
    // headline column, and the JSON gives null for the reference and for each headline.
    if (out->reference && out->reference->fields.workload_suite != q.workload)
        out->reference.reset();
    return 0;
}

html render_processor(const links &to, const processor_view &v)
{
    const std::string &cpu = v.summary.cpu;
    const spread_group &all = v.summary.groups.front();
    const std::string label = part_label(part_of(cpu));
    const std::string workload_query = "?workload_suite=" + url_component(v.workload_suite);
    // These point into v.runs, which does not change while the page is built, so they stay valid.
    std::vector<const result_row *> outliers;
    for (const result_row &r : v.runs)
        if (r.outlier_factor > 0.0)
            outliers.push_back(&r);

    html h = page_start(to, label.empty() ? cpu : label + " (" + cpu + ")");
    // The part, and the name as the runs gave it unless the part repeats it ("G3 740/750").
    h.open("h1");
    // With the label "G3 740/750" and the name "740/750", the last 10 - 7 = 3 onwards match, so
    // "G3 " is written as plain text and the name follows once. The sizes are compared first
    // because the subtraction is unsigned and would wrap for a label shorter than the name.
    if (label.empty())
        h.user(cpu, "cpu");
    else if (label.size() > cpu.size() &&
             label.compare(label.size() - cpu.size(), cpu.size(), cpu) == 0)
        h.text(label.substr(0, label.size() - cpu.size())).user(cpu, "cpu");
    else
        h.text(label + " ")
            .open("span", {{"class", "raw"}})
            .text("(")
            .user(cpu, "cpu")
            .text(")")
            .close("span");
    h.close("h1")
        .open("p", {{"class", "links"}})
        .text(std::to_string(all.runs) + " verified runs of this processor name, family " +
              v.summary.family + ", workload suite ")
        .user(v.workload_suite)
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/cpu/" + url_component(cpu) + workload_query)}},
                 "JSON")
        .text(" | ")
        .element("a",
                 {{"href",
                   to.to("/api/v1/results.csv" + workload_query + "&cpu=" + url_component(cpu))}},
                 "CSV")
        .close("p");
    // The marks include outliers and the box does not, so they are taken off before comparing.
    // With 200 marks, 5 of them outliers, 195 are left: a count of 230 brings the hint, a count of
    // 195 does not.
    if (all.runs > static_cast<std::int64_t>(v.runs.size() - outliers.size()))
        h.element("p", {{"class", "hint"}},
                  "The charts mark the newest " + std::to_string(v.runs.size()) +
                      " runs; the box and the figures beside it count all " +
                      std::to_string(all.runs) + ".");
    // This text explains what strip_chart draws, so a change to its axis, box or rings needs a
    // change here too.
    h.element("p", {{"class", "hint"}},
              "Each chart puts the figure's runs on one axis, marked in the figure's unit: from "
              "zero, or in powers of ten where the runs spread more than tenfold. Faster lies to "
              "the right on every test, so Memory Latency's axis runs from long times to short "
              "ones. The box spans the middle half of the runs, the red line is their median" +
                  std::string(outliers.empty() ? "." : ", a red ring an outlier."));
    h.markup("<div class=\"wide\">")
        .open("table", {{"id", "distribution"}})
        .markup("<tr><th>Test</th><th>Runs</th><th>Min</th><th>Median</th><th>Max</th>"
                "<th>Spread</th></tr>");
    // The first function writes the heading row of a suite and thread mode, the second one row per
    // figure. The 6 is the number of columns in the header above.
    for_each_figure(
        [&](test_set set, thread_mode mode) { h.append(group_row(set, mode, 6)); },
        [&](figure_key k) {
            // One index serves both the summary's spreads and each run's results, so the two have
            // to keep the order of figure_index.
            const int i = figure_index(k);
            const spread &s = all.figures[i];
            std::vector<strip_mark> marks;
            // Outliers are marked too, with the flag that tells them apart, although the spread
            // beside them leaves them out.
            for (const result_row &r : v.runs)
                marks.push_back({r.id, r.fields.results[i].display_metric, r.outlier_factor > 0.0});
            h.open("tr", figure_attrs(k, {{"class", "distribution"}}))
                .open("th")
                .text(figure_label(k.row))
                .markup("<br>")
                .element("span", {{"class", "unit"}}, tests[k.row].unit)
                .close("th")
                .element("td", {{"class", "runs"}}, std::to_string(s.runs))
                .element("td", {{"class", "min"}}, figure_text(s.minimum))
                .element("td", {{"class", "median"}}, figure_text(s.median))
                .element("td", {{"class", "max"}}, figure_text(s.maximum))
                .open("td")
                .append(strip_chart(k, s, marks))
                .close("td")
                .close("tr");
        });
    h.markup("</table></div>");

    // Only outliers among the runs in the view are named; one older than those is not listed.
    if (!outliers.empty()) {
        h.element("h2", {}, "Outliers").open("ul", {{"id", "outliers"}});
        for (const result_row *r : outliers)
            h.open("li", {{"data-run", std::to_string(r->id)}})
                .element("a", {{"href", to.run(r->id)}}, "Run " + std::to_string(r->id))
                .text(" (")
                .user(machine_label(*r, describe(*r)))
                .text("): " + outlier_text(r->outlier_factor) +
                      "; drawn as a red ring, and kept out of the box, the medians and the "
                      "figures beside them")
                .close("li");
        h.close("ul");
    }

    // How the figures go with the clock that the texts state.
    h.element("h2", {}, "By clock")
        .element("p", {{"class", "hint"}},
                 "The median of each test at each clock that the model or processor text states "
                 "(the document has no clock of its own).");
    h.open("div", {{"class", "clock-tables"}});
    // Group 0 covers the whole name and already has its table above, so the clocks start at 1.
    // Four groups give three tables for the raw suite, then three for the real one.
    for (test_set set : {test_set::raw, test_set::real})
        for (std::size_t g = 1; g < v.summary.groups.size(); ++g)
            h.append(clock_table(set, v.summary.groups[g]));
    h.close("div");

    h.element("h2", {}, "Newest runs")
        .open("table", {{"id", "runs"}})
        .markup("<tr><th>Run</th><th>Machine</th><th>Clock</th>"
                "<th>Extended Instructions kernel</th>");
    // This heading and the index cell in the rows below hang on the same condition; if only one of
    // them changed, the columns would no longer line up.
    if (v.reference)
        h.element("th", {},
                  "Headline, " + group_title(v.set, v.mode) + ", against run " +
                      std::to_string(v.reference->id));
    h.markup("<th>Received</th></tr>");
    // The view may hold up to 200 runs for the charts, but the table stops after 20, or earlier
    // when there are fewer.
    for (std::size_t k = 0; k < v.runs.size() && k < processor_runs_listed; ++k) {
        const result_row &r = v.runs[k];
        const run_description d = describe(r);
        h.open("tr", {{"class", "run"}})
            .open("td", {{"class", "id"}})
            .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
            .close("td")
            .open("td")
            .user(machine_label(r, d))
            .append(run_marks(r, d))
            .close("td")
            .element("td", {}, clock_text(r.clock_mhz))
            .element("td", {}, kernel_name(r.simd_kernel));
        if (v.reference)
            h.element("td", {{"class", "index"}}, factor_text(headline_of(v, r)));
        h.element("td", {{"class", "date"}}, date_text(r.received_ms)).close("tr");
    }
    return h.close("table").append(page_end());
}

json processor_json(const std::string &public_url, const processor_view &v)
{
    // Every run first, then the runs of each clock the texts state, and of none (null).
    json by_clock = json::array();
    for (std::size_t g = 1; g < v.summary.groups.size(); ++g) {
        const spread_group &group = v.summary.groups[g];
        json item = group_json(group);
        item["clock_mhz"] = group.clock_mhz > 0 ? json(group.clock_mhz) : json();
        by_clock.push_back(std::move(item));
    }
    json runs = json::array();
    // Every run of the view goes out, up to processor_marks, where the page's table stops at
    // processor_runs_listed.
    for (const result_row &r : v.runs) {
        json item = summary_json(r, public_url);
        item["description"] = description_json(describe(r));
        const double index = headline_of(v, r);
        // Null rather than 0, so that a missing comparison does not look like a very slow run.
        item["headline"] = index > 0.0 ? json(index) : json();
        runs.push_back(std::move(item));
    }
    const processor_part part = part_of(v.summary.cpu);
    // Both arms of each conditional are json, because the operator needs one common type; a
    // default json() is null.
    return {{"cpu", v.summary.cpu},
            {"family", v.summary.family},
            {"part", part.part.empty() ? json() : json(part.part)},
            {"workload_suite", v.workload_suite},
            {"suite", test_set_name(v.set)},
            {"threads", threads_name(v.mode)},
            {"reference_run", v.reference ? json(v.reference->id) : json()},
            {"all_runs", group_json(v.summary.groups.front())},
            {"by_clock", std::move(by_clock)},
            {"newest_runs", std::move(runs)}};
}

// The entries go by position, so they have to follow the order of page_def's members. Being const
// at namespace scope, the object stays local to this source file. The last string lets browsers
// and shared caches reuse an answer for 60 seconds, so a page can lag that far behind the store.
const page_def<processor_view> processor = {read_view, render_processor,    processor_json,
                                            nullptr,   "No such processor", "public, max-age=60"};

void processor_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_page(processor, s, req, res);
}

void processor_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_twin(processor, twin::json, s, req, res);
}
