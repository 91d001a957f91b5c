#include "results/pages/compare.h"

#include <algorithm>
#include <cstdio>

#include "results/columns.h"
#include "results/formats.h"
#include "results/pages/charts.h"
#include "results/pages/pages.h"

namespace {

using json = nlohmann::json;

std::string factor_text(double value, double first)
{
    if (!(first > 0.0))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "\xc3\x97%.2f", value / first);
    return text;
}

// The view of a request: its ids read in the query's words, then the runs.
int read_view(const site &s, const httplib::Request &req, compare_view *v, std::string *reason)
{
    query q;
    if (!read_query(req, {query_word::ids}, false, &q, reason))
        return 400;
    return gather_compare(s.store, q, v, reason);
}

} // namespace

int gather_compare(result_store &store, const query &q, compare_view *out, std::string *reason)
{
    if (q.ids.size() < compare_min || q.ids.size() > compare_max) {
        *reason = "a comparison takes from " + std::to_string(compare_min) + " to " +
                  std::to_string(compare_max) + " runs, as ids=1,2,3";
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
    std::string list;
    for (const result_row &r : runs)
        list += (list.empty() ? "" : ",") + std::to_string(r.id);
    html h = page_start(to, "Comparison of runs " + list);
    h.element("h1", {}, "Comparison of " + std::to_string(runs.size()) + " runs")
        .open("p", {{"class", "links"}})
        .text("Suite ")
        .user(runs.front().fields.workload_suite)
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare?ids=" + list)}}, "JSON")
        .text(" | ")
        .element("a", {{"href", to.to("/api/v1/compare.csv?ids=" + list)}}, "CSV")
        .close("p");
    h.open("table", {{"id", "compare"}}).markup("<tr><th>Test</th>");
    for (const result_row &r : runs) {
        h.open("th", {{"class", "run"}, {"colspan", &r == &runs.front() ? "1" : "2"}})
            .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
            .markup("<br>")
            .user(r.fields.cpu)
            .markup("<br>")
            .user(r.fields.model);
        if (!r.display_name.empty())
            h.markup("<br>").user(r.display_name);
        h.markup("<br>")
            .element("span", {{"class", std::string("state-") + verify_state_name(r.state)}},
                     verify_state_name(r.state))
            .close("th");
    }
    h.markup("<th>Unit</th></tr>");
    html charts;
    auto group = [&](test_set set, thread_mode mode) {
        h.append(group_row(set, mode, 2 * runs.size() + 1));
        charts.element("h3", {}, group_title(set, mode));
    };
    for_each_figure(group, [&](figure_key k) {
        const int i = figure_index(k);
        const double first = runs.front().fields.results[i].display_metric;
        h.open("tr", figure_attrs(k, {{"class", "figure"}})).element("th", {}, figure_label(k.row));
        std::vector<run_value> bars;
        for (const result_row &r : runs) {
            const double value = r.fields.results[i].display_metric;
            h.element("td", {{"class", "value"}}, figure_text(value));
            if (&r != &runs.front())
                h.element("td", {{"class", "factor"}}, factor_text(value, first));
            bars.push_back({r.id, value});
        }
        h.element("td", {{"class", "unit"}}, tests[k.row].unit).close("tr");
        charts.open("div", {{"class", "chart-box"}})
            .element("p", {}, figure_label(k.row) + ", " + tests[k.row].unit)
            .append(compare_chart(k, bars))
            .close("div");
    });
    h.markup("</table><p class=\"hint\">Each factor is the run's figure divided by the first "
             "run's.</p><h2>Charts</h2>")
        .append(charts);
    return h.append(page_end());
}

json compare_json(const std::string &public_url, const compare_view &v)
{
    json items = json::array();
    for (const result_row &r : v.runs) {
        json item = summary_json(r, public_url);
        item["figures"] = figures_json(r.fields);
        items.push_back(std::move(item));
    }
    return {{"workload_suite", v.runs.front().fields.workload_suite}, {"runs", std::move(items)}};
}

void compare_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const links to{s.prefix};
    compare_view v;
    std::string reason;
    const int status = read_view(s, req, &v, &reason);
    if (status != 0) {
        send_error_page(to, req, res, status, "Cannot compare", reason);
        return;
    }
    send_page(req, res, 200, render_compare(to, v).str(), "public, max-age=0, s-maxage=60");
}

void compare_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv)
{
    compare_view v;
    std::string reason;
    const int status = read_view(s, req, &v, &reason);
    if (status != 0)
        send_reason(res, status, reason);
    else if (csv)
        res.set_content(results_csv(v.runs, s.public_url), "text/csv; charset=utf-8");
    else
        send_json(res, 200, dump(compare_json(s.public_url, v)));
}
