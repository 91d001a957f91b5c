/*
 * Turns the values of runs into the texts and fragments that pages share, and sends finished
 * pages. A ratio is rounded by `factor_text`, gets its direction and tone in `phrase_speed`, and
 * is then wrapped by `factor_cell` or `outlier_text`. `page_start` leaves elements open that
 * `page_end` closes, so a page needs both, in that order, around balanced content. `send_page`
 * sets the headers first and then chooses between a 304 and the body; error pages take the same
 * way out.
 */
#include "results/pages/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "results/intake/digest.h"
#include "results/view/escape.h"
#include "results/view/formats.h"
#include "results/view/machine.h"
#include "results/view/paths.h"

namespace {

const char *const page_policy = "default-src 'none'; style-src 'self'; img-src 'self' data:; "
                                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// `set_header` adds to a multimap and would leave an earlier value beside the new one, so the old
// entries go first.
void set_single_header(httplib::Response &res, const char *name, const std::string &value)
{
    res.headers.erase(name);
    res.set_header(name, value);
}

// Whether an If-None-Match list names this tag, compared weakly (W/ aside), or is "*".
bool weakly_matches(std::string_view list, std::string_view tag)
{
    auto opaque = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
    // Splitting at every comma is enough here, as the tags `send_page` makes are hex digits in
    // quotes. An empty list, as from a request without the header, matches nothing.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // The last item has no comma after it; the list then becomes empty, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "*" || opaque(item) == opaque(tag))
            return true;
    }
    return false;
}

} // namespace

std::string links::cpu(const std::string &name) const
{
    return to(processor_path(name));
}

// The title is plain text: `element` escapes it. The body and the content div stay open for the
// caller to fill.
html page_start(const links &to, const std::string &title)
{
    html h;
    h.markup("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">")
        .element("title", {}, title + " - kestrun results")
        .tag("link", {{"rel", "stylesheet"}, {"href", to.to("/static/style.css")}})
        .tag("link", {{"rel", "icon"}, {"href", to.to("/favicon.ico")}})
        .markup("</head><body>")
        .open("div", {{"id", "masthead"}})
        .element("a", {{"href", to.to("/")}}, "kestrun results")
        .close("div")
        .open("div", {{"id", "content"}})
        .markup("\n");
    return h;
}

// The first `</div>` closes the content div of `page_start`, so whatever the page opened in
// between must be closed by now.
html page_end()
{
    html h;
    h.markup("</div><div id=\"footer\">")
        .text(std::string("Figures as the kestrun benchmark prints them. A verified run: ") +
              verified_meaning + ".")
        .markup("</div></body></html>\n");
    return h;
}

std::string figure_text(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A processor's page writes thousands of these, and to_chars takes a fraction of printf's time.
std::string exact_number(double v)
{
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
    // `to_chars` writes no terminator, hence the string is built up to the returned end.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

std::string svg_number(double v)
{
    char text[48];
    std::string out(text,
                    std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2).ptr);
    // Without the zeros that say nothing: the charts of a page write thousands of these.
    out.erase(out.find_last_not_of('0') + 1);
    // Two decimals are asked for, so there is a point that stops the trimming before it reaches a
    // whole number's own zeros: 100.00 becomes "100." and then "100".
    if (out.back() == '.')
        out.pop_back();
    // A small negative such as -0.001 is written "-0.00" and trimmed to "-0"; it is shown as plain
    // zero.
    return out == "-0" ? "0" : out;
}

std::string clock_text(int mhz)
{
    if (mhz <= 0)
        return "clock not stated";
    char text[32];
    // 1416 reads "1.42 GHz" and 999 reads "999 MHz", so clocks less than 10 MHz apart can read the
    // same from 1000 up.
    if (mhz >= 1000)
        std::snprintf(text, sizeof text, "%.2f GHz", mhz / 1000.0);
    else
        std::snprintf(text, sizeof text, "%d MHz", mhz);
    return text;
}

std::string date_text(std::int64_t ms)
{
    return iso_time(ms).substr(0, 10);
}

std::string factor_text(double ratio)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative ratios.
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return "-";
    // Rounded to three significant digits first, so that the decimals follow the rounded value
    // (9.996 is "×10", not "×10.00").
    char text[48];
    std::snprintf(text, sizeof text, "%.2e", ratio);
    const double rounded = std::strtod(text, nullptr);
    // The limits are tested on the rounded value, so 0.000099996 becomes 0.0001 and is printed as
    // such. The literals below are split because a hex escape would otherwise swallow the digits
    // after it.
    if (rounded < 1e-4)
        return "<\xc3\x97"
               "0.0001";
    if (rounded > 1e4)
        return ">\xc3\x97"
               "10000";
    // The decimals complete three significant digits: 1.84 has exponent 0 and gets two, 0.0029 has
    // exponent -3 and gets five (trimmed below), and 1234, already rounded to 1230, gets none.
    const int exponent = static_cast<int>(std::floor(std::log10(rounded)));
    std::snprintf(text, sizeof text, "%.*f", std::max(0, 2 - exponent), rounded);
    std::string out = text;
    // Without a point the zeros count: trimming "170" would make it "17".
    if (out.find('.') != std::string::npos) {
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.')
            out.pop_back();
    }
    return "\xc3\x97" + out;
}

// After this a larger value is faster on every row: latencies of 20 and 10 become 0.05 and 0.1. A
// figure that is zero, negative or NaN gives 0, which the ratio functions here read as no ratio.
double speed_of(int row, double figure)
{
    if (!(figure > 0.0))
        return 0.0;
    return lower_is_better(tests[row]) ? 1.0 / figure : figure;
}

speed_phrase phrase_speed(double ratio)
{
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return {"-", "none"};
    const std::string factor = factor_text(ratio >= 1.0 ? ratio : 1.0 / ratio);
    // The printed text is compared, not the number, so that 1.004 and 0.997, which both print as
    // ×1, are not called faster or slower.
    if (factor == "\xc3\x97"
                  "1")
        return {"the same", "same"};
    return ratio >= 1.0 ? speed_phrase{factor + " faster", "better"}
                        : speed_phrase{factor + " slower", "worse"};
}

// `data-speed` holds the ratio as given, while the text may show its inverse: 0.25 reads "×4
// slower" and carries 0.25. A cell without a ratio has no such attribute.
html factor_cell(double ratio)
{
    const speed_phrase p = phrase_speed(ratio);
    html h;
    if (std::string(p.tone) == "none")
        return h.element("td", {{"class", "factor"}}, p.text);
    return h.element(
        "td", {{"class", std::string("factor ") + p.tone}, {"data-speed", exact_number(ratio)}},
        p.text);
}

std::string processor_with_clock(const result_row &r)
{
    std::string label = part_label(part_of(r.fields.cpu));
    if (label.empty())
        label = r.fields.cpu;
    return r.clock_mhz > 0 ? label + ", " + clock_text(r.clock_mhz) : label;
}

std::string machine_label(const result_row &r, const run_description &d)
{
    if (!r.display_name.empty())
        return r.display_name;
    if (!d.machine_name.empty())
        return d.machine_name;
    return processor_with_clock(r);
}

// The result is unescaped and joins both texts without a `<bdi>`; `label_html` is the counterpart
// for markup and must keep the same order and wording.
std::string run_label::text() const
{
    std::string out = name.empty() ? processor : name + " \xe2\x80\x94 " + processor;
    return run > 0 ? out + " (run " + std::to_string(run) + ")" : out;
}

std::vector<run_label> run_labels(const std::vector<result_row> &runs)
{
    // Filled in the order of `runs`, so that the same index finds a label's run below. The
    // comparison leaves out `run` itself, so numbering one label does not hide its double, and
    // both get their numbers.
    std::vector<run_label> out;
    for (const result_row &r : runs) {
        const run_description d = describe(r);
        out.push_back(
            {r.display_name.empty() ? d.machine_name : r.display_name, processor_with_clock(r), 0});
    }
    // Numbers only where two would read the same, so that a name is not lost among them.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = 0; j < out.size(); ++j)
            if (i != j && out[i].name == out[j].name && out[i].processor == out[j].processor)
                out[i].run = runs[i].id;
    return out;
}

html label_html(const run_label &label)
{
    html h;
    if (!label.name.empty())
        h.open("b").user(label.name).close("b").text(" \xe2\x80\x94 ");
    h.user(label.processor);
    if (label.run > 0)
        h.text(" (run " + std::to_string(label.run) + ")");
    return h;
}

// A name that is not listed comes back unchanged, so the result still has to be escaped when it is
// written.
std::string kernel_name(const std::string &simd_kernel)
{
    if (simd_kernel.empty())
        return "not known";
    if (simd_kernel == "altivec")
        return "AltiVec";
    if (simd_kernel == "vsx")
        return "VSX";
    if (simd_kernel == "paired_single")
        return "paired singles";
    return simd_kernel;
}

std::string kernel_label(const std::string &simd_kernel)
{
    return simd_kernel.empty() ? "Extended Instructions kernel not known"
                               : kernel_name(simd_kernel) + " Extended Instructions kernel";
}

// Needs a factor above 0, which `run_marks` checks before it calls; 0 means no outlier and would
// leave a bare "-" in the sentence.
std::string outlier_text(double outlier_factor)
{
    return phrase_speed(outlier_factor).text + " than the median of its family's runs";
}

html run_marks(const result_row &r, const run_description &d)
{
    html h;
    if (d.busy)
        h.text(" ").element("span", {{"class", "mark-busy"}}, "busy machine");
    if (r.outlier_factor > 0.0)
        h.text(" ").element("span", {{"class", "mark-outlier"}},
                            "outlier: " + outlier_text(r.outlier_factor));
    return h;
}

const char *threads_name(thread_mode mode)
{
    return threads_word(mode);
}

const char *threads_label(thread_mode mode)
{
    return mode == thread_mode::multicore ? "all threads" : "one thread";
}

const char *suite_label(test_set set)
{
    return set == test_set::raw ? "RAW" : "REAL";
}

std::string group_title(test_set set, thread_mode mode)
{
    return std::string(suite_label(set)) + " suite, " + threads_label(mode);
}

std::string figure_label(int row)
{
    return std::string(tests[row].name) + (lower_is_better(tests[row]) ? " (lower is better)" : "");
}

std::string tests_text()
{
    return std::to_string(test_count) + " tests";
}

// `k.row` indexes `ids` without a check, so it must be a valid row of the catalogue.
std::vector<attr> figure_attrs(figure_key k, std::initializer_list<attr> first)
{
    std::vector<attr> out(first);
    out.push_back({"data-suite", test_set_name(k.set)});
    out.push_back({"data-threads", threads_name(k.mode)});
    out.push_back({"data-test", ids[k.row]});
    return out;
}

html group_row(test_set set, thread_mode mode, std::size_t columns)
{
    html h;
    h.open("tr", {{"class", "group"}})
        .element("th", {{"colspan", std::to_string(columns)}}, group_title(set, mode))
        .close("tr");
    return h;
}

void send_page(const httplib::Request &req, httplib::Response &res, int status,
               const std::string &body, const std::string &cache)
{
    // These are set before the 304 branch, so that a 304 carries the same policy and Cache-Control
    // as the page it stands for.
    set_single_header(res, "Content-Security-Policy", page_policy);
    set_single_header(res, "Referrer-Policy", "same-origin");
    set_single_header(res, "Cache-Control", cache);
    // The match is on the whole string: only exactly "no-store" turns the validator off. Statuses
    // other than 200 get none either.
    if (status == 200 && cache != "no-store") {
        // Pages are made afresh for every request, so the validator is their bytes; a weak one,
        // as the same page goes out gzipped or not (http/compression.h).
        char tag[32];
        std::snprintf(tag, sizeof tag, "W/\"%016llx\"",
                      static_cast<unsigned long long>(fnv1a_64(body)));
        set_single_header(res, "ETag", tag);
        // Returning before `set_content` leaves the 304 without a body.
        if (weakly_matches(req.get_header_value("If-None-Match"), tag)) {
            res.status = 304;
            return;
        }
    }
    res.status = status;
    res.set_content(body, "text/html; charset=utf-8");
}

html error_page(const links &to, const std::string &title, const std::string &message)
{
    html h = page_start(to, title);
    h.element("h1", {}, title).element("p", {{"class", "error"}}, message).append(page_end());
    return h;
}

// Sent with "no-store", so the page gets no ETag and an error does not linger in a cache once the
// request would succeed.
void send_error_page(const links &to, const httplib::Request &req, httplib::Response &res,
                     int status, const std::string &title, const std::string &message)
{
    send_page(req, res, status, error_page(to, title, message).str(), "no-store");
}
