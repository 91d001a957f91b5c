#include <gtest/gtest.h>

#include <string>

#include "results/pages/compare.h"
#include "results/pages/html.h"
#include "results/pages/run.h"

#include "documents.h"

// The pages rendered from views made by hand: no service, no database.
namespace {

result_row made_up_run(std::int64_t id, const char *cpu)
{
    result_row r;
    r.id = id;
    r.state = verify_state::verified;
    r.simd_kernel = "altivec";
    const document_check c = read_submission(made_up_document(cpu), &r.fields);
    EXPECT_EQ(c.status, 0) << c.reason;
    return r;
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(page_writer, escapes_text_and_attributes_and_takes_only_literals_as_markup)
{
    html h;
    h.open("a", {{"href", "/x?a=1&b=\"2\""}, {"title", "it's <b>"}})
        .text("<script>&")
        .close("a")
        .user("\xe2\x80\xae"
              "evil",
              "name")
        .markup("<br>");
    EXPECT_EQ(h.str(), "<a href=\"/x?a=1&amp;b=&quot;2&quot;\" title=\"it&#39;s &lt;b&gt;\">"
                       "&lt;script&gt;&amp;</a><bdi id=\"name\">&#x202E;evil</bdi><br>");
}

TEST(page_views, a_run_page_shows_only_what_is_known_of_the_run)
{
    run_view v{made_up_run(7, "<b>G4</b>"), {}, {}};
    v.run.display_name = "Ada's \"Quicksilver\"";
    std::string page = render_run({"/k"}, v).str();
    // No processor median and no percentile yet: neither is drawn nor invented.
    EXPECT_EQ(count(page, "class=\"median-tick\""), 0u);
    EXPECT_EQ(count(page, "</svg> median "), 0u);
    EXPECT_EQ(count(page, "<td class=\"percentile\">-</td>"), 44u);
    EXPECT_NE(page.find("<bdi id=\"cpu\">&lt;b&gt;G4&lt;/b&gt;</bdi>"), std::string::npos);
    EXPECT_NE(page.find("<bdi id=\"display-name\">Ada&#39;s &quot;Quicksilver&quot;</bdi>"),
              std::string::npos);
    EXPECT_NE(page.find("No other verified run yet."), std::string::npos);
    EXPECT_NE(page.find("ran the altivec kernel"), std::string::npos);

    v.standing.processor_runs = 3;
    v.standing.median[figure_index({test_set::raw, 3, thread_mode::multicore})] = 2.5;
    v.standing.share_beaten[0] = 0.25;
    v.similar.push_back(made_up_run(9, "750GX"));
    page = render_run({"/k"}, v).str();
    EXPECT_EQ(count(page, "</svg> median 2.5"), 1u);
    EXPECT_EQ(count(page, "faster than 25% of runs"), 1u);
    EXPECT_NE(page.find("href=\"/k/compare?ids=7,9\""), std::string::npos);
}

TEST(page_views, a_comparison_divides_each_figure_by_the_first_runs)
{
    compare_view v{{made_up_run(1, "750GX"), made_up_run(2, "7447A")}};
    const int primes = figure_index({test_set::raw, 3, thread_mode::multicore});
    v.runs[0].fields.results[primes].display_metric = 100.0;
    v.runs[1].fields.results[primes].display_metric = 184.0;
    const std::string page = render_compare({""}, v).str();
    EXPECT_NE(page.find("<td class=\"value\">100.0</td><td class=\"value\">184.0</td>"
                        "<td class=\"factor\">\xc3\x97"
                        "1.84</td>"),
              std::string::npos);
    EXPECT_EQ(count(page, "<svg class=\"chart\""), 44u);
    EXPECT_EQ(count(page, "<rect class=\"bar\""), 88u);
}

} // namespace
