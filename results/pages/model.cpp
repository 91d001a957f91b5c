/*
 * Answers for one machine model, as a page and as JSON, both drawn from the same view. `read_view`
 * checks the request and passes it to `gather_model`, which loads the model's verified runs, parts
 * outliers from ranked runs, and takes counts and the median over all of them before it cuts the
 * lists. Full rows are fetched only for the runs that will be listed. `render_model` and
 * `model_json` just read the view, so a total there can be larger than the list beside it.
 */
#include "results/pages/model.h"

#include <algorithm>
#include <map>

#include "results/pages/pages.h"
#include "results/storage/store.h"
#include "results/view/escape.h"
#include "results/view/formats.h"
#include "results/view/machine.h"
#include "results/view/standing.h"

namespace {

using json = nlohmann::json;

// The view a request names: the model in the path, the rest in the query.
int read_view(const site &s, const httplib::Request &req, model_view *v, std::string *reason)
{
    query q;
    // Comes before the path is looked at, so a bad query answers 400 even when the model has no
    // runs.
    if (!read_query(req, {query_word::workload, query_word::suite, query_word::threads}, false, &q,
                    reason))
        return 400;
    const std::string path = req.matches[1].str();
    // The length is checked before the text is normalised or reaches the store; exactly
    // `model_id_max` bytes still pass.
    if (path.size() > model_id_max) {
        *reason = "model identifier too long";
        return 400;
    }
    // Any case of a known identifier names its model ("powermac3,6").
    return gather_model(s.store, q, model_identifier(path, ""), s.reference_run, v, reason);
}

// Returns 0 when there is no reference run, so a caller has to test for one, or for a positive
// result, before relying on a quotient.
double reference_mean(const model_view &v)
{
    return v.reference ? v.reference->figure_mean(v.set, v.mode) : 0.0;
}

// Like `reference_mean`, answers 0 without a reference run; the JSON turns that into null.
double headline_of(const model_view &v, const result_row &r)
{
    return v.reference ? headline_index(r, *v.reference, v.set, v.mode) : 0.0;
}

// The query that keeps the page's workload suite, with the suite and thread mode of a ranking.
std::string ranking_query_text(const model_view &v, test_set set, thread_mode mode)
{
    // Only the workload suite is percent-encoded, since the suite and thread mode are fixed words.
    // The ampersands stay plain because the text ends up in an attribute, where `html` escapes it.
    return "?workload_suite=" + url_component(v.workload_suite) + "&suite=" + test_set_name(set) +
           "&threads=" + threads_word(mode);
}

html processors_table(const links &to, const model_view &v)
{
    html h;
    h.open("table", {{"id", "processors"}})
        .markup("<tr><th>Processor</th><th>Clock</th><th>Runs</th></tr>");
    for (const model_view::processor_seen &p : v.processors) {
        // A processor of a known family is shown by its part with the raw name beside it. For an
        // unknown one the label is empty and the raw name becomes the link text, in a `<bdi>`
        // because it comes from the runs.
        const std::string label = part_label(part_of(p.cpu));
        h.open("tr", {{"class", "processor"}}).open("td").open("a", {{"href", to.cpu(p.cpu)}});
        if (label.empty())
            h.user(p.cpu).close("a");
        else
            h.text(label)
                .close("a")
                .text(" ")
                .open("span", {{"class", "raw"}})
                .user(p.cpu)
                .close("span");
        h.close("td")
            .element("td", {}, clock_text(p.clock_mhz))
            .element("td", {{"class", "runs"}}, std::to_string(p.runs))
            .close("tr");
    }
    h.close("table");
    // `processors_seen` was counted before the list was cut: with 14 seen and 10 kept the line
    // says 4 more. The test also keeps the unsigned subtraction from wrapping.
    if (v.processors_seen > v.processors.size())
        h.element("p", {{"class", "hint"}},
                  "And " + std::to_string(v.processors_seen - v.processors.size()) +
                      " more processor names and clocks with fewer runs.");
    return h;
}

// One row for each listed run, in the order of `v.ranked`. The column before the date has two
// meanings, headline index or comparison with the first row, so its heading and its cells must
// test `v.reference` alike.
html ranking_table(const links &to, const model_view &v)
{
    html h;
    h.open("table", {{"id", "ranking"}, {"class", "ranking"}})
        .markup("<tr><th>#</th><th>Run</th><th>Machine</th><th>Processor</th><th>Kernel</th>");
    h.element("th", {}, v.reference ? "Headline" : "Against the fastest");
    h.markup("<th>Received</th></tr>");
    // The first row is taken as the fastest, so this relies on `gather_model` having kept the
    // order of the ranking.
    const double first = v.ranked.empty() ? 0.0 : v.ranked.front().figure_mean(v.set, v.mode);
    // Counts rows, so runs with equal means still get different places.
    int place = 0;
    for (const result_row &r : v.ranked) {
        const run_description d = describe(r);
        h.open("tr", {{"class", "run"}, {"data-run", std::to_string(r.id)}})
            .element("td", {}, std::to_string(++place))
            .open("td", {{"class", "id"}})
            .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
            .close("td")
            .open("td")
            .user(machine_label(r, d))
            .append(run_marks(r, d))
            .close("td")
            .open("td")
            .open("a", {{"href", to.cpu(r.fields.cpu)}})
            .user(processor_with_clock(r))
            .close("a")
            .close("td")
            .element("td", {}, kernel_name(r.simd_kernel));
        // Without a reference the first row is the yardstick and the others are divided by it:
        // means of 8 and 6 give 0.75, shown as "×1.33 slower".
        if (v.reference)
            h.element("td", {{"class", "index"}}, factor_text(headline_of(v, r)));
        else if (place == 1)
            h.element("td", {{"class", "first"}}, "the fastest");
        else
            h.append(factor_cell(r.figure_mean(v.set, v.mode) / first));
        h.element("td", {{"class", "date"}}, date_text(r.received_ms)).close("tr");
    }
    return h.close("table");
}

} // namespace

// Expects a fresh view, as the lists are appended to. Returns 0, or 404 with the reason; after a
// 404 the view is only partly filled and must not be rendered.
int gather_model(result_store &store, const query &q, const std::string &identifier,
                 std::int64_t reference_run, model_view *out, std::string *reason)
{
    out->identifier = identifier;
    out->name = machine_name(identifier);
    out->workload_suite = q.workload;
    out->set = q.suite;
    out->mode = q.threads;
    // Covers outliers too, so `runs` is the sum of `ranked_runs` and `outlier_runs`.
    const std::vector<model_run> runs =
        store.model_runs(q.workload, identifier, q.suite, q.threads);
    if (runs.empty()) {
        *reason = "no verified run of this model in workload suite " + q.workload;
        return 404;
    }
    out->runs = static_cast<std::int64_t>(runs.size());

    std::map<std::pair<std::string, int>, std::int64_t> seen;
    // These point into `runs`, which is const and lives to the end of the function, so sorting
    // them moves no records.
    std::vector<const model_run *> ranked, outliers;
    for (const model_run &r : runs) {
        // The key is name and clock together: one processor seen at 867 and at 1250 MHz makes two
        // entries.
        ++seen[{r.cpu, r.clock_mhz}];
        (r.outlier_factor > 0.0 ? outliers : ranked).push_back(&r);
    }
    for (const auto &[key, count] : seen)
        out->processors.push_back({key.first, key.second, count});
    // The map delivers the pairs by name and then clock, and the stable sort keeps that order
    // among pairs with equally many runs, so the list does not shift between requests.
    std::stable_sort(out->processors.begin(), out->processors.end(),
                     [](const auto &a, const auto &b) { return a.runs > b.runs; });
    // Must be taken before the cut below, or the page could not say how many were left out.
    out->processors_seen = out->processors.size();
    if (out->processors.size() > model_processors_shown)
        out->processors.resize(model_processors_shown);

    // A larger mean is faster, whatever the tests; equals in the order they came.
    std::sort(ranked.begin(), ranked.end(), [](const model_run *a, const model_run *b) {
        // The lower id settles a tie. That makes the order complete, so `std::sort`, which is not
        // stable, gives the same result each time.
        return a->mean != b->mean ? a->mean > b->mean : a->id < b->id;
    });
    // The highest id comes first, so the cut further down keeps the latest outliers.
    std::sort(outliers.begin(), outliers.end(),
              [](const model_run *a, const model_run *b) { return a->id > b->id; });
    out->ranked_runs = static_cast<std::int64_t>(ranked.size());
    out->outlier_runs = static_cast<std::int64_t>(outliers.size());
    // The median is taken over all ranked runs, not just the listed ones, and leaves outliers out.
    // With nothing ranked it is not computed.
    if (!ranked.empty()) {
        const rank_position middle = position_of(0.5, out->ranked_runs);
        // `ranked` runs from fastest to slowest while the position counts up from the slowest, so
        // the index is mirrored. With means 9, 7, 4, 2 and a position of 1 and a half, `lower` is
        // 4 - 1 - 1 = 2, and the median lies between 4 and the next faster mean, 7.
        const auto lower = static_cast<std::size_t>(out->ranked_runs - 1 - middle.lower);
        const double below = ranked[lower]->mean;
        // The next faster run is one place nearer the front. At the front there is none, as with a
        // single run, and the run stands in for its own neighbour.
        const double above = ranked[lower > 0 ? lower - 1 : 0]->mean;
        out->median_mean = interpolate(below, above, middle.fraction);
    }

    // Ranked ids go in before outliers, and one lookup fetches both.
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < ranked.size() && i < model_ranked_shown; ++i)
        ids.push_back(ranked[i]->id);
    const std::size_t ranked_listed = ids.size();
    for (std::size_t i = 0; i < outliers.size() && i < model_outliers_shown; ++i)
        ids.push_back(outliers[i]->id);
    std::vector<result_row> rows = store.find_results(ids);
    // Sorted by the verdict in the fetched row, not by the list its id came from, because the two
    // reads are separate and the verdict may have changed between them.
    for (result_row &r : rows)
        (r.outlier_factor > 0.0 ? out->outliers : out->ranked).push_back(std::move(r));
    // If 3 ranked runs and 1 outlier were asked for and the outlier has since been cleared, 4 rows
    // arrive as ranked. Its id was asked for last, so the cut takes the tail and leaves the
    // fastest in place.
    if (out->ranked.size() > ranked_listed) // a verdict changed in between: keep the bound
        out->ranked.resize(ranked_listed);

    // A reference of another workload suite is dropped, as its figures do not compare with these.
    // The page then ranks against the fastest run, and the JSON gives null for the headline
    // figures.
    out->reference = reference_of(store, reference_run);
    if (out->reference && out->reference->fields.workload_suite != q.workload)
        out->reference.reset();
    return 0;
}

html render_model(const links &to, const model_view &v)
{
    // Plain text for the title element, which cannot hold markup. The heading below repeats it
    // with the identifier in an element of its own.
    const std::string title =
        v.name.empty() ? "Model " + v.identifier : v.name + " (" + v.identifier + ")";
    html h = page_start(to, title);
    h.open("h1");
    if (v.name.empty())
        h.text("Model ").user(v.identifier, "model");
    else
        h.text(v.name + " ")
            .open("span", {{"class", "raw"}})
            .text("(")
            .user(v.identifier, "model")
            .text(")")
            .close("span");
    // For the CSV link, which leads to the list of results filtered by this model, as the page has
    // no CSV twin. It leaves out suite and thread mode, which only matter to the ranking.
    const std::string workload_query = "?workload_suite=" + url_component(v.workload_suite);
    h.close("h1")
        .open("p", {{"class", "links"}})
        .text(std::to_string(v.runs) + (v.runs == 1 ? " verified run" : " verified runs") +
              " of this model, workload suite ")
        .user(v.workload_suite)
        .text(" | ")
        .element(
            "a",
            {{"href", to.to(model_api_path(v.identifier) + ranking_query_text(v, v.set, v.mode))}},
            "JSON")
        .text(" | ")
        .element("a",
                 {{"href", to.to("/api/v1/results.csv" + workload_query +
                                 "&model=" + url_component(v.identifier))}},
                 "CSV")
        .close("p");

    h.element("h2", {}, "Processors and clocks").append(processors_table(to, v));

    h.element("h2", {},
              std::string(v.reference ? "Runs by their headline figure, "
                                      : "Runs by the geometric mean of their figures, ") +
                  group_title(v.set, v.mode));
    h.open("p", {{"class", "links"}}).text("Rank by: ");
    bool first_choice = true;
    // The four rankings in the order the pages use; the one on show is plain text and the others
    // link to this page with the same workload suite.
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
            h.text(first_choice ? "" : " | ");
            first_choice = false;
            if (set == v.set && mode == v.mode)
                h.text(group_title(set, mode));
            else
                h.element(
                    "a",
                    {{"href", to.to(model_path(v.identifier) + ranking_query_text(v, set, mode))}},
                    group_title(set, mode));
        }
    h.close("p");
    // The quotient needs no further guard: a reference mean of 0 makes it infinite or NaN, and
    // `factor_text` prints "-" for both.
    if (v.reference)
        h.open("p", {{"class", "hint"}})
            .text("A run's headline figure is the geometric mean over the " + tests_text() +
                  " of its figure divided by the same figure of the reference run, ")
            .element("a", {{"href", to.run(v.reference->id)}},
                     "run " + std::to_string(v.reference->id))
            .text(" (Memory Latency divided the other way round): ×2 is twice as fast. The "
                  "median of this model's runs is " +
                  factor_text(v.median_mean / reference_mean(v)) + ".")
            .close("p");
    // `gather_model` answers 404 when there are no runs at all, so an empty ranking here is put
    // down to outliers.
    if (v.ranked.empty())
        h.element("p", {}, "Every verified run of this model is an outlier.");
    else
        h.append(ranking_table(to, v));
    if (v.ranked_runs > static_cast<std::int64_t>(v.ranked.size()))
        h.element("p", {{"class", "hint"}},
                  "The fastest " + std::to_string(v.ranked.size()) + " of " +
                      std::to_string(v.ranked_runs) + " runs; outliers are listed apart.");

    // `outlier_text` needs a factor above 0, which holds since only such rows were put in this
    // list.
    if (!v.outliers.empty()) {
        h.element("h2", {}, "Outliers").open("ul", {{"id", "outliers"}});
        for (const result_row &r : v.outliers)
            h.open("li", {{"data-run", std::to_string(r.id)}})
                .element("a", {{"href", to.run(r.id)}}, "Run " + std::to_string(r.id))
                .text(" (")
                .user(machine_label(r, describe(r)))
                .text("): " + outlier_text(r.outlier_factor) + "; kept out of the ranking")
                .close("li");
        h.close("ul");
        if (v.outlier_runs > static_cast<std::int64_t>(v.outliers.size()))
            h.element("p", {{"class", "hint"}},
                      "The newest " + std::to_string(v.outliers.size()) + " of " +
                          std::to_string(v.outlier_runs) + " outliers.");
    }
    return h.append(page_end());
}

// Missing values become null instead of 0 or an empty string, so that a reader cannot take an
// unknown clock or headline for a measured one.
json model_json(const std::string &public_url, const model_view &v)
{
    json processors = json::array();
    for (const model_view::processor_seen &p : v.processors) {
        const processor_part part = part_of(p.cpu);
        processors.push_back({{"cpu", p.cpu},
                              {"family", part.family},
                              {"part", part.part.empty() ? json() : json(part.part)},
                              {"clock_mhz", p.clock_mhz > 0 ? json(p.clock_mhz) : json()},
                              {"runs", p.runs}});
    }
    // Shared by both lists, so an outlier has its headline figure here although the page does not
    // show it.
    auto item = [&](const result_row &r) {
        json j = summary_json(r, public_url);
        j["description"] = description_json(describe(r));
        j["clock_mhz"] = r.clock_mhz > 0 ? json(r.clock_mhz) : json();
        const double index = headline_of(v, r);
        j["headline"] = index > 0.0 ? json(index) : json();
        return j;
    };
    json ranking = json::array(), outliers = json::array();
    for (const result_row &r : v.ranked)
        ranking.push_back(item(r));
    for (const result_row &r : v.outliers)
        outliers.push_back(item(r));
    // The median is stored as a mean and becomes a headline only here: a median of 6 over a
    // reference of 4 gives 1.5.
    const double reference = reference_mean(v);
    // `processor_count`, `ranked_runs` and `outlier_runs` are totals from before the cuts, so they
    // need not equal the lengths of the arrays.
    return {{"model_id", v.identifier},
            {"machine_name", text_or_null(v.name)},
            {"workload_suite", v.workload_suite},
            {"suite", test_set_name(v.set)},
            {"threads", threads_word(v.mode)},
            {"reference_run", v.reference ? json(v.reference->id) : json()},
            {"runs", v.runs},
            {"processor_count", v.processors_seen},
            {"processors", std::move(processors)},
            {"ranked_runs", v.ranked_runs},
            {"median_headline",
             reference > 0.0 && v.median_mean > 0.0 ? json(v.median_mean / reference) : json()},
            {"ranking", std::move(ranking)},
            {"outlier_runs", v.outlier_runs},
            {"outliers", std::move(outliers)}};
}

// The null is the CSV writer, so `serve_twin` must not be asked for `twin::csv` with this
// definition. The error title heads the 400 pages as well as the 404. The cache text applies to
// the HTML page, which also gets an ETag through it; `serve_twin` does not use it.
const page_def<model_view> model = {read_view, render_model,    model_json,
                                    nullptr,   "No such model", "public, max-age=60"};

void model_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_page(model, s, req, res);
}

// Reads the same view as the page, but a failure is answered through `send_reason` and not with an
// error page.
void model_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    serve_twin(model, twin::json, s, req, res);
}
