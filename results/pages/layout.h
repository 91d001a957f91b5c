#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "results/intake/figure_key.h"
#include "results/pages/html.h"
#include "results/site.h"
#include "results/storage/rows.h"
#include "results/view/formats.h"
#include "results/view/paths.h"
#include "results/view/standing.h"

// What every page shares: links, the frame around its content, how values are written, and how
// a page is sent.

// Links below the public URL's path.
struct links {
    std::string prefix; // "" or "/path"
    std::string to(const std::string &path) const { return prefix + path; }
    std::string run(std::int64_t id) const { return to(run_path(id)); }
    std::string cpu(const std::string &name) const;
    std::string model(const std::string &id) const { return to(model_path(id)); }
};

// The page up to its content, and after it.
html page_start(const links &to, const std::string &title);
html page_end();

// The figure exactly as the program prints it ("%.1f").
std::string figure_text(double v);
// The shortest text that reads back as the same double (data attributes).
std::string exact_number(double v);
// At most two decimals, none that are zero: SVG coordinates ("28", "213.5", "0.25").
std::string svg_number(double v);
// "1.25 GHz", "867 MHz", or "clock not stated".
std::string clock_text(int mhz);
// "2026-01-31"
std::string date_text(std::int64_t ms);

// A ratio in three significant digits, "×0.0029", "×1.84", "×173", over 0.0001 to 10000 (beyond,
// "<×0.0001" and ">×10000"); "-" for none (0).
std::string factor_text(double ratio);
// A figure as a speed: the figure, or its inverse on the row where lower is better.
double speed_of(int row, double figure);
// How one speed compares with another, given as their ratio (above 1: faster): "×1.84 faster",
// "×4.26 slower" (the inverse ratio, so that the factor reads as it is said), or "the same" when
// the ratio reads ×1 in three digits. `tone` is the class that colours it: "better", "worse",
// "same", or "none" when there is no ratio.
struct speed_phrase {
    std::string text;
    const char *tone;
};
speed_phrase phrase_speed(double ratio);
// <td class="factor TONE" data-speed="RATIO">…</td>, or a plain "-" cell for no ratio.
html factor_cell(double ratio);

// What names a run on the pages. The processor by its part and clock ("G4 7447A, 1.25 GHz"), or
// its own name when it is of no known family; the machine by its claimed name, else the name the
// model text is known by, else the processor and its clock. Both may be texts of the document or
// the claim.
std::string processor_with_clock(const result_row &r);
std::string machine_label(const result_row &r, const run_description &d);
// What tells a run apart among others: its claimed name or its model's name, then its processor
// and clock, and its number where another run of the same list would read the same. Texts of the
// document or the claim are kept apart, each to be written in its own <bdi>.
struct run_label {
    std::string name;      // claimed, or the model's; empty when neither is known
    std::string processor; // processor_with_clock
    std::int64_t run = 0;  // 0 unless needed to tell the run apart
    std::string text() const;
};
// The labels of a list of runs, in its order.
std::vector<run_label> run_labels(const std::vector<result_row> &runs);
// The label in HTML: the name in bold, then the processor, each text in a <bdi>.
html label_html(const run_label &label);
// The Extended Instructions kernel that the RAW suite ran, "AltiVec" (in a column headed
// Extended Instructions kernel), and "AltiVec Extended Instructions kernel" in a sentence; never
// called a kernel alone, which is the Linux kernel's name.
std::string kernel_name(const std::string &simd_kernel);
std::string kernel_label(const std::string &simd_kernel);
// The marks of a run that a list shows beside it: a busy machine, an outlier with its factor.
html run_marks(const result_row &r, const run_description &d);
// "×2.7 faster than the median of its family's runs".
std::string outlier_text(double outlier_factor);

// Names of a figure's parts as the pages show them.
const char *threads_name(thread_mode mode);  // "all", "one" (data attributes, queries)
const char *threads_label(thread_mode mode); // "all threads", "one thread"
const char *suite_label(test_set set);       // "RAW", "REAL"
std::string group_title(test_set set, thread_mode mode);
// The test's name, with "(lower is better)" on the latency row.
std::string figure_label(int row);
// "11 tests": how many rows a suite has, as the texts say it.
std::string tests_text();
// `first`, then data-suite, data-threads and data-test naming the figure.
std::vector<attr> figure_attrs(figure_key k, std::initializer_list<attr> first);
// The heading row of a suite and thread mode in a table of `columns` columns.
html group_row(test_set set, thread_mode mode, std::size_t columns);

// The figures in the order of the pages: RAW before REAL, all threads before one thread, rows in
// catalogue order; `group` starts each suite and thread mode.
template <typename G, typename F>
void for_each_figure(G group, F figure)
{
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
            group(set, mode);
            for (int row = 0; row < test_count; ++row)
                figure(figure_key{set, row, mode});
        }
}

// Sends a page with the pages' security headers and `cache` as its Cache-Control; a 200 that
// may be kept gets an ETag and answers a matching If-None-Match with 304.
void send_page(const httplib::Request &req, httplib::Response &res, int status,
               const std::string &body, const std::string &cache);
html error_page(const links &to, const std::string &title, const std::string &message);
void send_error_page(const links &to, const httplib::Request &req, httplib::Response &res,
                     int status, const std::string &title, const std::string &message);

// A page and its twins, drawn from one view: `read` fills the view from the request and answers
// 0, or an HTTP status with the reason it cannot; the page renders the view as HTML, the twins
// as JSON and (where a page has one) CSV.
template <typename View>
struct page_def {
    int (*read)(const site &s, const httplib::Request &req, View *v, std::string *reason);
    html (*render)(const links &to, const View &v);
    nlohmann::json (*json)(const std::string &public_url, const View &v);
    std::string (*csv)(const std::string &public_url, const View &v); // null: no CSV twin
    const char *error_title;                                          // of the error page
    const char *cache;                                                // Cache-Control of a 200
};

template <typename View>
void serve_page(const page_def<View> &p, const site &s, const httplib::Request &req,
                httplib::Response &res)
{
    const links to{s.prefix};
    View v;
    std::string reason;
    if (const int status = p.read(s, req, &v, &reason); status != 0)
        send_error_page(to, req, res, status, p.error_title, reason);
    else
        send_page(req, res, 200, p.render(to, v).str(), p.cache);
}

enum class twin { json, csv };

template <typename View>
void serve_twin(const page_def<View> &p, twin form, const site &s, const httplib::Request &req,
                httplib::Response &res)
{
    View v;
    std::string reason;
    if (const int status = p.read(s, req, &v, &reason); status != 0)
        send_reason(res, status, reason);
    else if (form == twin::csv)
        res.set_content(p.csv(s.public_url, v), "text/csv; charset=utf-8");
    else
        send_json(res, 200, dump(p.json(s.public_url, v)));
}
