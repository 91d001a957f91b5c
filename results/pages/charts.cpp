#include "results/pages/charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "results/pages/layout.h"

namespace {

const char *const svg_namespace = "http://www.w3.org/2000/svg";

// Okabe and Ito's colours, which readers with any common colour blindness tell apart.
const char *const run_colours[] = {"#0072b2", "#e69f00", "#009e73", "#cc79a7",
                                   "#56b4e9", "#d55e00", "#000000", "#999999"};

// At most `limit` code points of a UTF-8 text, with an ellipsis when cut.
std::string shortened(const std::string &text, std::size_t limit)
{
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && ++points > limit) {
            const std::size_t end = text.find_last_not_of(' ', i - 1);
            return text.substr(0, end == std::string::npos ? 0 : end + 1) + "\xe2\x80\xa6";
        }
    return text;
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
    constexpr double label = 160.0, width = 210.0, bar = 15.0;
    double top = 0.0;
    for (const chart_bar &b : bars)
        top = std::max(top, speed_of(k.row, b.value));
    const double scale = top > 0.0 ? width / top : 0.0;
    const double height = bar * static_cast<double>(bars.size()) + 4.0;
    double y = 2.0;
    html body;
    for (const chart_bar &b : bars) {
        const double length = speed_of(k.row, b.value) * scale;
        body.element("text", {{"x", "0"}, {"y", svg_number(y + bar - 5.0)}, {"font-size", "11"}},
                     shortened(b.label, 22))
            .leaf("rect", {{"class", "bar"},
                           {"data-run", std::to_string(b.run)},
                           {"data-value", exact_number(b.value)},
                           {"data-speed", exact_number(speed_of(k.row, b.value))},
                           {"x", svg_number(label)},
                           {"y", svg_number(y)},
                           {"height", svg_number(bar - 4.0)},
                           {"width", svg_number(length)},
                           {"fill", b.colour}})
            .element("text",
                     {{"x", svg_number(label + length + 4.0)},
                      {"y", svg_number(y + bar - 5.0)},
                      {"font-size", "11"}},
                     figure_text(b.value));
        y += bar;
    }
    std::vector<attr> head = figure_attrs(k, {{"class", "chart"}});
    head.push_back({"xmlns", svg_namespace});
    head.push_back({"width", svg_number(label + width + 60.0)});
    head.push_back({"height", svg_number(height)});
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
    constexpr double left = 14.0, width = 270.0, height = 58.0;
    constexpr double axis_y = 40.0, mark_y = 24.0;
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
    head.push_back({"width", svg_number(2 * left + width)});
    head.push_back({"height", svg_number(height)});
    html svg;
    svg.open("svg", head);
    // The axis and its ticks.
    svg.leaf("line", {{"class", "axis"},
                      {"x1", svg_number(left)},
                      {"x2", svg_number(left + width)},
                      {"y1", svg_number(axis_y)},
                      {"y2", svg_number(axis_y)},
                      {"stroke", "#777"}});
    for (double t : axis.ticks) {
        const std::string at = svg_number(x(t));
        svg.leaf("line", {{"class", "tick"},
                          {"data-value", exact_number(t)},
                          {"x1", at},
                          {"x2", at},
                          {"y1", svg_number(axis_y)},
                          {"y2", svg_number(axis_y + 4.0)},
                          {"stroke", "#777"}})
            .element("text",
                     {{"class", "tick-label"},
                      {"x", at},
                      {"y", svg_number(height - 3.0)},
                      {"font-size", "10"},
                      {"text-anchor", "middle"},
                      {"fill", "#555"}},
                     tick_text(t));
    }
    // The box from the lower to the upper quartile, the median across it.
    if (s.runs > 0) {
        const double a = x(s.lower_quartile), b = x(s.upper_quartile);
        svg.leaf("rect", {{"class", "box"},
                          {"x", svg_number(std::min(a, b))},
                          {"y", svg_number(mark_y - 10.0)},
                          {"width", svg_number(std::max(1.0, std::abs(b - a)))},
                          {"height", "20"},
                          {"fill", "#dde6f2"},
                          {"stroke", "#4a78b0"}})
            .leaf("rect", {{"class", "median"},
                           {"data-value", exact_number(s.median)},
                           {"x", svg_number(x(s.median) - 1.0)},
                           {"y", svg_number(mark_y - 12.0)},
                           {"width", "2"},
                           {"height", "24"},
                           {"fill", "#c0392b"}});
    }
    for (const strip_mark &m : marks) {
        const std::string id = std::to_string(m.run);
        if (!m.outlier) {
            svg.leaf("circle", {{"class", "mark"},
                                {"data-run", id},
                                {"data-value", exact_number(m.value)},
                                {"cx", svg_number(x(m.value))},
                                {"cy", svg_number(mark_y)},
                                {"r", "3"},
                                {"fill", "#1f3f66"},
                                {"fill-opacity", "0.5"}});
            continue;
        }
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
                      {"x", svg_number(x(m.value))},
                      {"y", "9"},
                      {"font-size", "9"},
                      {"text-anchor", "middle"},
                      {"fill", "#c0392b"}},
                     "run " + id);
    }
    return svg.close("svg");
}
