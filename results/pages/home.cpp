/*
 * Builds the front page and its JSON twin: processors ranked by median, and the newest verified
 * runs under the same filters. gather_home settles what is measured, either one test (row) or the
 * headline figure, which is a run's mean divided by the reference run's. It guarantees that
 * without a usable reference a row is set, and the rendering code relies on that when it
 * dereferences the reference. Rankings arrive from the store as medians; the division by the
 * reference happens only on output. The recent runs are split in two, with the family "other" in
 * its own list.
 */
#include "results/pages/home.h"

#include <algorithm>

#include "results/pages/pages.h"
#include "results/storage/store.h"
#include "results/view/escape.h"
#include "results/view/formats.h"
#include "results/view/machine.h"
#include "results/view/standing.h"

namespace {

using json = nlohmann::json;

html select(const char *name, const std::string &chosen,
            const std::vector<std::pair<std::string, std::string>> &options)
{
    html h;
    h.open("select", {{"name", name}});
    // If chosen matches no value, no option is marked and a browser shows the first one. That is
    // why callers put the default choice at the front.
    for (const auto &[value, label] : options) {
        if (value == chosen)
            h.open("option", {{"value", value}, {"selected", "selected"}});
        else
            h.open("option", {{"value", value}});
        h.text(label).close("option");
    }
    return h.close("select");
}

// Every model the service knows by name, by that name; and the one chosen, when it knows no
// name for it.
std::vector<std::pair<std::string, std::string>> model_choices(const std::string &chosen)
{
    std::vector<std::pair<std::string, std::string>> models;
    for (const known_machine &m : known_machines())
        models.emplace_back(m.identifier, std::string(m.name) + " (" + m.identifier + ")");
    // Sorted by the label people read, not by identifier. The two insertions below must come after
    // this, or they would be sorted in among the models.
    std::sort(models.begin(), models.end(),
              [](const auto &a, const auto &b) { return a.second < b.second; });
    // A model filter without a known name is still offered, with its identifier as the label, so
    // that submitting the form again keeps it. The final order is "every model", then this one if
    // there is one, then the known models by name.
    if (!chosen.empty() && machine_name(chosen).empty())
        models.insert(models.begin(), {chosen, chosen});
    models.insert(models.begin(), {"", "every model"});
    return models;
}

int read_view(const site &s, const httplib::Request &req, home_view *v, std::string *reason)
{
    query q;
    // The && stops at the first failure, so the store is not asked when the query cannot be read,
    // and reason comes from the step that failed. Both kinds of failure are answered 400.
    const bool read =
        read_query(req,
                   {query_word::workload, query_word::suite, query_word::threads, query_word::row,
                    query_word::family, query_word::model, query_word::text, query_word::sort},
                   false, &q, reason) &&
        gather_home(s.store, q, s.reference_run, v, reason);
    return read ? 0 : 400;
}

double reference_mean(const home_view &v)
{
    // The reference run's own mean over the chosen suite and thread mode: the divisor that turns a
    // median mean into a headline figure. 0 when there is no reference.
    return v.reference ? v.reference->figure_mean(v.ranking.set, v.ranking.mode) : 0.0;
}

double headline_of(const home_view &v, const result_row &r)
{
    // 0 stands for no headline, and home_json turns it into null.
    return v.reference ? headline_index(r, *v.reference, v.ranking.set, v.ranking.mode) : 0.0;
}

// What a ranked processor's place is measured by: its headline figure, or its median of a test,
// as a speed (so that a larger one is faster).
double ranked_speed(const home_view &v, const ranked_processor &p)
{
    // A test's median may be a time, so it is converted; the median of means is used as it is. It
    // need not be divided by the reference, because callers only take ratios of two such values
    // and the divisor would cancel out.
    return v.row ? speed_of(*v.row, p.median) : p.median;
}

html recent_table(const links &to, const home_view &v, const std::vector<result_row> &runs,
                  const char *id)
{
    html h;
    h.open("table", {{"id", id}, {"class", "recent"}})
        .markup("<tr><th>Compare</th><th>Run</th><th>Machine</th><th>Processor</th>"
                "<th>Extended Instructions kernel</th>");
    // The same test of v.row decides the heading here and the cell in each row below, so the two
    // must stay in step.
    if (v.row)
        h.element("th", {}, std::string(tests[*v.row].name) + ", " + tests[*v.row].unit);
    else
        h.element("th", {}, "Headline");
    h.markup("<th>Received</th></tr>");
    for (const result_row &r : runs) {
        const std::string run = std::to_string(r.id);
        const run_description d = describe(r);
        // Each checkbox is named "ids" and carries the run's number. The table sits inside the
        // form that leads to /compare, so ticking runs 7 and 12 submits both as ids.
        h.open("tr", {{"class", "run"}})
            .open("td")
            .tag("input", {{"type", "checkbox"}, {"name", "ids"}, {"value", run}})
            .close("td")
            .open("td", {{"class", "id"}})
            .element("a", {{"href", to.run(r.id)}}, "Run " + run)
            .close("td")
            .open("td");
        // Without a model identifier there is nothing to link to, so the machine's label stands as
        // plain text.
        if (r.model_id.empty())
            h.user(machine_label(r, d));
        else
            h.open("a", {{"class", "model"}, {"href", to.model(r.model_id)}})
                .user(machine_label(r, d))
                .close("a");
        h.append(run_marks(r, d))
            .close("td")
            .open("td")
            .open("a", {{"href", to.cpu(r.fields.cpu)}})
            .user(processor_with_clock(r))
            .close("a")
            .close("td")
            .element("td", {}, kernel_name(r.simd_kernel));
        if (v.row)
            h.element(
                "td", {{"class", "value"}},
                figure_text(r.fields.results[figure_index({v.ranking.set, *v.row, v.ranking.mode})]
                                .display_metric));
        else
            h.element("td", {{"class", "index"}}, factor_text(headline_of(v, r)));
        h.element("td", {{"class", "date"}}, date_text(r.received_ms)).close("tr");
    }
    return h.close("table");
}

} // namespace

bool gather_home(result_store &store, const query &q, std::int64_t reference_run, home_view *out,
                 std::string *reason)
{
    // This fills in the filters, suite, mode and workload suite that everything below reads, so it
    // has to come first. On false the reason is set and the rest of the view is left alone.
    if (!ranking_list_query(q, &out->ranking, reason))
        return false;
    out->ranking.limit = ranking_shown;
    out->sort = q.sort.empty() ? "best" : q.sort;
    out->reference = reference_of(store, reference_run);
    // Figures from different workload suites are not comparable, so a reference run of another
    // suite is dropped and the page goes without headline figures.
    if (out->reference && out->reference->fields.workload_suite != out->ranking.workload_suite)
        out->reference.reset();
    out->row = q.row;
    // With no reference there is no headline figure to rank by, so the first test is taken. From
    // here on, an unset row implies a reference; render_home depends on it for the link to the
    // reference run and for its division.
    if (!out->row && !out->reference)
        out->row = 0;
    // The rankings of all tests are fetched even when one is shown, because home_json lists every
    // one of them. The ranking by mean is needed only where there is a reference to divide by.
    out->ranked = store.rank_processors(out->ranking);
    if (out->reference)
        out->by_mean = store.rank_by_mean(out->ranking);
    // The newest verified runs under the same filters as the rankings, the family "other" apart.
    result_query recent;
    recent.workload_suite = out->ranking.workload_suite;
    recent.family = out->ranking.family;
    recent.model = out->ranking.model;
    recent.text = out->ranking.text;
    recent.state = verify_state::verified;
    // One query feeds both lists, and how its rows will divide between them is not known
    // beforehand, so twice the combined length is requested. If the lists showed 20 and 5, the
    // limit would be 50.
    recent.limit = static_cast<int>(2 * (recent_shown + recent_other_shown));
    for (result_row &r : store.list_results(recent)) {
        // Each run goes to the list for its kind, and that list's own maximum is applied. Runs
        // beyond it are dropped, while the loop goes on because the other list may still have
        // room.
        std::vector<result_row> &list = r.family == "other" ? out->recent_other : out->recent;
        if (list.size() < (r.family == "other" ? recent_other_shown : recent_shown))
            list.push_back(std::move(r));
    }
    return true;
}

html render_home(const links &to, const home_view &v)
{
    const ranking_query &q = v.ranking;
    html h = page_start(to, "Rankings and recent runs");
    h.element("h1", {}, "kestrun results");

    std::vector<std::pair<std::string, std::string>> families = {{"", "every family"}};
    for (const char *f : processor_families)
        families.emplace_back(f, f);
    std::vector<std::pair<std::string, std::string>> workloads;
    for (const std::string &s : known_workload_suites())
        workloads.emplace_back(s, s);
    std::vector<std::pair<std::string, std::string>> rows;
    // The headline choice is offered only when there is a reference to compute it from. Its value
    // is empty, the same as an unset row, so it is selected when no test was chosen.
    if (v.reference)
        rows.emplace_back("", "headline figure (all " + tests_text() + ")");
    for (int row = 0; row < test_count; ++row)
        rows.emplace_back(ids[row], tests[row].name);
    h.open("form", {{"id", "filter"}, {"method", "get"}, {"action", to.to("/")}})
        .open("p")
        .append(select("row", v.row ? ids[*v.row] : "", rows))
        .append(
            select("suite", test_set_name(q.set), {{"raw", "RAW suite"}, {"real", "REAL suite"}}))
        .append(select(
            "threads", threads_name(q.mode),
            {{threads_name(thread_mode::multicore), threads_label(thread_mode::multicore)},
             {threads_name(thread_mode::singlecore), threads_label(thread_mode::singlecore)}}))
        .append(select("sort", v.sort,
                       {{"best", "fastest first"},
                        {"worst", "slowest first"},
                        {"runs", "most runs first"},
                        {"name", "by name"}}))
        .append(select("family", q.family, families));
    // A choice of workload suite appears only when there is more than one to choose from.
    if (workloads.size() > 1)
        h.append(select("workload_suite", q.workload_suite, workloads));
    h.text(" ").append(select("model", q.model, model_choices(q.model)));
    h.text(" ")
        .tag("input", {{"type", "text"},
                       {"name", "q"},
                       {"maxlength", std::to_string(text_filter_max)},
                       {"value", q.text},
                       {"placeholder", "processor name"}})
        .markup(" <button type=\"submit\">Show</button></p></form>");

    // Repeats the filters of this page so that the JSON link gives the same selection. The row is
    // left out for the headline figure. Values that can hold arbitrary text go through
    // url_component, so an "&" in a processor name cannot start a new parameter.
    const std::string query =
        std::string("suite=") + test_set_name(q.set) + "&threads=" + threads_name(q.mode) +
        (v.row ? std::string("&row=") + ids[*v.row] : std::string()) +
        "&sort=" + url_component(v.sort) + "&family=" + url_component(q.family) +
        "&model=" + url_component(q.model) + "&q=" + url_component(q.text) +
        "&workload_suite=" + url_component(q.workload_suite);
    h.open("p", {{"class", "links"}})
        .element("a", {{"href", to.to("/api/v1/rankings?" + query)}}, "JSON")
        .text(" | ")
        .element("a",
                 {{"href",
                   to.to("/api/v1/results.csv?workload_suite=" + url_component(q.workload_suite))}},
                 "CSV of verified runs")
        .close("p");

    // The page ends here, with the filter form above still usable, so the code below can count on
    // at least one recent run. It cannot count on a ranked processor.
    if (v.recent.empty() && v.recent_other.empty()) {
        h.element("p", {{"id", "nothing"}}, "No verified run matches these filters.");
        return h.append(page_end());
    }

    // The ranking: by the headline figure, or by one test.
    const std::vector<ranked_processor> &ranked =
        v.row ? v.ranked[static_cast<std::size_t>(*v.row)] : v.by_mean;
    // This is 0 without a reference, but it is used as a divisor only when no row is set, and then
    // gather_home has left a reference in place.
    const double reference = reference_mean(v);
    // The comparison column makes sense only when the first row is the fastest or the slowest.
    // Sorted by name or by number of runs, the first processor would be an arbitrary baseline.
    const bool against_first = v.sort == "best" || v.sort == "worst";
    const std::string measure = v.row ? std::string(tests[*v.row].name) : "headline figure";
    h.element("h2", {},
              "Processors by their median " + measure + ", " + group_title(q.set, q.mode));
    if (!v.row)
        h.open("p", {{"class", "hint"}})
            .text("A run's headline figure is the geometric mean over the " + tests_text() +
                  " of its figure divided by the same figure of the reference run, ")
            .element("a", {{"href", to.run(v.reference->id)}},
                     "run " + std::to_string(v.reference->id))
            .text(" (Memory Latency divided the other way round): ×2 is twice as fast.")
            .close("p");
    h.open("table", {{"class", "ranking"}, {"data-test", v.row ? ids[*v.row] : "headline"}})
        .markup("<tr><th>#</th><th>Processor</th><th>Family</th><th>Runs</th>");
    h.element("th", {}, v.row ? std::string("Median, ") + tests[*v.row].unit : "Median headline");
    if (against_first)
        h.element("th", {}, "Against the first");
    h.markup("</tr>");
    // The place counts rows as shown, so with the slowest first, number 1 is the slowest
    // processor.
    int place = 0;
    for (const ranked_processor &p : ranked) {
        // A processor name may state a clock: its runs are then of that clock.
        const int mhz = clock_mhz("", p.cpu);
        // An empty label means that the name was not recognised as a known part, and the name as
        // reported is then the link. Otherwise the label is the link and the reported name follows
        // it, so the text the ranking is keyed by stays visible.
        std::string label = part_label(part_of(p.cpu));
        if (!label.empty() && mhz > 0)
            label += ", " + clock_text(mhz);
        h.open("tr", {{"class", "processor"}})
            .element("td", {}, std::to_string(++place))
            .open("td", {{"class", "cpu"}})
            .open("a", {{"href", to.cpu(p.cpu)}});
        if (label.empty())
            h.user(p.cpu).close("a");
        else
            h.text(label)
                .close("a")
                .text(" ")
                .open("span", {{"class", "raw"}})
                .user(p.cpu)
                .close("span");
        if (!p.kernel.empty())
            h.text(" ").element("span", {{"class", "kernel"}}, kernel_label(p.kernel));
        h.close("td")
            .element("td", {}, p.family)
            .element("td", {{"class", "runs"}}, std::to_string(p.runs))
            .element("td", {{"class", "median"}},
                     v.row ? figure_text(p.median) : factor_text(p.median / reference));
        // The place was already raised while writing this row's first cell, so 1 means the first
        // row. The others are divided by that row's speed: with headline medians of 30 and then
        // 20, the second row's factor is 20 / 30, about 0.67.
        if (against_first && place == 1)
            h.element("td", {{"class", "first"}}, "the first");
        else if (against_first)
            h.append(factor_cell(ranked_speed(v, p) / ranked_speed(v, ranked.front())));
        h.close("tr");
    }
    h.close("table");
    // The table can be empty although recent runs exist, for example when all matching runs are of
    // the family "other"; the tables below then still show them.
    if (ranked.empty())
        h.element("p", {},
                  "No PowerPC processor matches these filters: see the other processors "
                  "below.");

    // One form encloses both tables, so a run from the main list can be compared with one from the
    // other processors.
    h.element("h2", {}, "Recent verified runs")
        .open("form", {{"id", "compare-form"}, {"method", "get"}, {"action", to.to("/compare")}});
    if (!v.recent.empty())
        h.append(recent_table(to, v, v.recent, "recent"));
    if (!v.recent_other.empty())
        h.element("h3", {}, "Other processors")
            .append(recent_table(to, v, v.recent_other, "recent-other"));
    h.markup("<p><button type=\"submit\">Compare the runs ticked (2 to 8)</button></p></form>");
    return h.append(page_end());
}

json home_json(const std::string &public_url, const home_view &v)
{
    json rankings = json::object();
    // Every test's ranking is given, whichever row was asked for; the chosen one is named under
    // "row" in the result. The medians stay in the unit of the test, so a latency is still a time
    // here.
    for (int row = 0; row < test_count; ++row) {
        json list = json::array();
        for (const ranked_processor &p : v.ranked[static_cast<std::size_t>(row)]) {
            json item = {{"cpu", p.cpu},
                         {"family", p.family},
                         {"median", p.median},
                         {"unit", tests[row].unit},
                         {"runs", p.runs}};
            if (!p.kernel.empty())
                item["extended_instructions_kernel"] = p.kernel;
            list.push_back(std::move(item));
        }
        rankings[ids[row]] = std::move(list);
    }
    // Null means that there was no reference to divide by; an empty array means that there was one
    // but no processor matched. With a median of 30 and a reference mean of 20, median_headline is
    // 1.5.
    json headline = json();
    if (v.reference) {
        headline = json::array();
        const double reference = reference_mean(v);
        for (const ranked_processor &p : v.by_mean)
            headline.push_back({{"cpu", p.cpu},
                                {"family", p.family},
                                {"runs", p.runs},
                                {"median_headline", p.median / reference}});
    }
    json recent = json::array();
    // Both lists go into one array, the main one first, so the dates can jump back to newer ones
    // where the second list begins.
    for (const auto *list : {&v.recent, &v.recent_other})
        for (const result_row &r : *list) {
            json item = summary_json(r, public_url);
            item["description"] = description_json(describe(r));
            const double index = headline_of(v, r);
            item["headline"] = index > 0.0 ? json(index) : json();
            recent.push_back(std::move(item));
        }
    return {{"workload_suite", v.ranking.workload_suite},
            {"suite", test_set_name(v.ranking.set)},
            {"threads", threads_name(v.ranking.mode)},
            {"row", v.row ? json(ids[*v.row]) : json()},
            {"sort", v.sort},
            {"family", v.ranking.family},
            {"model", v.ranking.model},
            {"q", v.ranking.text},
            {"reference_run", v.reference ? json(v.reference->id) : json()},
            {"headline", std::move(headline)},
            {"rankings", std::move(rankings)},
            {"recent", std::move(recent)}};
}

// The null entry is the CSV writer: this view has none, and rankings_api asks for the JSON twin
// only. The page's CSV link leads to the separate results.csv address instead.
const page_def<home_view> home = {read_view, render_home,  home_json,
                                  nullptr,   "Bad filter", "public, max-age=60"};

void home_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_page(home, s, req, res);
}

void rankings_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_twin(home, twin::json, s, req, res);
}
