#include "results/pages/home.h"

#include "results/escape.h"
#include "results/formats.h"
#include "results/machine.h"
#include "results/pages/pages.h"

namespace {

using json = nlohmann::json;

const char *threads_word(thread_mode mode)
{
    return mode == thread_mode::multicore ? "all" : "one";
}

html select(const char *name, const std::string &chosen,
            const std::vector<std::pair<std::string, std::string>> &options)
{
    html h;
    h.open("select", {{"name", name}});
    for (const auto &[value, label] : options) {
        if (value == chosen)
            h.open("option", {{"value", value}, {"selected", "selected"}});
        else
            h.open("option", {{"value", value}});
        h.text(label).close("option");
    }
    return h.close("select");
}

bool read_view(const site &s, const httplib::Request &req, home_view *v, std::string *reason)
{
    query q;
    return read_query(req,
                      {query_word::workload, query_word::suite, query_word::threads,
                       query_word::family, query_word::text, query_word::sort},
                      false, &q, reason) &&
           gather_home(s.store, q, v, reason);
}

} // namespace

bool gather_home(result_store &store, const query &q, home_view *out, std::string *reason)
{
    if (!ranking_list_query(q, &out->ranking, reason))
        return false;
    out->ranking.limit = ranking_shown;
    out->sort = q.sort.empty() ? "best" : q.sort;
    out->ranked = store.rank_processors(out->ranking);
    // The newest verified runs under the same filters as the rankings.
    result_query recent;
    recent.workload_suite = out->ranking.workload_suite;
    recent.family = out->ranking.family;
    recent.text = out->ranking.text;
    recent.state = verify_state::verified;
    recent.limit = recent_shown;
    out->recent = store.list_results(recent);
    return true;
}

html render_home(const links &to, const home_view &v)
{
    const ranking_query &q = v.ranking;
    html h = page_start(to, "Recent runs and rankings");
    h.element("h1", {}, "kestrun results");

    std::vector<std::pair<std::string, std::string>> families = {{"", "every family"}};
    for (const char *f : processor_families)
        families.emplace_back(f, f);
    std::vector<std::pair<std::string, std::string>> workloads;
    for (const std::string &s : known_workload_suites())
        workloads.emplace_back(s, s);
    h.open("form", {{"id", "filter"}, {"method", "get"}, {"action", to.to("/")}})
        .open("p")
        .append(
            select("suite", test_set_name(q.set), {{"raw", "RAW suite"}, {"real", "REAL suite"}}))
        .append(
            select("threads", threads_word(q.mode), {{"all", "all threads"}, {"one", "1 thread"}}))
        .append(select("sort", v.sort,
                       {{"best", "fastest first"},
                        {"worst", "slowest first"},
                        {"runs", "most runs first"},
                        {"name", "by name"}}))
        .append(select("family", q.family, families));
    if (workloads.size() > 1)
        h.append(select("workload", q.workload_suite, workloads));
    h.text(" ")
        .tag("input", {{"type", "text"},
                       {"name", "q"},
                       {"maxlength", std::to_string(text_filter_max)},
                       {"value", q.text},
                       {"placeholder", "processor name"}})
        .markup(" <button type=\"submit\">Show</button></p></form>");

    const std::string query =
        std::string("suite=") + test_set_name(q.set) + "&threads=" + threads_word(q.mode) +
        "&sort=" + url_component(v.sort) + "&family=" + url_component(q.family) +
        "&q=" + url_component(q.text) + "&workload=" + url_component(q.workload_suite);
    h.open("p", {{"class", "links"}})
        .element("a", {{"href", to.to("/api/v1/rankings?" + query)}}, "JSON")
        .text(" | ")
        .element(
            "a",
            {{"href", to.to("/api/v1/results.csv?workload=" + url_component(q.workload_suite))}},
            "CSV of verified runs")
        .close("p");

    h.element("h2", {}, "Recent verified runs")
        .open("form", {{"id", "compare-form"}, {"method", "get"}, {"action", to.to("/compare")}})
        .markup("<table id=\"recent\"><tr><th>Compare</th><th>Run</th><th>Processor</th>"
                "<th>Model</th><th>Name</th><th>Threads</th><th>Received</th></tr>");
    for (const result_row &r : v.recent) {
        const std::string id = std::to_string(r.id);
        h.open("tr", {{"class", "run"}})
            .open("td")
            .tag("input", {{"type", "checkbox"}, {"name", "ids"}, {"value", id}})
            .close("td")
            .open("td")
            .element("a", {{"href", to.run(r.id)}}, "Run " + id)
            .close("td")
            .open("td")
            .open("a", {{"href", to.cpu(r.fields.cpu)}})
            .user(r.fields.cpu)
            .close("a")
            .close("td")
            .open("td")
            .user(r.fields.model)
            .close("td")
            .open("td")
            .user(r.display_name)
            .close("td")
            .element("td", {}, std::to_string(r.fields.cpu_threads))
            .element("td", {}, date_text(r.received_ms))
            .close("tr");
    }
    h.markup("</table><p><button type=\"submit\">Compare the runs ticked (2 to 8)</button></p>"
             "</form>");

    h.element("h2", {},
              std::string("Processors by their median, ") + suite_label(q.set) + " suite, " +
                  threads_label(q.mode));
    for (int row = 0; row < test_count; ++row) {
        const std::vector<ranked_processor> &ranked = v.ranked[static_cast<std::size_t>(row)];
        h.open("table", {{"class", "ranking"}, {"data-test", ids[row]}})
            .element("caption", {}, figure_label(row) + ", " + tests[row].unit)
            .markup("<tr><th>#</th><th>Processor</th><th>Median</th><th>Runs</th></tr>");
        int place = 0;
        for (const ranked_processor &p : ranked)
            h.open("tr", {{"class", "processor"}})
                .element("td", {}, std::to_string(++place))
                .open("td", {{"class", "cpu"}})
                .open("a", {{"href", to.cpu(p.cpu)}})
                .user(p.cpu)
                .close("a")
                .close("td")
                .element("td", {{"class", "median"}}, figure_text(p.median))
                .element("td", {{"class", "runs"}}, std::to_string(p.runs))
                .close("tr");
        if (ranked.empty())
            h.markup("<tr><td colspan=\"4\">No verified run matches.</td></tr>");
        h.close("table");
    }
    return h.append(page_end());
}

json home_json(const std::string &public_url, const home_view &v)
{
    json rankings = json::object();
    for (int row = 0; row < test_count; ++row) {
        json list = json::array();
        for (const ranked_processor &p : v.ranked[static_cast<std::size_t>(row)])
            list.push_back(
                {{"cpu", p.cpu}, {"family", p.family}, {"median", p.median}, {"runs", p.runs}});
        rankings[ids[row]] = std::move(list);
    }
    json recent = json::array();
    for (const result_row &r : v.recent)
        recent.push_back(summary_json(r, public_url));
    return {{"workload_suite", v.ranking.workload_suite},
            {"suite", test_set_name(v.ranking.set)},
            {"threads", threads_word(v.ranking.mode)},
            {"sort", v.sort},
            {"family", v.ranking.family},
            {"q", v.ranking.text},
            {"rankings", std::move(rankings)},
            {"recent", std::move(recent)}};
}

void home_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const links to{s.prefix};
    home_view v;
    std::string reason;
    if (!read_view(s, req, &v, &reason)) {
        send_error_page(to, req, res, 400, "Bad filter", reason);
        return;
    }
    send_page(req, res, 200, render_home(to, v).str(), "public, max-age=60");
}

void rankings_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    home_view v;
    std::string reason;
    if (!read_view(s, req, &v, &reason))
        send_reason(res, 400, reason);
    else
        send_json(res, 200, dump(home_json(s.public_url, v)));
}
