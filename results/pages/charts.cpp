#include "results/pages/charts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "results/pages/layout.h"

namespace {

const char *const svg_namespace = "http://www.w3.org/2000/svg";

// Okabe and Ito's colours, which readers with any common colour blindness tell apart.
const char *const run_colours[] = {"#0072b2", "#e69f00", "#009e73", "#cc79a7",
                                   "#56b4e9", "#d55e00", "#000000", "#999999"};

bool starts_code_point(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
}

// How wide a text is at `font_px`, estimated from above with the widths of DejaVu Sans, which is
// wider than Helvetica and Arial: a text placed by it fits whichever of them the browser has.
double text_width(std::string_view text, double font_px)
{
    double ems = 0.0;
    for (char c : text) {
        if (!starts_code_point(c))
            continue;
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80)
            ems += 1.0; // an em dash, ×, an accented letter or a wide script: an em at most
        else if (std::strchr(" .,:;'!|ijlI", c))
            ems += 0.34;
        else if (std::strchr("()[]{}ftr-/\\\"`J", c))
            ems += 0.42;
        else if (std::strchr("mwMW%@", c))
            ems += 1.0;
        else if (std::isupper(u) || std::ispunct(u))
            ems += 0.85;
        else
            ems += 0.65;
    }
    return ems * font_px;
}

// The text in lines no wider than `width` at `font_px`, broken at spaces, each but the last
// keeping its space so that the lines put together are the text; only a word wider than a whole
// line is broken inside, between code points.
std::vector<std::string> wrapped(const std::string &text, double width, double font_px)
{
    std::vector<std::string> lines(1);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        std::string word = text.substr(at, end - at);
        at = space == std::string::npos ? text.size() : space + 1;
        if (!lines.back().empty() && text_width(lines.back() + word, font_px) > width)
            lines.emplace_back();
        while (text_width(lines.back() + word, font_px) > width) {
            // Too wide for a line of its own: as much of it as fits, then the rest.
            std::size_t fits = 0;
            for (std::size_t i = 1; i <= word.size(); ++i)
                if ((i == word.size() || starts_code_point(word[i])) &&
                    text_width(word.substr(0, i), font_px) <= width)
                    fits = i;
            if (fits == 0)
                fits = word.size();
            lines.back() += word.substr(0, fits);
            word.erase(0, fits);
            if (word.empty())
                break;
            lines.emplace_back();
        }
        lines.back() += word;
        if (space != std::string::npos)
            lines.back() += ' ';
    }
    return lines;
}

// Where to centre a label of this width near `x` so that it stays inside [0, total].
double inside(double x, double label_width, double total)
{
    return std::clamp(x, label_width / 2.0 + 1.0, total - label_width / 2.0 - 1.0);
}

// A tick's value as short as it reads: "0", "250", "0.5", "1e-05".
std::string tick_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// 1, 2, 2.5 or 5 times a power of ten: a step that gives about four ticks up to `top`.
double tick_step(double top)
{
    const double rough = top / 4.0;
    const double decade = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 2.5, 5.0})
        if (m * decade >= rough)
            return m * decade;
    return 10.0 * decade;
}

} // namespace

const char *run_colour(std::size_t place)
{
    return run_colours[place % (sizeof run_colours / sizeof run_colours[0])];
}

html bar_against_median(int row, double value, double median)
{
    // The median's speed at the middle, so that a bar reads as a share of it up to twice it; a
    // run faster still fills the width and ends in an arrow.
    constexpr double width = 160.0, middle = width / 2.0;
    const double speed = speed_of(row, value), typical = speed_of(row, median);
    const double ratio = typical > 0.0 ? speed / typical : 0.0;
    const double length = std::min(width, middle * ratio);
    html svg;
    svg.open("svg", {{"class", "versus-median"},
                     {"width", svg_number(width + 8.0)},
                     {"height", "14"},
                     {"xmlns", svg_namespace}})
        .leaf("rect", {{"class", "run-bar"},
                       {"data-ratio", exact_number(ratio)},
                       {"x", "0"},
                       {"y", "2"},
                       {"height", "10"},
                       {"width", svg_number(length)},
                       {"fill", "#4a78b0"}});
    if (middle * ratio > width)
        svg.leaf("path", {{"class", "beyond"},
                          {"d", "M" + svg_number(width) + " 0 L" + svg_number(width + 7.0) +
                                    " 7 L" + svg_number(width) + " 14 Z"},
                          {"fill", "#4a78b0"}});
    if (typical > 0.0)
        svg.leaf("rect", {{"class", "median-tick"},
                          {"y", "0"},
                          {"width", "2"},
                          {"height", "14"},
                          {"x", svg_number(middle - 1.0)},
                          {"fill", "#c0392b"}});
    return svg.close("svg");
}

html compare_chart(figure_key k, const std::vector<chart_bar> &bars)
{
    // Each bar under its run's whole label, wrapped to the chart's width: the words that tell
    // runs apart are often the last ones.
    constexpr double width = 340.0, font = 11.0, line = 13.0, bar = 10.0;
    double top = 0.0, figures = 0.0;
    for (const chart_bar &b : bars) {
        top = std::max(top, speed_of(k.row, b.value));
        figures = std::max(figures, text_width(figure_text(b.value), font));
    }
    const double scale = top > 0.0 ? (width - figures - 6.0) / top : 0.0;
    double y = 0.0;
    html body;
    for (const chart_bar &b : bars) {
        body.open("text", {{"class", "label"}, {"y", svg_number(y + line - 2.0)}});
        bool first = true;
        for (const std::string &l : wrapped(b.label, width, font)) {
            if (!first)
                body.open("tspan", {{"x", "0"}, {"dy", svg_number(line)}}).text(l).close("tspan");
            else
                body.open("tspan").text(l).close("tspan");
            y += line;
            first = false;
        }
        body.close("text");
        const double length = speed_of(k.row, b.value) * scale;
        body.leaf("rect", {{"class", "bar"},
                           {"data-run", std::to_string(b.run)},
                           {"data-value", exact_number(b.value)},
                           {"data-speed", exact_number(speed_of(k.row, b.value))},
                           {"y", svg_number(y + 2.0)},
                           {"height", svg_number(bar)},
                           {"width", svg_number(length)},
                           {"fill", b.colour}})
            .element("text", {{"x", svg_number(length + 4.0)}, {"y", svg_number(y + bar + 1.0)}},
                     figure_text(b.value));
        y += bar + 8.0;
    }
    std::vector<attr> head = figure_attrs(k, {{"class", "chart"}});
    head.push_back({"xmlns", svg_namespace});
    head.push_back({"width", svg_number(width)});
    head.push_back({"height", svg_number(y)});
    head.push_back({"font-size", svg_number(font)});
    html out;
    return out.open("svg", head).append(body).close("svg");
}

figure_axis axis_for(int row, double smallest, double largest)
{
    figure_axis a;
    a.reversed = lower_is_better(tests[row]);
    if (!(largest > 0.0)) {
        a.ticks = {0.0, 1.0};
        return a;
    }
    if (smallest > 0.0 && largest / smallest >= 10.0) {
        // Whole decades, with 2 and 5 between them while there are few.
        a.log = true;
        const int first = static_cast<int>(std::floor(std::log10(smallest)));
        int last = static_cast<int>(std::ceil(std::log10(largest)));
        if (last == first)
            ++last;
        a.low = std::pow(10.0, first);
        a.high = std::pow(10.0, last);
        for (int e = first; e <= last; ++e)
            for (double m : {1.0, 2.0, 5.0})
                if (m == 1.0 || (last - first <= 2 && e < last))
                    a.ticks.push_back(m * std::pow(10.0, e));
        return a;
    }
    const double step = tick_step(largest);
    const int steps = static_cast<int>(std::ceil(largest / step - 1e-9));
    a.high = step * steps;
    for (int i = 0; i <= steps; ++i)
        a.ticks.push_back(step * i);
    return a;
}

double axis_fraction(const figure_axis &a, double value)
{
    double f = a.log ? (std::log(std::max(value, a.low)) - std::log(a.low)) /
                           (std::log(a.high) - std::log(a.low))
                     : (value - a.low) / (a.high - a.low);
    f = std::clamp(f, 0.0, 1.0);
    return a.reversed ? 1.0 - f : f;
}

html strip_chart(figure_key k, const spread &s, const std::vector<strip_mark> &marks)
{
    constexpr double left = 14.0, width = 270.0, total = 2 * left + width, height = 62.0;
    constexpr double axis_y = 44.0, mark_y = 23.0, tick_font = 10.0, outlier_font = 9.0;
    double lo = s.runs > 0 ? s.minimum : 0.0, hi = s.runs > 0 ? s.maximum : 0.0;
    for (const strip_mark &m : marks) {
        lo = lo > 0.0 ? std::min(lo, m.value) : m.value;
        hi = std::max(hi, m.value);
    }
    const figure_axis axis = axis_for(k.row, lo, hi);
    auto x = [&](double value) { return left + axis_fraction(axis, value) * width; };
    std::size_t drawn = 0, outliers = 0;
    for (const strip_mark &m : marks)
        ++(m.outlier ? outliers : drawn);

    std::vector<attr> head = figure_attrs(k, {{"class", "chart"}});
    head.push_back({"data-runs", std::to_string(s.runs)});
    head.push_back({"data-drawn", std::to_string(drawn)});
    head.push_back({"data-outliers", std::to_string(outliers)});
    head.push_back({"data-scale", axis.log ? "log" : "linear"});
    head.push_back({"data-reversed", axis.reversed ? "1" : "0"});
    head.push_back({"xmlns", svg_namespace});
    head.push_back({"width", svg_number(total)});
    head.push_back({"height", svg_number(height)});
    html svg;
    svg.open("svg", head);
    // The axis and its ticks, each label kept inside the chart (the last one of a wide axis
    // would stick out past its end).
    svg.open("g", {{"stroke", "#777"}})
        .leaf("path",
              {{"class", "axis"},
               {"d", "M" + svg_number(left) + " " + svg_number(axis_y) + "h" + svg_number(width)}});
    for (double t : axis.ticks) {
        const std::string at = svg_number(x(t));
        svg.leaf("line", {{"class", "tick"},
                          {"data-value", exact_number(t)},
                          {"x1", at},
                          {"x2", at},
                          {"y1", svg_number(axis_y)},
                          {"y2", svg_number(axis_y + 4.0)}});
    }
    svg.close("g").open(
        "g", {{"font-size", svg_number(tick_font)}, {"text-anchor", "middle"}, {"fill", "#555"}});
    for (double t : axis.ticks) {
        const std::string label = tick_text(t);
        svg.element("text",
                    {{"class", "tick-label"},
                     {"x", svg_number(inside(x(t), text_width(label, tick_font), total))},
                     {"y", svg_number(height - 3.0)}},
                    label);
    }
    svg.close("g");
    // The box from the lower to the upper quartile, the median across it.
    if (s.runs > 0) {
        const double a = x(s.lower_quartile), b = x(s.upper_quartile);
        svg.leaf("rect", {{"class", "box"},
                          {"x", svg_number(std::min(a, b))},
                          {"y", svg_number(mark_y - 9.0)},
                          {"width", svg_number(std::max(1.0, std::abs(b - a)))},
                          {"height", "18"},
                          {"fill", "#dde6f2"},
                          {"stroke", "#4a78b0"}})
            .leaf("rect", {{"class", "median"},
                           {"data-value", exact_number(s.median)},
                           {"x", svg_number(x(s.median) - 1.0)},
                           {"y", svg_number(mark_y - 11.0)},
                           {"width", "2"},
                           {"height", "22"},
                           {"fill", "#c0392b"}});
    }
    // The runs as a rug under the box: one path of short strokes, one through the middle of
    // each pixel column that holds any. A processor page draws 44 of these with up to
    // processor_marks runs each, and a mark of its own per run would weigh a hundred bytes.
    std::vector<long> columns;
    for (const strip_mark &m : marks)
        if (!m.outlier)
            columns.push_back(static_cast<long>(std::floor(x(m.value))));
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    const std::string stroke = ".5 " + svg_number(axis_y - 9.0) + "v6";
    std::string path;
    for (long c : columns)
        path += "M" + std::to_string(c) + stroke;
    if (!path.empty())
        svg.leaf("path", {{"class", "marks"}, {"d", path}, {"stroke", "#1f3f66"}});
    for (const strip_mark &m : marks) {
        if (!m.outlier)
            continue;
        const std::string id = std::to_string(m.run), label = "run " + id;
        svg.leaf("circle", {{"class", "outlier"},
                            {"data-run", id},
                            {"data-value", exact_number(m.value)},
                            {"cx", svg_number(x(m.value))},
                            {"cy", svg_number(mark_y)},
                            {"r", "4"},
                            {"fill", "none"},
                            {"stroke", "#c0392b"},
                            {"stroke-width", "2"}})
            .element("text",
                     {{"class", "outlier-label"},
                      {"x", svg_number(inside(x(m.value), text_width(label, outlier_font), total))},
                      {"y", "9"},
                      {"font-size", svg_number(outlier_font)},
                      {"text-anchor", "middle"},
                      {"fill", "#c0392b"}},
                     label);
    }
    return svg.close("svg");
}
