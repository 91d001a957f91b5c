#include "results/pages/processor.h"

#include "results/escape.h"
#include "results/formats.h"
#include "results/pages/charts.h"
#include "results/pages/pages.h"
#include "results/query.h"

namespace {

using json = nlohmann::json;

json spread_json(const spread &s)
{
    return {{"runs", s.runs},
            {"min", s.minimum},
            {"lower_quartile", s.lower_quartile},
            {"median", s.median},
            {"upper_quartile", s.upper_quartile},
            {"max", s.maximum}};
}

// The view a request names: the processor in the path, the workload suite in the query.
int read_view(const site &s, const httplib::Request &req, processor_view *v, std::string *reason)
{
    query q;
    if (!read_query(req, {query_word::workload, query_word::suite}, false, &q, reason))
        return 400;
    const std::string cpu = req.matches[1].str();
    if (cpu.size() > cpu_name_max) {
        *reason = "processor name too long";
        return 400;
    }
    return gather_processor(s.store, q.workload, cpu, v, reason);
}

} // namespace

int gather_processor(result_store &store, const std::string &workload_suite, const std::string &cpu,
                     processor_view *out, std::string *reason)
{
    out->workload_suite = workload_suite;
    std::optional<processor_summary> summary = store.find_processor(workload_suite, cpu);
    if (!summary) {
        *reason = "no verified run of this processor in workload suite " + workload_suite;
        return 404;
    }
    out->summary = std::move(*summary);
    result_query q;
    q.workload_suite = workload_suite;
    q.cpu = cpu;
    q.state = verify_state::verified;
    q.limit = processor_marks;
    out->runs = store.list_results(q);
    return 0;
}

html render_processor(const links &to, const processor_view &v)
{
    const std::string &cpu = v.summary.cpu;
    const spread_group &all = v.summary.groups.front();
    const std::string workload_query = "?workload=" + url_component(v.workload_suite);
    html h = page_start(to, cpu);
    h.open("h1")
        .user(cpu, "cpu")
        .close("h1")
        .open("p", {{"class", "links"}})
        .text(std::to_string(all.runs) + " verified runs, family " + v.summary.family + ", suite ")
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
    if (all.runs > static_cast<std::int64_t>(v.runs.size()))
        h.element("p", {{"class", "hint"}},
                  "The charts mark the newest " + std::to_string(v.runs.size()) +
                      " runs; the box and the figures beside it count all " +
                      std::to_string(all.runs) + ".");
    h.open("table", {{"id", "distribution"}})
        .markup("<tr><th>Test</th><th>Unit</th><th>Min</th><th>Median</th><th>Max</th>"
                "<th>Runs</th><th>Spread</th></tr>");
    for_each_figure([&](test_set set, thread_mode mode) { h.append(group_row(set, mode, 7)); },
                    [&](figure_key k) {
                        const int i = figure_index(k);
                        const spread &s = all.figures[i];
                        std::vector<run_value> marks;
                        for (const result_row &r : v.runs)
                            marks.push_back({r.id, r.fields.results[i].display_metric});
                        h.open("tr", figure_attrs(k, {{"class", "distribution"}}))
                            .element("th", {}, figure_label(k.row))
                            .element("td", {{"class", "unit"}}, tests[k.row].unit)
                            .element("td", {{"class", "min"}}, figure_text(s.minimum))
                            .element("td", {{"class", "median"}}, figure_text(s.median))
                            .element("td", {{"class", "max"}}, figure_text(s.maximum))
                            .element("td", {{"class", "runs"}}, std::to_string(s.runs))
                            .open("td")
                            .append(strip_chart(k, s, marks))
                            .close("td")
                            .close("tr");
                    });
    h.close("table");

    // How the figures go with the clock that the model text states.
    h.element("h2", {}, "By clock");
    for (test_set set : {test_set::raw, test_set::real}) {
        h.open("table", {{"class", "clocks"}, {"data-suite", test_set_name(set)}})
            .open("tr")
            .element("th", {}, std::string(suite_label(set)) + " suite, all threads, median")
            .element("th", {}, "Runs");
        for (int row = 0; row < test_count; ++row)
            h.element("th", {}, tests[row].name);
        h.close("tr");
        for (std::size_t g = 1; g < v.summary.groups.size(); ++g) {
            const spread_group &group = v.summary.groups[g];
            h.open("tr", {{"class", "clock"}, {"data-clock", std::to_string(group.clock_mhz)}})
                .element("th", {}, clock_text(group.clock_mhz))
                .element("td", {}, std::to_string(group.runs));
            for (int row = 0; row < test_count; ++row)
                h.element(
                    "td", {},
                    figure_text(
                        group.figures[figure_index({set, row, thread_mode::multicore})].median));
            h.close("tr");
        }
        h.close("table");
    }
    h.element("h2", {}, "Newest runs").open("ul", {{"class", "runs"}});
    for (std::size_t k = 0; k < v.runs.size() && k < processor_runs_listed; ++k)
        h.open("li")
            .element("a", {{"href", to.run(v.runs[k].id)}}, "Run " + std::to_string(v.runs[k].id))
            .text(" ")
            .user(v.runs[k].fields.model)
            .text(" " + date_text(v.runs[k].received_ms))
            .close("li");
    return h.close("ul").append(page_end());
}

json processor_json(const std::string &public_url, const processor_view &v)
{
    json groups = json::array();
    for (const spread_group &g : v.summary.groups) {
        json sets = json::object();
        for (int i = 0; i < figure_count; ++i) {
            const figure_key k = figure_at(i);
            sets[test_set_name(k.set)][ids[k.row]][thread_mode_name(k.mode)] =
                spread_json(g.figures[i]);
        }
        groups.push_back({{"clock_mhz", g.clock_mhz < 0 ? json("all") : json(g.clock_mhz)},
                          {"runs", g.runs},
                          {"figures", std::move(sets)}});
    }
    json runs = json::array();
    for (const result_row &r : v.runs)
        runs.push_back(summary_json(r, public_url));
    return {{"cpu", v.summary.cpu},
            {"family", v.summary.family},
            {"workload_suite", v.workload_suite},
            {"groups", std::move(groups)},
            {"newest_runs", std::move(runs)}};
}

void processor_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const links to{s.prefix};
    processor_view v;
    std::string reason;
    const int status = read_view(s, req, &v, &reason);
    if (status != 0) {
        send_error_page(to, req, res, status, "No such processor", reason);
        return;
    }
    send_page(req, res, 200, render_processor(to, v).str(), "public, max-age=60");
}

void processor_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    processor_view v;
    std::string reason;
    const int status = read_view(s, req, &v, &reason);
    if (status != 0)
        send_reason(res, status, reason);
    else
        send_json(res, 200, dump(processor_json(s.public_url, v)));
}
