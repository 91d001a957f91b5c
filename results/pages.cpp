// The web pages: plain HTML and CSS that old browsers render, charts drawn here as inline SVG,
// no script anywhere. Every text from a document or a claim goes through results/escape.h.
#include "results/pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "results/digest.h"
#include "results/escape.h"
#include "results/formats.h"
#include "results/machine.h"
#include "results/store.h"
#include "submit/result_document.h"

namespace {

using json = nlohmann::json;

// The error text in read_compare and the button on the home page spell out 2 and 8 in words, so
// they have to change together with these two. The list of similar runs on a run's page is also
// cut to fit the upper limit.
constexpr int compare_min = 2;
constexpr int compare_max = 8;
constexpr int recent_shown = 20;
constexpr int ranking_shown = 10;
// Bounds the runs that are loaded for a processor, and so both the marks in its charts and the
// newest_runs of its JSON. The medians and quartiles come from the summary and do not depend on
// it.
constexpr int cpu_marks_max = 200;
constexpr std::size_t display_name_max = 64; // code points
constexpr std::size_t note_max = 500;
constexpr std::int64_t token_lifetime_s = 24 * 3600;

// Nothing is loaded unless listed here: no scripts at all, and styles just from this origin.
// Inline style attributes and style elements are therefore ignored by browsers; looks belong in
// the stylesheet, or in SVG attributes such as fill, which the policy does not touch.
const char *const page_policy = "default-src 'none'; style-src 'self'; img-src 'self' data:; "
                                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// ---- values as the pages show them

// The figure exactly as the program prints it.
std::string figure_text(double v)
{
    // One decimal, so 12.34 shows as 12.3. This is for reading; code that needs the value itself
    // takes exact_number, as the data-value attributes do.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// The shortest text that reads back as the same double. A processor's page writes thousands of
// these, and to_chars takes a fraction of printf's time.
std::string exact_number(double v)
{
    // A double's shortest form takes at most 24 characters, so the buffer has room and the error
    // code can be left alone.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// A coordinate with two decimals, so 82.5 becomes 82.50. to_chars ignores the locale, which could
// otherwise put a comma where SVG needs a point. The callers pass values already scaled to a few
// hundred pixels, which fit the buffer.
std::string svg_number(double v)
{
    char text[48];
    return std::string(text,
                       std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2).ptr);
}

// A text from a document or a claim, isolated from the text around it.
std::string user_text(const std::string &s)
{
    // The bdi element keeps right-to-left text from reordering the words and numbers around it.
    // Since the result is HTML, it must not be escaped a second time.
    return "<bdi>" + html_escaped(s) + "</bdi>";
}

// These two words are also what read_home accepts for the threads parameter and what the form's
// options carry, so a change here has to be made there too. Mode 0 means all threads throughout.
const char *threads_name(int mode)
{
    return mode == 0 ? "all" : "1";
}
const char *threads_label(int mode)
{
    return mode == 0 ? "all threads" : "1 thread";
}
const char *suite_label(int set)
{
    return set == 0 ? "RAW" : "REAL";
}

// Names one figure by suite, threads and test, for table rows and charts alike. The text starts
// with a space because callers put it straight after another attribute.
std::string figure_attributes(int set, int row, int mode)
{
    return std::string(" data-suite=\"") + test_set_name(set) + "\" data-threads=\"" +
           threads_name(mode) + "\" data-test=\"" + ids[row] + "\"";
}

// Says so when a smaller figure is the better one, since bars, medians and factors are drawn from
// the raw figure in either case.
std::string figure_label(int row)
{
    return std::string(tests[row].name) + (lower_is_better(row) ? " (lower is better)" : "");
}

// The figures in the order of the pages: RAW before REAL, all threads before 1 thread, rows in
// catalogue order; `group` starts each suite and thread mode.
template <typename G, typename F>
void for_each_figure(G group, F figure)
{
    // The mode loop encloses the row loop, yet the callback takes its arguments as set, row, mode,
    // the order figure_index uses. All three are ints, so the compiler will not notice a mix-up.
    for (int set = 0; set < test_set_count; ++set)
        for (int mode = 0; mode < thread_mode_count; ++mode) {
            group(set, mode);
            for (int row = 0; row < test_count; ++row)
                figure(set, row, mode);
        }
}

std::string group_title(int set, int mode)
{
    return std::string(suite_label(set)) + " suite, " + threads_label(mode);
}

// The column count has to match the table that the row goes into, or the heading stops short of
// its edge.
std::string group_row(int set, int mode, std::size_t columns)
{
    return "<tr class=\"group\"><th colspan=\"" + std::to_string(columns) + "\">" +
           group_title(set, mode) + "</th></tr>";
}

std::string clock_text(int mhz)
{
    // Zero or less stands for a model text without a clock. Otherwise 2400 gives 2.40 GHz and 800
    // gives 800 MHz.
    if (mhz <= 0)
        return "clock not stated";
    char text[32];
    if (mhz >= 1000)
        std::snprintf(text, sizeof text, "%.2f GHz", mhz / 1000.0);
    else
        std::snprintf(text, sizeof text, "%d MHz", mhz);
    return text;
}

std::string date_text(std::int64_t ms)
{
    // The first ten characters of an ISO time are its date, as in 2024-05-01.
    return iso_time(ms).substr(0, 10);
}

// ---- responses

struct page_context {
    // A reference, not a copy: the route handlers copy this context and keep it, so the site
    // object has to live as long as the server does.
    const page_site &site;
    // The prefix belongs to addresses written into pages. The paths the server listens on are
    // built from route_base instead, and the two may differ.
    std::string link(const std::string &path) const { return site.prefix + path; }
    std::string run_link(std::int64_t id) const { return link("/r/" + std::to_string(id)); }
    // A processor name may hold spaces, slashes or other characters with a meaning in an address,
    // so it is encoded as one component.
    std::string cpu_link(const std::string &cpu) const
    {
        return link("/cpu/" + url_component(cpu));
    }
};

// Takes the title as plain text and escapes it itself. It leaves the body and the content div
// open, so every page has to finish with page_end.
std::string page_start(const page_context &c, const std::string &title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_escaped(title) + " - kestrun results</title><link rel=\"stylesheet\" href=\"" +
           c.link("/static/style.css") + "\"><link rel=\"icon\" href=\"" + c.link("/favicon.ico") +
           "\"></head><body><div id=\"masthead\"><a href=\"" + c.link("/") +
           "\">kestrun results</a></div><div id=\"content\">\n";
}

std::string page_end()
{
    return "</div><div id=\"footer\">Figures as the kestrun benchmark prints them; every run "
           "verified by recomputing its checksums.</div></body></html>\n";
}

void set_single_header(httplib::Response &res, const char *name, const std::string &value)
{
    // The headers are a multimap and set_header adds to it. Without the erase, a header set
    // earlier would be sent twice, with two values.
    res.headers.erase(name);
    res.set_header(name, value);
}

// FNV-1a of the body: pages are made afresh for every request, so the validator is the bytes.
std::string entity_tag(const std::string &body)
{
    std::uint64_t h = 14695981039346656037ull;
    for (char c : body) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper
        // bits of the hash and make the tag depend on the platform's char type.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char text[32];
    // The quotes are part of an entity tag. Sixteen digits with leading zeros give every tag the
    // same length.
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

// The one way out for HTML pages, errors included. The three headers are set before the status is
// decided, so a 304 carries them as well and the browser can renew its cached copy.
void send_page(const httplib::Request &req, httplib::Response &res, int status,
               const std::string &html, const std::string &cache)
{
    set_single_header(res, "Content-Security-Policy", page_policy);
    set_single_header(res, "Referrer-Policy", "same-origin");
    set_single_header(res, "Cache-Control", cache);
    // An error or a page that may not be stored gets no validator, as there would be no kept copy
    // to compare it with.
    if (status == 200 && cache != "no-store") {
        const std::string tag = entity_tag(html);
        set_single_header(res, "ETag", tag);
        // Compares the whole header with the one tag. A list of tags or a weak tag does not match
        // and is answered with the full page.
        if (req.get_header_value("If-None-Match") == tag) {
            // The page has been built by now; a 304 saves its transfer, not the work of making it.
            res.status = 304;
            return;
        }
    }
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

// Escapes title and message, so callers may pass text that quotes the request. Errors are not
// stored, so a run that appears later is not hidden behind an old 404.
void send_error_page(const page_context &c, const httplib::Request &req, httplib::Response &res,
                     int status, const std::string &title, const std::string &message)
{
    send_page(req, res, status,
              page_start(c, title) + "<h1>" + html_escaped(title) + "</h1><p class=\"error\">" +
                  html_escaped(message) + "</p>" + page_end(),
              "no-store");
}

// ---- /r/<id>

std::string state_html(const result_row &r)
{
    const std::string name = verify_state_name(r.state);
    // Collected as plain text and escaped once in the return below. The verdict texts are
    // therefore appended as they are; escaping them here would show entities to the reader.
    std::string text;
    switch (r.state) {
    case verify_state::verified:
        text = "Verified: every checksum recomputed";
        if (!r.simd_kernel.empty())
            text += "; RAW Extended Instructions ran the " + r.simd_kernel + " kernel";
        break;
    case verify_state::rejected:
        // The row is named when the verdict has one, as in "row: reason"; otherwise the reason
        // stands alone.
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
    return "<p id=\"state\" class=\"state state-" + name + "\">" + html_escaped(text) + "</p>";
}

std::string machine_html(const result_row &r)
{
    const submission &f = r.fields;
    // The value is taken as HTML, so each call below escapes its own text or passes something
    // built from numbers.
    auto item = [](const char *label, const std::string &value_html) {
        return std::string("<tr><th>") + label + "</th><td>" + value_html + "</td></tr>";
    };
    // A size of 0 or less is shown as a dash, not as 0 KB.
    auto kb = [](std::int64_t v) { return v > 0 ? std::to_string(v) + " KB" : std::string("-"); };
    auto percent = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f%%", v);
        return std::string(text);
    };
    return "<h2>Machine</h2><table id=\"machine\" class=\"facts\">" +
           item("Processor", user_text(f.cpu)) + item("Model", user_text(f.model)) +
           item("Family", html_escaped(r.family)) +
           item("Clock", html_escaped(clock_text(r.clock_mhz))) +
           item("Cores / threads",
                std::to_string(f.cpu_cores) + " / " + std::to_string(f.cpu_threads)) +
           item("Memory", std::to_string(f.memory_mb) + " MB") +
           item("Caches", "L1 " + kb(f.l1_cache_kb) + ", L2 " + kb(f.l2_cache_kb) + ", L3 " +
                              kb(f.l3_cache_kb)) +
           item("Architecture", user_text(f.architecture)) +
           item("Operating system", user_text(f.operating_system)) +
           item("Kernel", user_text(f.kernel)) + item("Compiler", user_text(f.compiler)) +
           item("Version", user_text(f.version)) +
           item("Workload suite", user_text(f.workload_suite)) +
           item("Received", html_escaped(iso_time(r.received_ms))) +
           "</table><h2>Background check</h2><table id=\"background\" class=\"facts\">" +
           item("Sampled for", std::to_string(f.sample_seconds) + " s") +
           item("Other processes' CPU", percent(f.background_cpu_average_percent) +
                                            " on average, " +
                                            percent(f.background_cpu_peak_percent) + " at peak") +
           item("Available memory", std::to_string(f.available_memory_mb) + " MB") +
           item("Processes", std::to_string(f.process_count)) + "</table>";
}

// A bar of the run's figure with a tick at the median of its processor's runs.
std::string bar_against_median(double value, double median)
{
    constexpr double width = 160.0;
    // The larger of the two fills the 160 units. With a value of 50 and a median of 100 the scale
    // is 1.6: the bar is 80 wide and the tick stands at 160, for which the image's width of 164
    // leaves room.
    const double top = std::max(value, median);
    // When neither is above zero the scale is 0, which gives an empty bar and avoids a division by
    // zero.
    const double scale = top > 0.0 ? width / top : 0.0;
    std::string svg = "<svg class=\"versus-median\" width=\"164\" height=\"14\" "
                      "xmlns=\"http://www.w3.org/2000/svg\"><rect class=\"run-bar\" x=\"0\" "
                      "y=\"2\" height=\"10\" width=\"" +
                      svg_number(value * scale) + "\" fill=\"#4a78b0\"/>";
    // A median of 0 is how run_page says that there is none, so no tick is drawn.
    if (median > 0.0)
        svg += "<rect class=\"median-tick\" y=\"0\" width=\"2\" height=\"14\" x=\"" +
               svg_number(median * scale) + "\" fill=\"#c0392b\"/>";
    return svg + "</svg>";
}

} // namespace

// Two separate comparisons: the medians of the same processor's runs, and the share of the suite's
// runs that this one beats. Either can be missing, and standing_json then writes null for it.
run_standing standing_of(result_store &store, const result_row &r)
{
    const submission &f = r.fields;
    run_standing out;
    if (const auto summary = store.find_processor(f.workload_suite, f.cpu)) {
        // The first group covers all clocks together; the groups after it are for one clock each.
        // The summary must therefore hold at least one group.
        out.processor_runs = summary->groups.front().runs;
        for (int i = 0; i < figure_count; ++i)
            out.median[i] = summary->groups.front().figures[i].median;
    }
    // A run that is not verified gets no share, and its entries keep their initial values.
    if (r.state == verify_state::verified) {
        const figure_points points = store.find_figure_points(f.workload_suite);
        // The row is recovered from the flat index further down, which relies on figure_index
        // letting the mode vary fastest, then the row, then the suite. With two thread modes,
        // index 5 gives 5 / 2 = 2 before the modulo. A change to that layout has to be followed
        // here.
        for (int i = 0; i < figure_count; ++i)
            if (!points.points[i].empty())
                out.share_beaten[i] =
                    share_beaten(points.points[i], f.results[i].display_metric,
                                 lower_is_better((i / thread_mode_count) % test_count));
    }
    return out;
}

nlohmann::json standing_json(const run_standing &s)
{
    json sets = json::object();
    for (int set = 0; set < test_set_count; ++set)
        for (int row = 0; row < test_count; ++row)
            for (int mode = 0; mode < thread_mode_count; ++mode) {
                const int i = figure_index(set, row, mode);
                // A missing number becomes null and not 0, because 0 could be read as a real
                // median, or as a run that beats nobody. A share below zero is the mark for one
                // that was not worked out.
                sets[test_set_name(set)][ids[row]][thread_mode_name(mode)] = {
                    {"processor_median", s.processor_runs > 0 ? json(s.median[i]) : json()},
                    {"share_beaten", s.share_beaten[i] >= 0.0 ? json(s.share_beaten[i]) : json()}};
            }
    return {{"processor_runs", s.processor_runs}, {"figures", std::move(sets)}};
}

namespace {

void run_page(const page_context &c, const httplib::Request &req, httplib::Response &res,
              std::int64_t id)
{
    result_store &store = *c.site.store;
    const std::optional<result_row> found = store.find_result(id);
    if (!found) {
        send_error_page(c, req, res, 404, "No such run",
                        "There is no run " + std::to_string(id) + ".");
        return;
    }
    const result_row &r = *found;
    const submission &f = r.fields;
    // Worked out once for the whole page; the loop over the figures below just looks up its
    // entries.
    const run_standing standing = standing_of(store, r);

    std::string html = page_start(c, "Run " + std::to_string(id) + ": " + f.cpu);
    html += "<h1>Run " + std::to_string(id) + ": <bdi id=\"cpu\">" + html_escaped(f.cpu) +
            "</bdi></h1>";
    if (!r.display_name.empty())
        html += "<p class=\"claimed\">Named <bdi id=\"display-name\">" +
                html_escaped(r.display_name) + "</bdi></p>";
    if (!r.note.empty())
        html +=
            "<p class=\"claimed\">Note: <bdi id=\"note\">" + html_escaped(r.note) + "</bdi></p>";
    html += state_html(r);
    html += "<p class=\"links\"><a href=\"" + c.cpu_link(f.cpu) +
            "\">Every run of this processor</a> | <a href=\"" +
            c.link("/api/v1/results/" + std::to_string(id)) + "\">JSON</a></p>";

    html += "<h2>Figures</h2><table id=\"figures\"><tr><th>Test</th><th>Figure</th><th>Unit</th>"
            "<th>Against the processor's median</th><th>Percentile</th></tr>";
    for_each_figure([&](int set, int mode) { html += group_row(set, mode, 5); },
                    [&](int set, int row, int mode) {
                        const int i = figure_index(set, row, mode);
                        const double value = f.results[i].display_metric;
                        // Zero means no median: bar_against_median then leaves the tick out, and
                        // the cell leaves out its text.
                        const double median =
                            standing.processor_runs > 0 ? standing.median[i] : 0.0;
                        std::string percentile = "-";
                        // The share is between 0 and 1, so 0.847 reads "faster than 85% of runs".
                        // The direction of the test has been dealt with by then, since standing_of
                        // passes lower_is_better along.
                        if (standing.share_beaten[i] >= 0.0) {
                            char text[64];
                            std::snprintf(text, sizeof text, "faster than %.0f%% of runs",
                                          100.0 * standing.share_beaten[i]);
                            percentile = text;
                        }
                        html += "<tr class=\"figure\"" + figure_attributes(set, row, mode) +
                                "><th>" + html_escaped(figure_label(row)) +
                                "</th><td class=\"value\">" + figure_text(value) +
                                "</td><td class=\"unit\">" + html_escaped(tests[row].unit) +
                                "</td><td class=\"bar\">" + bar_against_median(value, median) +
                                (median > 0.0 ? " median " + figure_text(median) : std::string()) +
                                "</td><td class=\"percentile\">" + percentile + "</td></tr>";
                    });
    html += "</table><p class=\"hint\">The bar is the run's figure, the tick the median of the "
            "verified runs of the same processor name; the percentile counts every verified run "
            "of the same workload suite.</p>";
    html += machine_html(r);

    // Runs of similar machines: the same family and workload suite, newest first.
    result_query similar;
    similar.workload_suite = f.workload_suite;
    similar.family = r.family;
    similar.state = verify_state::verified;
    // Two more than the seven that are shown: this run may be among the rows and is then dropped,
    // which leaves eight of nine.
    similar.limit = 9;
    // Holds the query by reference, so clearing the family between the two calls widens the second
    // one. The run itself is removed because read_compare refuses an id named twice.
    const auto other_runs = [&] {
        std::vector<result_row> found = store.list_results(similar);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const result_row &o) { return o.id == id; }),
                    found.end());
        return found;
    };
    std::vector<result_row> others = other_runs();
    if (others.empty()) { // a family of its own so far: any recent run is still worth a look
        similar.family.clear();
        others = other_runs();
    }
    // Seven others and this run make eight, the most that a comparison takes, so the link to all
    // of them is accepted.
    if (others.size() > 7)
        others.resize(7);
    html += "<h2>Compare with</h2>";
    if (others.empty()) {
        html += "<p>No other verified run yet.</p>";
    } else {
        // Collects the ids for the link below the list, while each item links to a comparison of
        // just two runs. Ids are digits and commas, so they need no encoding.
        std::string all = std::to_string(id);
        html += "<ul class=\"compare-list\">";
        for (const result_row &o : others) {
            all += "," + std::to_string(o.id);
            html += "<li><a class=\"compare-link\" href=\"" +
                    c.link("/compare?ids=" + std::to_string(id) + "," + std::to_string(o.id)) +
                    "\">Run " + std::to_string(o.id) + ": " + user_text(o.fields.cpu) + "</a> " +
                    user_text(o.fields.model) + "</li>";
        }
        html += "</ul><p><a id=\"compare-link\" href=\"" + c.link("/compare?ids=" + all) +
                "\">Compare with all of these</a></p>";
    }
    html += page_end();
    // Decided runs change only by a claim edit or by the medians and percentiles moving as runs
    // arrive: browsers revalidate every time (a 304 when nothing changed, so the claimer sees an
    // edit at once), shared caches may keep the page a minute.
    send_page(req, res, 200, html,
              r.state == verify_state::pending ? "no-cache" : "public, max-age=0, s-maxage=60");
}

// ---- /compare

struct compare_request {
    std::vector<std::int64_t> ids;
    std::vector<result_row> runs;
};

// The runs named by ids=a,b,c (or by several ids= fields, as the form on / sends them):
// 0 when they can be compared, else the status to answer with the reason.
int read_compare(result_store &store, const httplib::Request &req, compare_request *out,
                 std::string *reason)
{
    // Both spellings end up as one list: ids=1&ids=2 becomes 1,2, and a field may itself hold
    // several ids.
    std::string list;
    const std::size_t fields = req.get_param_value_count("ids");
    for (std::size_t i = 0; i < fields; ++i)
        list += (i == 0 ? "" : ",") + req.get_param_value("ids", i);
    std::size_t start = 0;
    // The end position counts as a start too, so "1,2," yields an empty last part and is refused.
    // After a last part without a comma, start is one past the end and the loop stops. An empty
    // list skips the loop and fails the count check.
    while (!list.empty() && start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string part = list.substr(start, comma - start);
        // Eighteen digits stay below the largest 64-bit integer, so std::stoll cannot throw. A
        // sign or a space is refused with the letters.
        if (part.empty() || part.size() > 18 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            *reason = "ids must be run numbers separated by commas";
            return 400;
        }
        const std::int64_t id = std::stoll(part);
        // Compares numbers, not texts, so 7 and 007 count as the same run.
        if (std::find(out->ids.begin(), out->ids.end(), id) != out->ids.end()) {
            *reason = "run " + part + " is named twice";
            return 400;
        }
        out->ids.push_back(id);
        // The ninth id settles the matter: the check below refuses the list, and the rest of a
        // long one is not parsed.
        if (out->ids.size() > compare_max)
            break;
        start = comma + 1;
    }
    if (out->ids.size() < compare_min || out->ids.size() > compare_max) {
        *reason = "a comparison takes from 2 to 8 runs, as ids=1,2,3";
        return 400;
    }
    out->runs = store.find_results(out->ids);
    // Fewer rows than ids means that some run does not exist. The loop then finds the first
    // missing one in the order of the request, so that the answer can name it.
    if (out->runs.size() != out->ids.size()) {
        for (std::int64_t id : out->ids)
            if (std::none_of(out->runs.begin(), out->runs.end(),
                             [&](const result_row &r) { return r.id == id; })) {
                *reason = "there is no run " + std::to_string(id);
                return 404;
            }
    }
    // Comparing each run with the first is enough to show that all share one suite.
    for (const result_row &r : out->runs)
        if (r.fields.workload_suite != out->runs.front().fields.workload_suite) {
            // Different workloads measure different things: their figures are never set side
            // by side.
            *reason = "runs of different workload suites are not compared: run " +
                      std::to_string(out->runs.front().id) + " ran " +
                      out->runs.front().fields.workload_suite + ", run " + std::to_string(r.id) +
                      " ran " + r.fields.workload_suite;
            return 422;
        }
    return 0;
}

std::string factor_text(double value, double first)
{
    // Written as a negation so that NaN is caught along with zero and negative numbers.
    if (!(first > 0.0))
        return "-";
    char text[32];
    // The two escaped bytes are the multiplication sign in UTF-8; 150 against 100 gives ×1.50. The
    // factor is a plain quotient, so where a lower figure is better a value under 1 is the faster
    // run.
    std::snprintf(text, sizeof text, "\xc3\x97%.2f", value / first);
    return text;
}

std::string compare_chart(const std::vector<result_row> &runs, int set, int row, int mode)
{
    // Seventy units for the run's number, up to 300 for the bar, and 60 after it for the figure.
    // Each run takes 14 in height, so three runs make an image of 430 by 46.
    constexpr double label = 70.0, width = 300.0, bar = 14.0;
    const int i = figure_index(set, row, mode);
    // The longest bar is the largest figure of this chart alone, so bar lengths can be compared
    // within a chart but not between charts.
    double top = 0.0;
    for (const result_row &r : runs)
        top = std::max(top, r.fields.results[i].display_metric);
    const double scale = top > 0.0 ? width / top : 0.0;
    const double height = bar * static_cast<double>(runs.size()) + 4.0;
    std::string svg = "<svg class=\"chart\"" + figure_attributes(set, row, mode) +
                      " xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      svg_number(label + width + 60.0) + "\" height=\"" + svg_number(height) +
                      "\">";
    double y = 2.0;
    for (const result_row &r : runs) {
        const double v = r.fields.results[i].display_metric;
        const std::string id = std::to_string(r.id);
        // Each bar is 11 high in a step of 14, which leaves a gap of 3. With a top of 100, a
        // figure of 50 has a scale of 3: its bar is 150 wide and its text starts at 70 + 150 + 4 =
        // 224.
        svg += "<text x=\"0\" y=\"" + svg_number(y + bar - 4.0) + "\" font-size=\"11\">Run " + id +
               "</text><rect class=\"bar\" data-run=\"" + id + "\" data-value=\"" +
               exact_number(v) + "\" x=\"" + svg_number(label) + "\" y=\"" + svg_number(y) +
               "\" height=\"" + svg_number(bar - 3.0) + "\" width=\"" + svg_number(v * scale) +
               "\" fill=\"#4a78b0\"/><text x=\"" + svg_number(label + v * scale + 4.0) + "\" y=\"" +
               svg_number(y + bar - 4.0) + "\" font-size=\"11\">" + figure_text(v) + "</text>";
        y += bar;
    }
    return svg + "</svg>";
}

void compare_page(const page_context &c, const httplib::Request &req, httplib::Response &res)
{
    compare_request request;
    std::string reason;
    const int status = read_compare(*c.site.store, req, &request, &reason);
    if (status != 0) {
        send_error_page(c, req, res, status, "Cannot compare", reason);
        return;
    }
    const std::vector<result_row> &runs = request.runs;
    // Rebuilt from the runs themselves, so the JSON and CSV links name them in the order of this
    // page and without the leading zeros that a request may have had.
    std::string list;
    for (const result_row &r : runs)
        list += (list.empty() ? "" : ",") + std::to_string(r.id);
    std::string html = page_start(c, "Comparison of runs " + list);
    html += "<h1>Comparison of " + std::to_string(runs.size()) +
            " runs</h1><p class=\"links\">"
            "Suite " +
            user_text(runs.front().fields.workload_suite) + " | <a href=\"" +
            c.link("/api/v1/compare?ids=" + list) + "\">JSON</a> | <a href=\"" +
            c.link("/api/v1/compare.csv?ids=" + list) + "\">CSV</a></p>";
    html += "<table id=\"compare\"><tr><th>Test</th>";
    for (const result_row &r : runs) {
        // The first run has one column, for its figure; each later one has a second for its
        // factor. Header, rows and group headings all have to keep to this.
        html += "<th class=\"run\" colspan=\"" + std::string(&r == &runs.front() ? "1" : "2") +
                "\"><a href=\"" + c.run_link(r.id) + "\">Run " + std::to_string(r.id) + "</a><br>" +
                user_text(r.fields.cpu) + "<br>" + user_text(r.fields.model);
        if (!r.display_name.empty())
            html += "<br>" + user_text(r.display_name);
        html += "<br><span class=\"state-" + std::string(verify_state_name(r.state)) + "\">" +
                verify_state_name(r.state) + "</span></th>";
    }
    html += "<th>Unit</th></tr>";
    std::string charts;
    // Starts a section in the table and in the charts together. Both grow during one pass over the
    // figures, and the charts are appended once the table is closed.
    auto group = [&](int set, int mode) {
        // One column for the test, one for the first run, two for each further run and one for the
        // unit: with n runs that is 2n + 1, so 7 for three runs.
        html += group_row(set, mode, 2 * runs.size() + 1);
        charts += "<h3>" + group_title(set, mode) + "</h3>";
    };
    for_each_figure(group, [&](int set, int row, int mode) {
        const int i = figure_index(set, row, mode);
        const double first = runs.front().fields.results[i].display_metric;
        html += "<tr class=\"figure\"" + figure_attributes(set, row, mode) + "><th>" +
                html_escaped(figure_label(row)) + "</th>";
        for (const result_row &r : runs) {
            const double v = r.fields.results[i].display_metric;
            html += "<td class=\"value\">" + figure_text(v) + "</td>";
            // Tells the first run by its address, which works because the loop takes references
            // into the same vector. A loop over copies would give the first run a factor too.
            if (&r != &runs.front())
                html += "<td class=\"factor\">" + factor_text(v, first) + "</td>";
        }
        html += "<td class=\"unit\">" + html_escaped(tests[row].unit) + "</td></tr>";
        charts += "<div class=\"chart-box\"><p>" + html_escaped(figure_label(row)) + ", " +
                  html_escaped(tests[row].unit) + "</p>" + compare_chart(runs, set, row, mode) +
                  "</div>";
    });
    html += "</table><p class=\"hint\">Each factor is the run's figure divided by the first "
            "run's.</p><h2>Charts</h2>" +
            charts + page_end();
    send_page(req, res, 200, html, "public, max-age=0, s-maxage=60");
}

json compare_json(const page_context &c, const std::vector<result_row> &runs)
{
    // Needs at least one run for the suite named in the result. read_compare has made sure of two
    // before this is called.
    json items = json::array();
    for (const result_row &r : runs) {
        json item = summary_json(r, c.site.public_url);
        item["figures"] = figures_json(r.fields);
        items.push_back(std::move(item));
    }
    return {{"workload_suite", runs.front().fields.workload_suite}, {"runs", std::move(items)}};
}

// ---- /cpu/<name>

struct cpu_view {
    // The two parts may differ in size: the summary speaks for every verified run of the processor
    // in this suite, while the list is cut at the limit that the caller gives.
    std::string workload_suite;
    processor_summary summary;
    std::vector<result_row> runs; // the newest verified, at most cpu_marks_max
};

// 0, or the status to answer with the reason.
int read_cpu(result_store &store, const httplib::Request &req, const std::string &cpu, int limit,
             cpu_view *out, std::string *reason)
{
    // Here the suite parameter names a workload suite, whereas on the home page it chooses between
    // raw and real. Without it the current workload suite is taken.
    out->workload_suite =
        req.has_param("suite") ? req.get_param_value("suite") : std::string(workload_suite_name);
    const auto &known = known_workload_suites();
    // Checked before the store is asked, so an unknown suite is a 400 and not a processor without
    // runs.
    if (std::find(known.begin(), known.end(), out->workload_suite) == known.end()) {
        *reason = "unknown workload suite";
        return 400;
    }
    if (cpu.size() > 255) {
        *reason = "processor name too long";
        return 400;
    }
    std::optional<processor_summary> summary = store.find_processor(out->workload_suite, cpu);
    if (!summary) {
        *reason = "no verified run of this processor in workload suite " + out->workload_suite;
        return 404;
    }
    out->summary = std::move(*summary);
    // A second, separate request to the store: the summary above holds figures but no single runs,
    // which the marks and the list of newest runs need.
    result_query q;
    q.workload_suite = out->workload_suite;
    q.cpu = cpu;
    q.state = verify_state::verified;
    q.limit = limit;
    out->runs = store.list_results(q);
    return 0;
}

std::string strip_chart(const cpu_view &v, int set, int row, int mode)
{
    constexpr double left = 10.0, width = 400.0, height = 40.0;
    const int i = figure_index(set, row, mode);
    const spread &s = v.summary.groups.front().figures[i];
    // The range starts from the summary and is widened by the runs drawn. The two come from
    // separate store calls, so a run that arrives in between may lie outside the summary's range
    // and would otherwise be drawn beyond the edge.
    double lo = s.minimum, hi = s.maximum;
    for (const result_row &r : v.runs) {
        lo = std::min(lo, r.fields.results[i].display_metric);
        hi = std::max(hi, r.fields.results[i].display_metric);
    }
    auto x = [&](double value) {
        // With lo 100 and hi 200, a value of 125 lands at 10 + 0.25 * 400 = 110. When all figures
        // are equal there is no range to divide by, and everything goes to the middle, at 210.
        return hi > lo ? left + (value - lo) / (hi - lo) * width : left + width / 2.0;
    };
    std::string svg = "<svg class=\"chart\"" + figure_attributes(set, row, mode) + " data-runs=\"" +
                      std::to_string(s.runs) + "\" data-drawn=\"" + std::to_string(v.runs.size()) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      svg_number(2 * left + width) + "\" height=\"" + svg_number(height) + "\">";
    // The box from the lower to the upper quartile, the median across it.
    svg += "<rect class=\"box\" x=\"" + svg_number(x(s.lower_quartile)) + "\" y=\"6\" width=\"" +
           svg_number(std::max(1.0, x(s.upper_quartile) - x(s.lower_quartile))) +
           "\" height=\"28\" fill=\"#dde6f2\" stroke=\"#4a78b0\"/><rect class=\"median\" x=\"" +
           svg_number(x(s.median) - 1.0) +
           "\" y=\"4\" width=\"2\" height=\"32\" "
           "fill=\"#c0392b\"/>";
    // The marks are half transparent, so places where many runs meet look darker. The box and
    // median are drawn before them and stay underneath.
    for (const result_row &r : v.runs) {
        const double value = r.fields.results[i].display_metric;
        svg += "<circle class=\"mark\" data-run=\"" + std::to_string(r.id) + "\" data-value=\"" +
               exact_number(value) + "\" cx=\"" + svg_number(x(value)) +
               "\" cy=\"20\" r=\"3\" "
               "fill=\"#1f3f66\" fill-opacity=\"0.5\"/>";
    }
    return svg + "</svg>";
}

void cpu_page(const page_context &c, const httplib::Request &req, httplib::Response &res,
              const std::string &cpu)
{
    cpu_view v;
    std::string reason;
    const int status = read_cpu(*c.site.store, req, cpu, cpu_marks_max, &v, &reason);
    if (status != 0) {
        send_error_page(c, req, res, status, "No such processor", reason);
        return;
    }
    const spread_group &all = v.summary.groups.front();
    // Carried into both data links, so that they describe the same workload suite as the page.
    const std::string suite_query = "?suite=" + url_component(v.workload_suite);
    std::string html = page_start(c, cpu);
    // The CSV address joins two parameters with an ampersand and is therefore escaped for the
    // attribute; the JSON address has one parameter, already encoded.
    html +=
        "<h1><bdi id=\"cpu\">" + html_escaped(cpu) + "</bdi></h1><p class=\"links\">" +
        std::to_string(all.runs) + " verified runs, family " + html_escaped(v.summary.family) +
        ", suite " + user_text(v.workload_suite) + " | <a href=\"" +
        c.link("/api/v1/cpu/" + url_component(cpu) + suite_query) + "\">JSON</a> | <a href=\"" +
        html_escaped(c.link("/api/v1/results.csv" + suite_query + "&cpu=" + url_component(cpu))) +
        "\">CSV</a></p>";
    // Shown when runs were left out of the charts, since the mark count and the run count then
    // disagree. The cast brings both sides of the comparison to a signed type.
    if (all.runs > static_cast<std::int64_t>(v.runs.size()))
        html += "<p class=\"hint\">The charts mark the newest " + std::to_string(v.runs.size()) +
                " runs; the box and the figures beside it count all " + std::to_string(all.runs) +
                ".</p>";
    html += "<table id=\"distribution\"><tr><th>Test</th><th>Unit</th><th>Min</th><th>Median</th>"
            "<th>Max</th><th>Runs</th><th>Spread</th></tr>";
    for_each_figure([&](int set, int mode) { html += group_row(set, mode, 7); },
                    [&](int set, int row, int mode) {
                        // Min, median and max are taken from the summary and so cover all runs,
                        // including those without a mark in the strip chart.
                        const spread &s = all.figures[figure_index(set, row, mode)];
                        html += "<tr class=\"distribution\"" + figure_attributes(set, row, mode) +
                                "><th>" + html_escaped(figure_label(row)) +
                                "</th><td class=\"unit\">" + html_escaped(tests[row].unit) +
                                "</td><td class=\"min\">" + figure_text(s.minimum) +
                                "</td><td class=\"median\">" + figure_text(s.median) +
                                "</td><td class=\"max\">" + figure_text(s.maximum) +
                                "</td><td class=\"runs\">" + std::to_string(s.runs) + "</td><td>" +
                                strip_chart(v, set, row, mode) + "</td></tr>";
                    });
    html += "</table>";

    // How the figures go with the clock that the model text states.
    html += "<h2>By clock</h2>";
    for (int set = 0; set < test_set_count; ++set) {
        html += std::string("<table class=\"clocks\" data-suite=\"") + test_set_name(set) +
                "\"><tr><th>" + suite_label(set) + " suite, all threads, median</th><th>Runs</th>";
        for (int row = 0; row < test_count; ++row)
            html += "<th>" + html_escaped(tests[row].name) + "</th>";
        html += "</tr>";
        // Starts at 1 because group 0 holds all clocks together and is shown in the table above.
        for (std::size_t g = 1; g < v.summary.groups.size(); ++g) {
            const spread_group &group = v.summary.groups[g];
            html += "<tr class=\"clock\" data-clock=\"" + std::to_string(group.clock_mhz) +
                    "\"><th>" + html_escaped(clock_text(group.clock_mhz)) + "</th><td>" +
                    std::to_string(group.runs) + "</td>";
            // Mode 0 picks the figures for all threads, as the table's heading says.
            for (int row = 0; row < test_count; ++row)
                html +=
                    "<td>" + figure_text(group.figures[figure_index(set, row, 0)].median) + "</td>";
            html += "</tr>";
        }
        html += "</table>";
    }
    html += "<h2>Newest runs</h2><ul class=\"runs\">";
    // The list stops at 20 even when the charts have up to 200 marks. Both conditions are needed,
    // as a processor may have fewer runs.
    for (std::size_t k = 0; k < v.runs.size() && k < 20; ++k)
        html += "<li><a href=\"" + c.run_link(v.runs[k].id) + "\">Run " +
                std::to_string(v.runs[k].id) + "</a> " + user_text(v.runs[k].fields.model) + " " +
                html_escaped(date_text(v.runs[k].received_ms)) + "</li>";
    html += "</ul>" + page_end();
    // A browser may show this page for a minute without asking again, unlike a run's page, which
    // it has to revalidate each time.
    send_page(req, res, 200, html, "public, max-age=60");
}

json spread_json(const spread &s)
{
    return {{"runs", s.runs},
            {"min", s.minimum},
            {"lower_quartile", s.lower_quartile},
            {"median", s.median},
            {"upper_quartile", s.upper_quartile},
            {"max", s.maximum}};
}

json cpu_json(const page_context &c, const cpu_view &v)
{
    // Group order is kept from the summary, so the group of all clocks comes first in the JSON
    // too.
    json groups = json::array();
    for (const spread_group &g : v.summary.groups) {
        json sets = json::object();
        for (int set = 0; set < test_set_count; ++set)
            for (int row = 0; row < test_count; ++row)
                for (int mode = 0; mode < thread_mode_count; ++mode)
                    sets[test_set_name(set)][ids[row]][thread_mode_name(mode)] =
                        spread_json(g.figures[figure_index(set, row, mode)]);
        // A negative clock marks the group of all runs and is written as the word "all"; the other
        // groups carry their number in MHz.
        groups.push_back({{"clock_mhz", g.clock_mhz < 0 ? json("all") : json(g.clock_mhz)},
                          {"runs", g.runs},
                          {"figures", std::move(sets)}});
    }
    json runs = json::array();
    for (const result_row &r : v.runs)
        runs.push_back(summary_json(r, c.site.public_url));
    return {{"cpu", v.summary.cpu},
            {"family", v.summary.family},
            {"workload_suite", v.workload_suite},
            {"groups", std::move(groups)},
            {"newest_runs", std::move(runs)}};
}

// ---- /

struct home_request {
    // Besides the query for the store, this keeps the order's name and the text as they were
    // given, since the form, the links and the JSON repeat them.
    ranking_query ranking;
    std::string order_name = "best";
    std::string text;
};

// Reads the filters for the page and for its JSON alike. It fills the request as it goes along, so
// after a 400 the contents are incomplete and the callers leave them unused.
int read_home(const httplib::Request &req, home_request *out, std::string *reason)
{
    // The fallback is for a parameter that is absent. One that is present but empty stays empty:
    // that is fine for family and q, where it means no filter, but is refused for suite, threads
    // and order.
    auto value = [&](const char *name, const char *fallback) {
        return req.has_param(name) ? req.get_param_value(name) : std::string(fallback);
    };
    ranking_query &q = out->ranking;
    // The workload suite has its own parameter name here because suite is taken by the choice
    // between raw and real.
    q.workload_suite = value("workload", workload_suite_name);
    const auto &known = known_workload_suites();
    const std::string set = value("suite", "raw"), threads = value("threads", "all");
    out->order_name = value("order", "best");
    q.family = value("family", "");
    out->text = value("q", "");
    if (std::find(known.begin(), known.end(), q.workload_suite) == known.end() ||
        (set != "raw" && set != "real") || (threads != "all" && threads != "1")) {
        *reason = "suite must be raw or real, threads all or 1, workload a known suite";
        return 400;
    }
    // Empty stands for every family and passes. Anything else has to be one of the listed names
    // exactly, including its case.
    if (!q.family.empty() &&
        std::none_of(std::begin(processor_families), std::end(processor_families),
                     [&](const char *f) { return q.family == f; })) {
        *reason = "unknown processor family";
        return 400;
    }
    if (out->text.size() > 64) {
        *reason = "the text filter is at most 64 bytes";
        return 400;
    }
    // From here on the words are indexes: raw and all are 0, real and 1 are 1, as figure_index and
    // the labels count them.
    q.set = set == "raw" ? 0 : 1;
    q.mode = threads == "all" ? 0 : 1;
    q.text = out->text;
    q.limit = ranking_shown;
    // Only these four names get through, so the order name can be handed back in the form and the
    // links.
    if (out->order_name == "best")
        q.order = ranking_order::best;
    else if (out->order_name == "worst")
        q.order = ranking_order::worst;
    else if (out->order_name == "runs")
        q.order = ranking_order::most_runs;
    else if (out->order_name == "name")
        q.order = ranking_order::name;
    else {
        *reason = "order must be best, worst, runs or name";
        return 400;
    }
    return 0;
}

bool contains_text(const std::string &haystack, const std::string &needle)
{
    // Folds just the letters A to Z, without the locale. Bytes of other UTF-8 characters are
    // compared as they are, so an accented letter matches only in the same case.
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
}

// The newest verified runs that pass the filters.
std::vector<result_row> recent_runs(result_store &store, const home_request &h)
{
    result_query q;
    q.workload_suite = h.ranking.workload_suite;
    q.family = h.ranking.family;
    q.state = verify_state::verified;
    // The store is not given the text here; the filter runs on the rows it returns. With a text
    // the newest 200 are fetched and searched, and up to 20 matches are kept, so a match further
    // back does not appear.
    q.limit = h.text.empty() ? recent_shown : 200;
    std::vector<result_row> rows = store.list_results(q);
    if (!h.text.empty()) {
        // A row stays if any one of processor, model or display name holds the text.
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const result_row &r) {
                                      return !contains_text(r.fields.cpu, h.text) &&
                                             !contains_text(r.fields.model, h.text) &&
                                             !contains_text(r.display_name, h.text);
                                  }),
                   rows.end());
        if (rows.size() > recent_shown)
            rows.resize(recent_shown);
    }
    return rows;
}

std::string select_html(const char *name, const std::string &chosen,
                        const std::vector<std::pair<std::string, std::string>> &options)
{
    // The option whose value equals the chosen one is marked. If none does, the browser shows the
    // first, so the default belongs at the front.
    std::string html = std::string("<select name=\"") + name + "\">";
    for (const auto &[value, label] : options)
        html += "<option value=\"" + html_escaped(value) + "\"" +
                (value == chosen ? " selected" : "") + ">" + html_escaped(label) + "</option>";
    return html + "</select>";
}

void home_page(const page_context &c, const httplib::Request &req, httplib::Response &res)
{
    home_request h;
    std::string reason;
    if (read_home(req, &h, &reason) != 0) {
        send_error_page(c, req, res, 400, "Bad filter", reason);
        return;
    }
    result_store &store = *c.site.store;
    const ranking_query &q = h.ranking;
    std::string html = page_start(c, "Recent runs and rankings");
    html += "<h1>kestrun results</h1>";

    // The empty value comes first and is what read_home takes as no family filter.
    std::vector<std::pair<std::string, std::string>> families = {{"", "every family"}};
    for (const char *f : processor_families)
        families.emplace_back(f, f);
    std::vector<std::pair<std::string, std::string>> workloads;
    for (const std::string &s : known_workload_suites())
        workloads.emplace_back(s, s);
    // The workload choice appears when there is more than one suite to choose from; without that
    // field read_home falls back to the current suite. The form uses GET, so a filtered page has
    // an address that can be kept.
    html +=
        "<form id=\"filter\" method=\"get\" action=\"" + c.link("/") + "\"><p>" +
        select_html("suite", test_set_name(q.set), {{"raw", "RAW suite"}, {"real", "REAL suite"}}) +
        select_html("threads", threads_name(q.mode), {{"all", "all threads"}, {"1", "1 thread"}}) +
        select_html("order", h.order_name,
                    {{"best", "fastest first"},
                     {"worst", "slowest first"},
                     {"runs", "most runs first"},
                     {"name", "by name"}}) +
        select_html("family", q.family, families) +
        (workloads.size() > 1 ? select_html("workload", q.workload_suite, workloads) : "") +
        " <input type=\"text\" name=\"q\" maxlength=\"64\" value=\"" + html_escaped(h.text) +
        "\" placeholder=\"processor or model\"> "
        "<button type=\"submit\">Show</button></p></form>";

    // Repeats every filter, so that the rankings link gives the same view as this page. The
    // ampersands are plain here and are escaped where the text goes into an attribute.
    std::string query =
        std::string("suite=") + test_set_name(q.set) + "&threads=" + threads_name(q.mode) +
        "&order=" + url_component(h.order_name) + "&family=" + url_component(q.family) +
        "&q=" + url_component(h.text) + "&workload=" + url_component(q.workload_suite);
    // The CSV export takes the workload suite as its suite parameter and ignores the page's other
    // filters, as its link text says.
    html += "<p class=\"links\"><a href=\"" + html_escaped(c.link("/api/v1/rankings?" + query)) +
            "\">JSON</a> | <a href=\"" +
            html_escaped(c.link("/api/v1/results.csv?suite=" + url_component(q.workload_suite))) +
            "\">CSV of verified runs</a></p>";

    const std::vector<result_row> recent = recent_runs(store, h);
    // A form of its own around the table: each ticked box sends one ids field, and read_compare
    // joins them into a list. The limits on how many are checked there, not in the browser.
    html += "<h2>Recent verified runs</h2><form id=\"compare-form\" method=\"get\" action=\"" +
            c.link("/compare") +
            "\"><table id=\"recent\"><tr><th>Compare</th><th>Run</th>"
            "<th>Processor</th><th>Model</th><th>Name</th><th>Threads</th><th>Received</th></tr>";
    for (const result_row &r : recent)
        html += "<tr class=\"run\"><td><input type=\"checkbox\" name=\"ids\" value=\"" +
                std::to_string(r.id) + "\"></td><td><a href=\"" + c.run_link(r.id) + "\">Run " +
                std::to_string(r.id) + "</a></td><td><a href=\"" + c.cpu_link(r.fields.cpu) +
                "\">" + user_text(r.fields.cpu) + "</a></td><td>" + user_text(r.fields.model) +
                "</td><td>" + user_text(r.display_name) + "</td><td>" +
                std::to_string(r.fields.cpu_threads) + "</td><td>" +
                html_escaped(date_text(r.received_ms)) + "</td></tr>";
    html += "</table><p><button type=\"submit\">Compare the runs ticked (2 to 8)</button></p>"
            "</form>";

    html += std::string("<h2>Processors by their median, ") + suite_label(q.set) + " suite, " +
            threads_label(q.mode) + "</h2>";
    // One ranking per test, each with its own call to the store, since the order of the processors
    // differs from test to test.
    for (int row = 0; row < test_count; ++row) {
        const std::vector<ranked_processor> ranked = store.rank_processors(q, row);
        html += std::string("<table class=\"ranking\" data-test=\"") + ids[row] + "\"><caption>" +
                html_escaped(figure_label(row)) + ", " + html_escaped(tests[row].unit) +
                "</caption><tr><th>#</th><th>Processor</th>"
                "<th>Median</th><th>Runs</th></tr>";
        // The place is the position in the list that the store returned, so processors with equal
        // medians still get different numbers, and under another order than "best" the first place
        // is not the fastest.
        int place = 0;
        for (const ranked_processor &p : ranked)
            html += "<tr class=\"processor\"><td>" + std::to_string(++place) +
                    "</td><td class=\"cpu\"><a href=\"" + c.cpu_link(p.cpu) + "\">" +
                    user_text(p.cpu) + "</a></td><td class=\"median\">" + figure_text(p.median) +
                    "</td><td class=\"runs\">" + std::to_string(p.runs) + "</td></tr>";
        // An empty ranking keeps its table and says so, so the page has the same tables whatever
        // the filter.
        if (ranked.empty())
            html += "<tr><td colspan=\"4\">No verified run matches.</td></tr>";
        html += "</table>";
    }
    html += page_end();
    send_page(req, res, 200, html, "public, max-age=60");
}

json rankings_json(const page_context &c, result_store &store, const home_request &h)
{
    json rankings = json::object();
    // Keyed by test id, with one list per test even if it is empty. It uses the same query and the
    // same recent_runs as the page, so both show the same selection.
    for (int row = 0; row < test_count; ++row) {
        json list = json::array();
        for (const ranked_processor &p : store.rank_processors(h.ranking, row))
            list.push_back(
                {{"cpu", p.cpu}, {"family", p.family}, {"median", p.median}, {"runs", p.runs}});
        rankings[ids[row]] = std::move(list);
    }
    json recent = json::array();
    for (const result_row &r : recent_runs(store, h))
        recent.push_back(summary_json(r, c.site.public_url));
    return {{"workload_suite", h.ranking.workload_suite},
            {"suite", test_set_name(h.ranking.set)},
            {"threads", threads_name(h.ranking.mode)},
            {"order", h.order_name},
            {"family", h.ranking.family},
            {"q", h.text},
            {"rankings", std::move(rankings)},
            {"recent", std::move(recent)}};
}

// ---- /claim/<code>

// "<issued seconds>.<HMAC of the claim and the time>": a form token that only this service can
// make, bound to one claim code, for a day.
std::string form_token(const std::string &key, const std::string &claim_hash, std::int64_t issued)
{
    // The time stands in clear before the dot, because token_valid needs it to compute the HMAC
    // again. The leading words keep this use of the key apart from others, and the line feeds keep
    // the parts from running together.
    return std::to_string(issued) + "." +
           to_hex(hmac_sha256(key, "claim-form\n" + claim_hash + "\n" + std::to_string(issued)));
}

bool token_valid(const std::string &key, const std::string &claim_hash, const std::string &token,
                 std::int64_t now_s)
{
    const std::size_t dot = token.find('.');
    // Up to 12 digits may precede the dot, which std::stoll can take without overflow. The dot is
    // itself a non-digit, so the search returns exactly its position when all before it are
    // digits, and something smaller otherwise.
    if (dot == std::string::npos || dot == 0 || dot > 12 ||
        token.find_first_not_of("0123456789") < dot)
        return false;
    const std::int64_t issued = std::stoll(token.substr(0, dot));
    // A token may be up to 300 seconds ahead, which allows for clocks that differ between
    // machines. One that is exactly 86400 seconds old still passes.
    if (issued > now_s + 300 || now_s - issued > token_lifetime_s)
        return false;
    const std::string expected = form_token(key, claim_hash, issued);
    // CRYPTO_memcmp needs two buffers of the same length, so the sizes are compared first. It
    // takes the same time wherever the first difference is, and so tells nothing about how much of
    // a guess was right.
    return expected.size() == token.size() &&
           CRYPTO_memcmp(expected.data(), token.data(), token.size()) == 0;
}

// Plain text of at most `limit` code points: valid UTF-8, no control characters but line breaks
// where `lines` allows them (kept as \n). Surrounding white space is dropped.
bool plain_text(const std::string &in, std::size_t limit, bool lines, std::string *out,
                std::string *reason)
{
    // The text is gathered here and handed out at the end, so on failure the caller's string is
    // unchanged and just the reason is set.
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so two bytes. A
        // continuation byte in first place, or a byte from 0xF8 up, matches no case and gives 0.
        const std::size_t n = b < 0x80         ? 1
                              : (b >> 5) == 6  ? 2
                              : (b >> 4) == 14 ? 3
                              : (b >> 3) == 30 ? 4
                                               : 0;
        // The second test refuses a character cut off by the end of the text, so the loop below
        // does not read past it.
        if (n == 0 || i + n > in.size()) {
            *reason = "the text is not valid UTF-8";
            return false;
        }
        // Removes the length bits from the lead byte: the mask is 0x1f for two bytes, 0x0f for
        // three and 0x07 for four. For C3 A9 that leaves 3, and 3 shifted left by 6 with 0x29
        // added gives U+00E9.
        unsigned cp = n == 1 ? b : b & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(in[i + k]);
            if ((cb & 0xc0) != 0x80) {
                *reason = "the text is not valid UTF-8";
                return false;
            }
            cp = (cp << 6) | (cb & 0x3f);
        }
        // The smallest code point that needs each length. The bytes C0 80 decode to 0, which is
        // below 0x80, so this longer spelling is refused. The same test refuses surrogates and
        // values above U+10FFFF, which UTF-8 does not allow.
        static const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            *reason = "the text is not valid UTF-8";
            return false;
        }
        // Browsers send the line breaks of a text area as CR LF. Dropping the CR leaves one line
        // feed and keeps a break from counting as two characters.
        if (cp == '\r' && lines) {
            i += 1;
            continue;
        }
        // Covers the codes below 0x20, DEL, and the range 0x80 to 0x9f. A tab is refused here as
        // well, even where line breaks are allowed.
        if ((cp < 0x20 && !(cp == '\n' && lines)) || (cp >= 0x7f && cp < 0xa0)) {
            *reason = "the text may not hold control characters";
            return false;
        }
        text.append(in, i, n);
        i += n;
        // Counts code points, not bytes, so an accented letter or a four-byte symbol uses up one
        // character of the limit.
        ++count;
    }
    // A text of nothing but white space becomes empty, which removes the name or note when saved.
    const std::size_t first = text.find_first_not_of(" \n\t");
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \n\t") + 1 - first);
    // The count was taken before trimming, so white space at the ends counts towards the limit.
    if (count > limit) {
        *reason = "at most " + std::to_string(limit) + " characters";
        return false;
    }
    *out = text;
    return true;
}

// Serves both the first visit and a refused submission; the second comes with a problem and a
// status of 422. The caller has already checked that the code belongs to this run.
void claim_form(const page_context &c, const httplib::Request &req, httplib::Response &res,
                const std::string &code, const result_row &r, const std::string &display_name,
                const std::string &note, int status, const std::string &problem)
{
    const std::string hash = sha256(code);
    // Every showing of the form gets a new token with the current time, so a form shown again
    // after an error has its full day.
    const std::string token =
        form_token(c.site.token_key, hash, static_cast<std::int64_t>(std::time(nullptr)));
    std::string html = page_start(c, "Claim run " + std::to_string(r.id));
    html += "<h1>Claim run " + std::to_string(r.id) + ": " + user_text(r.fields.cpu) +
            "</h1><p><a href=\"" + c.run_link(r.id) +
            "\">See the run</a>. Anyone with this "
            "page's address can change the name and note: keep it to yourself.</p>";
    if (!problem.empty())
        html += "<p class=\"error\">" + html_escaped(problem) + "</p>";
    // The code goes into the address as it is: claimed_run has let through nothing but 32
    // hexadecimal digits. The length limits in the fields are a help for the visitor; plain_text
    // checks them again on the server.
    html += "<form id=\"claim\" method=\"post\" action=\"" + c.link("/claim/" + code) +
            "\"><p><label for=\"display_name\">Display name (up to " +
            std::to_string(display_name_max) +
            " characters)</label><br><input type=\"text\" "
            "id=\"display_name\" name=\"display_name\" maxlength=\"" +
            std::to_string(display_name_max) + "\" value=\"" + html_escaped(display_name) +
            "\"></p><p><label for=\"note\">Note (plain text, up to " + std::to_string(note_max) +
            " characters)</label><br><textarea id=\"note\" name=\"note\" rows=\"5\" cols=\"60\" "
            "maxlength=\"" +
            std::to_string(note_max) + "\">" + html_escaped(note) +
            "</textarea></p><input type=\"hidden\" name=\"token\" value=\"" + html_escaped(token) +
            "\"><p><button type=\"submit\">Save</button></p></form>";
    // Not to be stored by browser or proxy, as the page holds a token and the claim code.
    send_page(req, res, status, html + page_end(), "no-store");
}

// The run of a well-formed, known claim code; a 404 page otherwise.
std::optional<result_row> claimed_run(const page_context &c, const httplib::Request &req,
                                      httplib::Response &res, const std::string &code)
{
    std::optional<result_row> r;
    // The shape is checked first, so other text costs neither a hash nor a call to the store. The
    // lookup goes by the code's hash and not by the code.
    if (code.size() == 32 && code.find_first_not_of("0123456789abcdef") == std::string::npos)
        r = c.site.store->find_claimed(sha256(code));
    // The answer has been sent when the result is empty, so callers just return and must not write
    // another.
    if (!r)
        send_error_page(c, req, res, 404, "Unknown claim code",
                        "No run has this claim code. Check the address the program printed.");
    return r;
}

// The order matters: first the code, then the token, then the texts, and the store is changed
// last, when everything has passed.
void claim_post(const page_context &c, const httplib::Request &req, httplib::Response &res,
                const std::string &code)
{
    const std::optional<result_row> r = claimed_run(c, req, res, code);
    if (!r)
        return;
    const std::string hash = sha256(code);
    // A field that is missing or sent more than once counts as empty. For the token that means
    // refusal; for the name or note it means saving an empty text.
    const auto field = [&](const char *name) {
        return req.get_param_value_count(name) == 1 ? req.get_param_value(name) : std::string();
    };
    // The token is made from the same hash, so one taken from another run's form fails here.
    if (!token_valid(c.site.token_key, hash, field("token"),
                     static_cast<std::int64_t>(std::time(nullptr)))) {
        send_error_page(c, req, res, 403, "Form expired",
                        "This form is missing its token or is older than a day: open the claim "
                        "page again and resubmit.");
        return;
    }
    std::string name, note, reason;
    // Stops at the first text that is refused, so the reason belongs to that one. Line breaks are
    // allowed in the note but not in the name.
    if (!plain_text(field("display_name"), display_name_max, false, &name, &reason) ||
        !plain_text(field("note"), note_max, true, &note, &reason)) {
        // The form comes back with the stored name and note, not with the ones just refused.
        claim_form(c, req, res, code, *r, r->display_name, r->note, 422, reason);
        return;
    }
    // The edit finds its run by the hash again. If it reports that none was changed, the visitor
    // gets the same 404 as for an unknown code.
    if (!c.site.store->edit_claim(hash, name, note, now_milliseconds())) {
        send_error_page(c, req, res, 404, "Unknown claim code", "No run has this claim code.");
        return;
    }
    set_single_header(res, "Cache-Control", "no-store");
    // Status 303 makes the browser fetch the run's page with GET, so that reloading it does not
    // send the form again.
    res.set_redirect(c.run_link(r->id), 303);
}

// ---- static files

const char *const stylesheet = R"css(body { margin: 0; font-family: Helvetica, Arial, sans-serif;
  font-size: 14px; color: #222; background: #fff; }
#masthead { background: #1f3f66; padding: 8px 16px; }
#masthead a { color: #fff; font-weight: bold; text-decoration: none; }
#content { padding: 8px 16px; }
#footer { padding: 8px 16px; color: #777; font-size: 12px; border-top: 1px solid #ddd; }
h1 { font-size: 22px; margin: 8px 0; }
h2 { font-size: 17px; margin: 18px 0 6px 0; }
h3 { font-size: 15px; margin: 12px 0 4px 0; }
table { border-collapse: collapse; margin: 4px 0 12px 0; }
th, td { padding: 2px 8px; text-align: left; vertical-align: middle; }
tr.group th { background: #eef2f7; padding-top: 6px; }
td.value, td.median, td.min, td.max, td.runs, td.factor, td.percentile { text-align: right;
  font-family: Menlo, Monaco, "Courier New", monospace; }
td.factor { color: #555; }
table.facts th { color: #555; font-weight: normal; }
table.ranking { float: left; margin-right: 16px; min-width: 300px; }
table.ranking caption { text-align: left; font-weight: bold; padding: 4px 0; }
h2, h3, form, p, ul, #figures, #compare, #distribution, .clocks, #footer { clear: both; }
.chart-box { float: left; margin: 0 16px 8px 0; }
.chart-box p { margin: 2px 0; }
.state { font-weight: bold; padding: 4px 8px; }
.state-verified { color: #1d6b2f; background: #e3f4e6; }
.state-rejected { color: #8b1d1d; background: #f8e1e1; }
.state-pending, .state-unverifiable { color: #6b5a1d; background: #f7f1dc; }
.error { color: #8b1d1d; font-weight: bold; }
#note { white-space: pre-wrap; }
.hint { color: #666; font-size: 12px; }
a { color: #1f4f8f; }
)css";

// A 16×16 icon, a dark blue square with a light bar: an ICO file holding one 32-bit bitmap.
std::string favicon_bytes()
{
    std::string ico;
    // The ICO and bitmap headers are little-endian, so the low byte goes first whatever the
    // machine's own order.
    auto u16 = [&](unsigned v) {
        ico += static_cast<char>(v & 0xff);
        ico += static_cast<char>(v >> 8);
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    // The colours take 16 * 16 * 4 = 1024 bytes. The mask has one bit per pixel, and each row of
    // 16 bits is padded to 4 bytes, which makes 64.
    constexpr unsigned side = 16, pixels = side * side * 4, mask = side * 4;
    u16(0), u16(1), u16(1);                                                 // icon file, one image
    ico += static_cast<char>(side), ico += static_cast<char>(side), u16(0); // size, no palette
    // The image takes 40 + 1024 + 64 = 1128 bytes and starts at 22, after the 6 bytes of the file
    // header and the 16 of this directory entry.
    u16(1), u16(32), u32(40 + pixels + mask), u32(22); // planes, depth, bytes, offset
    // The bitmap header gives twice the real height, 32, because an icon's bitmap counts the
    // colour rows and the mask rows together.
    u32(40), u32(side), u32(side * 2), u16(1), u16(32), u32(0), u32(pixels + mask);
    u32(0), u32(0), u32(0), u32(0);
    // Bitmap rows are stored from the bottom up, so y = 0 is the lowest row of the icon.
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            // The bar begins at x = 3 and widens with y: it ends at 5 in row 4 and at 12 in row
            // 11. Adding 3 before taking 2 away keeps the unsigned sum from going below zero.
            const bool bar = y >= 4 && y <= 11 && x >= 3 && x <= 3 + y - 2;
            ico += static_cast<char>(bar ? 0xf0 : 0x66); // blue, green, red, alpha
            ico += static_cast<char>(bar ? 0xe0 : 0x3f);
            ico += static_cast<char>(bar ? 0xd0 : 0x1f);
            ico += static_cast<char>(0xff);
        }
    // A mask of zeros hides no pixel, which agrees with the alpha of 0xff above.
    ico.append(mask, '\0');
    return ico;
}

void send_static(httplib::Response &res, const std::string &body, const char *type)
{
    // A browser may keep these files for a day without asking, so a change to the stylesheet can
    // take that long to reach a returning visitor.
    set_single_header(res, "Cache-Control", "public, max-age=86400");
    res.status = 200;
    res.set_content(body, type);
}

} // namespace

void add_page_routes(httplib::Server &server, const page_site &site)
{
    // Each handler below copies this context, but the site behind it is still shared by reference
    // and has to outlive the server.
    const page_context c{site};
    const std::string &base = site.route_base;
    // Built once. Being static, it can be used in the handlers without a capture and lasts as long
    // as they do.
    static const std::string icon = favicon_bytes();

    server.Get(base + "/static/style.css", [](const httplib::Request &, httplib::Response &res) {
        send_static(res, stylesheet, "text/css; charset=utf-8");
    });
    // Also served at the root, where browsers look for an icon unasked. Both handlers send the
    // same bytes.
    for (const std::string &path : {base + "/favicon.ico", std::string("/favicon.ico")}) {
        server.Get(path, [](const httplib::Request &, httplib::Response &res) {
            send_static(res, icon, "image/x-icon");
        });
        // Without a base the two paths are the same, so the second registration is left out.
        if (base.empty())
            break;
    }
    // The pattern's slash is optional, so the base address works with and without it.
    server.Get(base + "/?", [c](const httplib::Request &req, httplib::Response &res) {
        home_page(c, req, res);
    });
    // At most 18 digits, so std::stoll cannot overflow. A longer number does not match this route
    // and never reaches run_page.
    server.Get(base + R"(/r/(\d{1,18}))", [c](const httplib::Request &req, httplib::Response &res) {
        run_page(c, req, res, std::stoll(req.matches[1].str()));
    });
    server.Get(base + "/compare", [c](const httplib::Request &req, httplib::Response &res) {
        compare_page(c, req, res);
    });
    // The path arrives decoded: a name may hold a slash ("740/750").
    server.Get(base + "/cpu/(.+)", [c](const httplib::Request &req, httplib::Response &res) {
        cpu_page(c, req, res, req.matches[1].str());
    });
    // Takes any text without a slash, so a mistyped code gets the page that explains it from
    // claimed_run.
    server.Get(base + "/claim/([^/]*)", [c](const httplib::Request &req, httplib::Response &res) {
        if (const std::optional<result_row> r = claimed_run(c, req, res, req.matches[1].str()))
            claim_form(c, req, res, req.matches[1].str(), *r, r->display_name, r->note, 200, "");
    });
    // Answers at the address that the form posts to, which is the one it was shown at.
    server.Post(base + "/claim/([^/]*)", [c](const httplib::Request &req, httplib::Response &res) {
        claim_post(c, req, res, req.matches[1].str());
    });

    // The twins.
    auto compare_api = [c](const httplib::Request &req, httplib::Response &res, bool csv) {
        compare_request request;
        std::string reason;
        const int status = read_compare(*c.site.store, req, &request, &reason);
        if (status != 0)
            send_reason(res, status, reason);
        else if (csv)
            res.set_content(results_csv(request.runs, c.site.public_url),
                            "text/csv; charset=utf-8");
        else
            send_json(res, 200, dump(compare_json(c, request.runs)));
    };
    // Captures the shared handler by value, because the local variable is gone once this function
    // returns.
    server.Get(base + "/api/v1/compare.csv",
               [compare_api](const httplib::Request &req, httplib::Response &res) {
                   compare_api(req, res, true);
               });
    server.Get(base + "/api/v1/compare",
               [compare_api](const httplib::Request &req, httplib::Response &res) {
                   compare_api(req, res, false);
               });
    // Reads with the same limits and the same cap on runs as the page, so the JSON has the runs
    // that the charts mark.
    server.Get(base + "/api/v1/cpu/(.+)", [c](const httplib::Request &req, httplib::Response &res) {
        cpu_view v;
        std::string reason;
        const int status =
            read_cpu(*c.site.store, req, req.matches[1].str(), cpu_marks_max, &v, &reason);
        if (status != 0)
            send_reason(res, status, reason);
        else
            send_json(res, 200, dump(cpu_json(c, v)));
    });
    // Takes the filters of the home page under the same names, which is why the page can hand its
    // query on unchanged.
    server.Get(base + "/api/v1/rankings", [c](const httplib::Request &req, httplib::Response &res) {
        home_request h;
        std::string reason;
        if (read_home(req, &h, &reason) != 0)
            send_reason(res, 400, reason);
        else
            send_json(res, 200, dump(rankings_json(c, *c.site.store, h)));
    });
}
