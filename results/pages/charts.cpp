#include "results/pages/charts.h"

#include <algorithm>

#include "results/pages/layout.h"

namespace {
const char *const svg_namespace = "http://www.w3.org/2000/svg";
}

html bar_against_median(double value, double median)
{
    constexpr double width = 160.0;
    const double top = std::max(value, median);
    const double scale = top > 0.0 ? width / top : 0.0;
    html svg;
    svg.open("svg", {{"class", "versus-median"},
                     {"width", "164"},
                     {"height", "14"},
                     {"xmlns", svg_namespace}})
        .leaf("rect", {{"class", "run-bar"},
                       {"x", "0"},
                       {"y", "2"},
                       {"height", "10"},
                       {"width", svg_number(value * scale)},
                       {"fill", "#4a78b0"}});
    if (median > 0.0)
        svg.leaf("rect", {{"class", "median-tick"},
                          {"y", "0"},
                          {"width", "2"},
                          {"height", "14"},
                          {"x", svg_number(median * scale)},
                          {"fill", "#c0392b"}});
    return svg.close("svg");
}

html compare_chart(figure_key k, const std::vector<run_value> &bars)
{
    constexpr double label = 70.0, width = 300.0, bar = 14.0;
    double top = 0.0;
    for (const run_value &b : bars)
        top = std::max(top, b.value);
    const double scale = top > 0.0 ? width / top : 0.0;
    const double height = bar * static_cast<double>(bars.size()) + 4.0;
    double y = 2.0;
    html body;
    for (const run_value &b : bars) {
        const std::string id = std::to_string(b.run);
        body.element("text", {{"x", "0"}, {"y", svg_number(y + bar - 4.0)}, {"font-size", "11"}},
                     "Run " + id)
            .leaf("rect", {{"class", "bar"},
                           {"data-run", id},
                           {"data-value", exact_number(b.value)},
                           {"x", svg_number(label)},
                           {"y", svg_number(y)},
                           {"height", svg_number(bar - 3.0)},
                           {"width", svg_number(b.value * scale)},
                           {"fill", "#4a78b0"}})
            .element("text",
                     {{"x", svg_number(label + b.value * scale + 4.0)},
                      {"y", svg_number(y + bar - 4.0)},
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

html strip_chart(figure_key k, const spread &s, const std::vector<run_value> &marks)
{
    constexpr double left = 10.0, width = 400.0, height = 40.0;
    double lo = s.minimum, hi = s.maximum;
    for (const run_value &m : marks) {
        lo = std::min(lo, m.value);
        hi = std::max(hi, m.value);
    }
    auto x = [&](double value) {
        return hi > lo ? left + (value - lo) / (hi - lo) * width : left + width / 2.0;
    };
    std::vector<attr> head = figure_attrs(k, {{"class", "chart"}});
    head.push_back({"data-runs", std::to_string(s.runs)});
    head.push_back({"data-drawn", std::to_string(marks.size())});
    head.push_back({"xmlns", svg_namespace});
    head.push_back({"width", svg_number(2 * left + width)});
    head.push_back({"height", svg_number(height)});
    html svg;
    svg.open("svg", head);
    // The box from the lower to the upper quartile, the median across it.
    svg.leaf("rect",
             {{"class", "box"},
              {"x", svg_number(x(s.lower_quartile))},
              {"y", "6"},
              {"width", svg_number(std::max(1.0, x(s.upper_quartile) - x(s.lower_quartile)))},
              {"height", "28"},
              {"fill", "#dde6f2"},
              {"stroke", "#4a78b0"}})
        .leaf("rect", {{"class", "median"},
                       {"x", svg_number(x(s.median) - 1.0)},
                       {"y", "4"},
                       {"width", "2"},
                       {"height", "32"},
                       {"fill", "#c0392b"}});
    for (const run_value &m : marks)
        svg.leaf("circle", {{"class", "mark"},
                            {"data-run", std::to_string(m.run)},
                            {"data-value", exact_number(m.value)},
                            {"cx", svg_number(x(m.value))},
                            {"cy", "20"},
                            {"r", "3"},
                            {"fill", "#1f3f66"},
                            {"fill-opacity", "0.5"}});
    return svg.close("svg");
}
