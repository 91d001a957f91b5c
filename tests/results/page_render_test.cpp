/*
 * Checks the HTML and JSON of the result pages by filling view structures in memory, rendering
 * them and looking for fragments or counting them. Runs come from made_up_run, which sends a
 * made-up document through the real read_submission, so they all start with the same figures and a
 * test overwrites only the values it judges. The group means are stored beside the figures, so a
 * test that changes figures and then looks at headlines must compute them again. Many counts come
 * from 44 figures: 2 suites × 11 tests × 2 thread modes.
 */
#include <gtest/gtest.h>

#include "results/view/means.h"

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "results/pages/charts.h"
#include "results/pages/claim.h"
#include "results/pages/compare.h"
#include "results/pages/home.h"
#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/pages/model.h"
#include "results/pages/processor.h"
#include "results/pages/run.h"
#include "results/view/standing.h"

#include "documents.h"

// The pages rendered from views made by hand: no service, no database.
namespace {

using json = nlohmann::json;

// Both rows are in the RAW suite on all threads. One index serves a run's results and the
// standing's median and share_beaten alike. The two are used as a pair because Primes is a rate,
// where more is better, and Memory Latency a time, where less is better.
const int primes = figure_index({test_set::raw, 3, thread_mode::multicore});
const int latency = figure_index({test_set::raw, 9, thread_mode::multicore});

result_row made_up_run(std::int64_t id, const char *cpu,
                       const system_environment &environment = environment_not_measured)
{
    // The verified state is simply assigned: the checksums are made up and no work was recomputed.
    // Headline figures need it, since a run in another state gets 0.
    result_row r;
    r.id = id;
    r.state = verify_state::verified;
    r.simd_kernel = "altivec";
    r.received_ms = 1767225600000; // 2026-01-01
    const document_check c = read_submission(made_up_document(cpu, 80000, environment), &r.fields);
    // EXPECT, not ASSERT: an ASSERT returns without a value, which a function that returns a run
    // can't do.
    EXPECT_EQ(c.status, 0) << c.reason;
    r.means = means_of(r.fields); // as the service keeps them for a verified run
    return r;
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping finds count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(page_writer, escapes_text_and_attributes_and_takes_only_literals_as_markup)
{
    html h;
    // The last text begins with U+202E, the right-to-left override, which could turn the reading
    // order of what follows. The literal is split after it because a hex escape takes in every hex
    // digit that comes next, and the "e" of "evil" is one.
    h.open("a", {{"href", "/x?a=1&b=\"2\""}, {"title", "it's <b>"}})
        .text("<script>&")
        .close("a")
        .user("\xe2\x80\xae"
              "evil",
              "name")
        .markup("<br>");
    // Text and attributes get the same escapes, both kinds of quote included. The override is
    // written as a character reference, and the bdi element keeps its effect on direction away
    // from the rest of the page. Only what goes through markup() arrives unchanged.
    EXPECT_EQ(h.str(), "<a href=\"/x?a=1&amp;b=&quot;2&quot;\" title=\"it&#39;s &lt;b&gt;\">"
                       "&lt;script&gt;&amp;</a><bdi id=\"name\">&#x202E;evil</bdi><br>");
}

TEST(page_words, factors_read_in_three_significant_digits_and_say_faster_or_slower)
{
    struct factor {
        double ratio;
        const char *text;
    };
    // The expected texts begin with the multiplication sign and are split after it, since a digit
    // would otherwise join the hex escape. 0.5 / 173.8 is 0.002877 and reads 0.00288. 9.996 rounds
    // to 10 first and then needs no decimals. The scale ends at 0.0001 and 10000: a factor beyond
    // either end gets a "<" or ">" with the limit, while 0.0001 itself is shown plainly. Zero and
    // NaN mean that there is no factor and give a dash.
    for (const factor &f : {factor{0.5 / 173.8, "\xc3\x97"
                                                "0.00288"},
                            {0.0029, "\xc3\x97"
                                     "0.0029"},
                            {1.84, "\xc3\x97"
                                   "1.84"},
                            {173.4, "\xc3\x97"
                                    "173"},
                            {173.8, "\xc3\x97"
                                    "174"},
                            {0.5, "\xc3\x97"
                                  "0.5"},
                            {1.0, "\xc3\x97"
                                  "1"},
                            {9.996, "\xc3\x97"
                                    "10"}, // rounded before the decimals are chosen
                            {0.0001, "\xc3\x97"
                                     "0.0001"},
                            {0.00012345, "\xc3\x97"
                                         "0.000123"},
                            {9999.0, "\xc3\x97"
                                     "10000"},
                            {0.00009, "<\xc3\x97"
                                      "0.0001"},
                            {12345.0, ">\xc3\x97"
                                      "10000"},
                            {0.0, "-"},
                            {NAN, "-"}})
        EXPECT_EQ(factor_text(f.ratio), f.text) << f.ratio;

    struct phrase {
        double ratio;
        const char *text;
        const char *tone;
    };
    // A ratio below one is turned over before it is written, so the number shown is never below
    // one: 0.5 reads as 2 slower. 1.004 is 1.00 in three digits and so counts as the same, not as
    // faster. A ratio of 0 stands for a missing figure and gets a tone of its own.
    for (const phrase &p : {phrase{1.84,
                                   "\xc3\x97"
                                   "1.84 faster",
                                   "better"},
                            {0.5,
                             "\xc3\x97"
                             "2 slower",
                             "worse"},
                            {1 / 4.26,
                             "\xc3\x97"
                             "4.26 slower",
                             "worse"},
                            {1.004, "the same", "same"},
                            {0.0, "-", "none"}}) {
        EXPECT_EQ(phrase_speed(p.ratio).text, p.text) << p.ratio;
        // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(phrase_speed(p.ratio).tone, p.tone) << p.ratio;
    }
    // A time four times as long is four times slower; a larger rate faster.
    EXPECT_EQ(phrase_speed(speed_of(9, 4.26) / speed_of(9, 1.0)).text, "\xc3\x97"
                                                                       "4.26 slower");
    // A rate is compared as it stands, 184 / 100 = 1.84, while row 9 above is a time and has to be
    // inverted first.
    EXPECT_EQ(phrase_speed(speed_of(3, 184.0) / speed_of(3, 100.0)).text, "\xc3\x97"
                                                                          "1.84 faster");
}

TEST(page_words, the_headline_is_the_geometric_mean_of_the_figures_over_the_references)
{
    // Both runs begin with identical figures, so every ratio is 1 until the three changes below.
    result_row reference = made_up_run(1, "7447A"), run = made_up_run(2, "7447A");
    // Four times the reference on Native Integer Math, a quarter on Primes, half the time on
    // Memory Latency and the same on the other eight: (4 × 1/4 × 2)^(1/11).
    auto figure = [](result_row &r, int row) -> double & {
        // Returns a reference, so one helper both reads the reference's figure and sets the run's.
        return r.fields.results[figure_index({test_set::raw, row, thread_mode::multicore})]
            .display_metric;
    };
    figure(run, 0) = 4.0 * figure(reference, 0);
    figure(run, 3) = figure(reference, 3) / 4.0;
    figure(run, 9) = figure(reference, 9) / 2.0;
    // The means still describe the figures from before the three changes; without this line the
    // headline would remain 1.
    run.means = means_of(run.fields);
    // The product of the eleven ratios is 2, so this is about 1.065: the page below carries it in
    // data-index and shows it as 1.07.
    const double by_hand = std::exp(std::log(2.0) / 11.0);
    EXPECT_NEAR(headline_index(run, reference, test_set::raw, thread_mode::multicore), by_hand,
                1e-12);
    // The other suites and modes are the same as the reference's.
    EXPECT_NEAR(headline_index(run, reference, test_set::real, thread_mode::singlecore), 1.0,
                1e-12);
    // Exchanging the two runs turns every ratio over, and a geometric mean then becomes its own
    // reciprocal, about 0.939. An arithmetic mean would fail here.
    EXPECT_NEAR(headline_index(reference, run, test_set::raw, thread_mode::multicore),
                1.0 / by_hand, 1e-12);

    // Nothing against a run that is not verified, or of another workload suite.
    result_row pending = run;
    // The figures are still those of the run above; only the state differs. The result is 0, which
    // the pages write as a dash, and not 1, which would claim equal speed.
    pending.state = verify_state::pending;
    EXPECT_EQ(headline_index(pending, reference, test_set::raw, thread_mode::multicore), 0.0);
    result_row other = run;
    other.fields.workload_suite = "another-suite";
    EXPECT_EQ(headline_index(other, reference, test_set::raw, thread_mode::multicore), 0.0);

    // The run page shows the four headline figures against the reference it names.
    run_view v{run, {}, {}};
    // The standing is filled by hand, since the page only shows what it is given. headline[0][0]
    // is the RAW suite on all threads, as the attributes checked below show.
    v.standing.reference_run = 1;
    v.standing.headline[0][0] =
        headline_index(run, reference, test_set::raw, thread_mode::multicore);
    v.standing.headline[1][1] = 1.0;
    // The first argument holds the path put in front of links: empty it gives /r/1 as here, and
    // with "/k" the other tests expect links such as /k/r/12.
    const std::string page = render_run({""}, v).str();
    EXPECT_TRUE(has(page, "data-suite=\"raw\" data-threads=\"all\" data-index=\"1.065"));
    EXPECT_TRUE(has(page, ">\xc3\x97"
                          "1.07</td>"));
    EXPECT_TRUE(has(page, "reference run, <a href=\"/r/1\">run 1</a>"));
}

TEST(page_views, a_run_page_says_what_the_run_did_not_measure)
{
    // Without the background check, with caches and memory that the system did not state.
    run_view v{made_up_run(7, "<b>G4</b>"), {}, {}};
    // A reference into the view, so the changes below reach the page without copying the run back.
    submission &f = v.run.fields;
    // The program sends 1 for a size it could not find out. The page has to turn that into words,
    // which is why "1 KB" and "1 MB" are among the texts that must not appear.
    f.l1_cache_kb = f.l2_cache_kb = f.l3_cache_kb = 1;
    f.memory_mb = 1;
    f.kernel = f.operating_system; // what the program sends when uname fails
    v.run.display_name = "Ada's \"Quicksilver\"";
    // One run means this run alone, so there is nothing to rank it against.
    v.standing.processor_runs = 1;
    std::string page = render_run({"/k"}, v).str();
    EXPECT_TRUE(has(page, "<th>Checked</th><td>not checked</td>"));
    // Each of these would be a placeholder shown as if it had been measured.
    for (const char *number : {"-1", "Sampled for", " 0 s", "0.0%", "1 KB", "1 MB"})
        EXPECT_FALSE(has(page, number)) << number;
    EXPECT_TRUE(has(page, "<td>L1 not reported, L2 not reported, L3 not reported</td>"));
    EXPECT_TRUE(has(page, "<th>Memory</th><td>not reported</td>"));
    EXPECT_TRUE(has(page, "<th>Linux kernel</th><td>not reported</td>"));
    // A lone run: no median, no bar, no percentile, and the reason once.
    EXPECT_EQ(count(page, "Only run of this processor so far"), 1u);
    EXPECT_FALSE(has(page, "<svg"));
    EXPECT_FALSE(has(page, "faster than"));
    EXPECT_FALSE(has(page, "Percentile"));
    // The processor name arrives with markup in it and must come out as text.
    EXPECT_TRUE(has(page, "<bdi id=\"cpu\">&lt;b&gt;G4&lt;/b&gt;</bdi>"));
    EXPECT_TRUE(has(page, "<bdi id=\"display-name\">Ada&#39;s &quot;Quicksilver&quot;</bdi>"));
    EXPECT_TRUE(has(page, "No other verified run yet."));
    EXPECT_TRUE(has(page, "The RAW suite ran the AltiVec Extended Instructions kernel."));
    EXPECT_TRUE(has(page, "Verified: the work of every row was recomputed and matches; speed and "
                          "machine description are as the machine reported them."));
    EXPECT_FALSE(has(page, "every run verified"));

    // Measured values are shown as measured; a level the system left out is not.
    f.l1_cache_kb = 64, f.l2_cache_kb = 512, f.l3_cache_kb = 512;
    // Three runs are still too few: medians and bars are expected from five on, in the next test.
    // The reason now gives the number of runs and again appears once, not beside every figure.
    v.standing.processor_runs = 3;
    page = render_run({"/k"}, v).str();
    // L3 repeats L2's 512 KB, which the page takes as a level that was not reported.
    EXPECT_TRUE(has(page, "<td>L1 64 KB, L2 512 KB, L3 not reported</td>"));
    EXPECT_EQ(count(page, "Only 3 runs of this processor so far"), 1u);

    // Checked, on a busy machine, with available memory not found.
    v.run = made_up_run(7, "7447A", {12.5, 40.0, -1, 93, 10});
    // Of the five background values, 12.5 is the percentage other processes took, 93 the number of
    // processes and 10 the seconds sampled. The -1 for available memory means not found and must
    // be put into words.
    page = render_run({"/k"}, v).str();
    EXPECT_TRUE(has(page, "<th>Sampled for</th><td>10 s</td>"));
    EXPECT_TRUE(has(page, "<th>Available memory</th><td>not reported</td>"));
    EXPECT_TRUE(has(page, "<th>Processes</th><td>93</td>"));
    EXPECT_TRUE(has(page, "id=\"busy\" class=\"warning\">Busy machine: other processes took "
                          "12.5%"));
    // 9.99% brings no warning while 12.5% above does, so the limit lies between the two.
    v.run = made_up_run(7, "7447A", {9.99, 40.0, 500, 93, 10});
    EXPECT_FALSE(has(render_run({"/k"}, v).str(), "Busy machine"));
}

TEST(page_views, a_run_stands_against_its_processor_from_five_runs)
{
    run_view v{made_up_run(7, "7447A, altivec supported"), {}, {}};
    // Chosen with the medians below so that both rows come out twice as fast: 5.0 / 2.5 for the
    // rate, and 200 / 100 for the time, where the median is divided by the run.
    v.run.fields.results[primes].display_metric = 5.0;
    v.run.fields.results[latency].display_metric = 100.0;
    v.standing.processor_runs = 5;
    for (int i = 0; i < figure_count; ++i)
        v.standing.median[i] = v.run.fields.results[i].display_metric;
    v.standing.median[primes] = 2.5;
    v.standing.median[latency] = 200.0;
    // The only share filled in, so one figure reads "faster than 25% of runs" and the other 43 are
    // not yet ranked.
    v.standing.share_beaten[primes] = 0.25;
    // Another run to compare with. Its model is replaced because the suggestion starts with the
    // machine's name, which is looked up from the identifier.
    v.similar.push_back(made_up_run(9, "750GX"));
    v.similar.back().fields.model = "PowerMac1,1 MacRISC Power Macintosh";
    const std::string page = render_run({"/k"}, v).str();
    EXPECT_EQ(count(page, "</svg> median 2.5<"), 1u);
    EXPECT_EQ(count(page, "faster than 25% of runs"), 1u);
    EXPECT_EQ(count(page, "not yet ranked"), 43u);
    // Twice the median's speed fills the bar, on the latency row by half the time.
    EXPECT_EQ(count(page, "class=\"run-bar\" data-ratio=\"2\""), 2u);
    // The remaining 42 figures equal their medians. Together with the two above this makes 44, so
    // no figure lacks a bar.
    EXPECT_EQ(count(page, "class=\"run-bar\" data-ratio=\"1\""), 42u);
    // The run being viewed comes first, because a comparison measures the others against its first
    // run.
    EXPECT_TRUE(has(page, "href=\"/k/compare?ids=7,9\""));
    // The runs to compare with, by machine, processor, Extended Instructions kernel and date.
    EXPECT_TRUE(has(page, "Run 9: <bdi>Power Macintosh G3 (Blue and White)</bdi></a> \xe2\x80\x94 "
                          "<bdi>G3 750GX</bdi>, AltiVec Extended Instructions kernel, 2026-01-01"));
    // The processor name is part of the path, so its commas and spaces are percent-encoded.
    EXPECT_TRUE(has(page, "href=\"/k/cpu/7447A%2C%20altivec%20supported\""));

    // A rejected run shows why and no bars, and no link to a processor page it is not on.
    v.run.state = verify_state::rejected;
    v.run.verdict_row = "raw.primes.all";
    v.run.verdict_reason = "the checksum is 5, the work gives 7";
    // Set by hand: a rejected run isn't counted among its processor's runs, and with 0 the link to
    // that page has to go.
    v.standing.processor_runs = 0;
    const std::string rejected = render_run({"/k"}, v).str();
    EXPECT_TRUE(has(rejected, "Rejected: raw.primes.all: the checksum is 5, the work gives 7"));
    EXPECT_FALSE(has(rejected, "class=\"run-bar\""));
    EXPECT_FALSE(has(rejected, "Every run of this processor"));

    // An outlier says so, with its factor.
    v.run.state = verify_state::verified;
    // Below one means slower: the page turns 0.25 over and writes 4 slower.
    v.run.outlier_factor = 0.25;
    EXPECT_TRUE(has(render_run({"/k"}, v).str(),
                    "Outlier: \xc3\x97"
                    "4 slower than the median of its family&#39;s runs."));
}

TEST(page_views, a_comparison_says_how_much_faster_each_run_is_than_the_first)
{
    // The first run is the one the second is measured against. Their figures are equal apart from
    // the two rows set below, one where the second run wins and one where it loses.
    compare_view v{{made_up_run(1, "750GX"), made_up_run(2, "7447A, altivec supported")}};
    v.runs[1].fields.model = "PowerBook5,8 MacRISC3 Power Macintosh";
    v.runs[1].simd_kernel = "scalar";
    v.runs[0].fields.results[primes].display_metric = 100.0;
    v.runs[1].fields.results[primes].display_metric = 184.0;
    v.runs[0].fields.results[latency].display_metric = 1.0;
    v.runs[1].fields.results[latency].display_metric = 4.26;
    // The means were stored before the figures changed, and the four group rows are computed from
    // them.
    for (result_row &r : v.runs)
        r.means = means_of(r.fields);
    const std::string page = render_compare({""}, v).str();
    EXPECT_TRUE(has(page, "<td class=\"run-figure\"><span class=\"value\">100.0</span></td>"
                          "<td class=\"run-figure\"><span class=\"value\">184.0</span><br>"
                          "<span class=\"factor better\" data-speed=\"1.84\">\xc3\x97"
                          "1.84 faster</span></td>"));
    // The time is shown with one decimal, 4.3, but the factor comes from the full value: 1 / 4.26
    // = 0.23474. The attribute's closing quote is left out of the search so that further digits
    // may follow.
    EXPECT_TRUE(has(page, "<span class=\"value\">1.0</span></td><td class=\"run-figure\">"
                          "<span class=\"value\">4.3</span><br><span class=\"factor worse\" "
                          "data-speed=\"0.2347"));
    EXPECT_TRUE(has(page, "\xc3\x97"
                          "4.26 slower</span>"));
    // The other 42 figures, and the three other groups over their 11 tests.
    EXPECT_EQ(count(page, ">the same</span>"), 42u);
    // The group means end in a table cell and the single figures in a span, so the two counts
    // can't mix. Of the four groups only RAW on all threads contains changed figures.
    EXPECT_EQ(count(page, ">the same</td>"), 3u);
    // Over the 11 tests of RAW, all threads: (1.84 / 4.26)^(1/11) = 0.9265, 1/1.079 as fast.
    EXPECT_TRUE(has(page, "</th><td class=\"factor worse\" data-speed=\"0.9265"));
    EXPECT_TRUE(has(page, "\xc3\x97"
                          "1.08 slower</td>"));
    // One cell for each of the four groups: the first run gets these words in place of a factor of
    // 1 against itself.
    EXPECT_EQ(count(page, "<td class=\"first\">the first run</td>"), 4u);
    // Each figure's row names its unit; the table of runs says where each run comes from.
    EXPECT_TRUE(has(page, "Memory Latency (lower is better)<br><span class=\"unit\">ns/access"));
    EXPECT_TRUE(has(page, "<b><bdi>PowerBook G4 (15-inch Double-Layer SD)</bdi></b> \xe2\x80\x94 "
                          "<bdi>G4 7447A</bdi></span><br><span class=\"detail\"><a href=\"/r/2\">"
                          "Run 2</a>, scalar Extended Instructions kernel, <span class=\"date\">2026-01-01</span>"));
    EXPECT_EQ(count(page, "<svg class=\"chart\""), 44u);
    // Two runs in each of 44 charts. The next line counts the second run's colour: once a chart,
    // and three times elsewhere on the page.
    EXPECT_EQ(count(page, "<rect class=\"bar\""), 88u);
    EXPECT_EQ(count(page, "fill=\"" + std::string(run_colour(1)) + "\""), 44u + 3u);
    EXPECT_TRUE(has(page, "<ul id=\"legend\">"));
    // A longer bar is faster: the latency's bars go by the inverse of the time.
    EXPECT_TRUE(has(page, "data-value=\"4.26\" data-speed=\"0.2347"));
}

// The texts of the bars' labels in a page's charts, each label's lines put together.
std::vector<std::string> bar_labels(const std::string &page)
{
    std::vector<std::string> out;
    // The match is non-greedy so that it stops at the first closing tag; a greedy one could
    // swallow several labels. The second pattern removes the tags inside a label, which joins its
    // lines again.
    const std::regex label("<text class=\"label\"[^>]*>(.*?)</text>"), tag("<[^>]*>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), label);
         it != std::sregex_iterator(); ++it)
        out.push_back(std::regex_replace((*it)[1].str(), tag, ""));
    return out;
}

TEST(page_views, every_run_of_a_comparison_is_told_apart_by_its_whole_label)
{
    // Names that differ only after 20 characters, a model known by name, a processor alone, two
    // runs that would read the same, and a claimed name too long for a line without a space.
    struct run_case {
        const char *cpu;
        const char *model;
        const char *claimed;
        int clock_mhz;
        const char *label; // as the page writes it
    };
    // A label starts with the claimed name, else with the machine's known name, else it is the
    // processor alone. The clock reads in GHz with two decimals from 1000 MHz on, so 1500 gives
    // 1.50 GHz and 900 stays in MHz; 0 means not stated and is left out. Only labels that would be
    // identical get a run number: the two at 1670 MHz do, the same machine at 1500 MHz does not.
    const std::vector<run_case> cases = {
        {"7447A, altivec supported", "PowerMac10,2",
         "Quicksilver workbench in the basement, shelf 1", 1250,
         "Quicksilver workbench in the basement, shelf 1 \xe2\x80\x94 G4 7447A, 1.25 GHz"},
        {"7447A, altivec supported", "PowerMac10,2",
         "Quicksilver workbench in the basement, shelf 2", 1250,
         "Quicksilver workbench in the basement, shelf 2 \xe2\x80\x94 G4 7447A, 1.25 GHz"},
        {"7447A, altivec supported", "PowerBook5,8 MacRISC3 Power Macintosh", "", 1670,
         "PowerBook G4 (15-inch Double-Layer SD) \xe2\x80\x94 G4 7447A, 1.67 GHz (run 12)"},
        {"7447A, altivec supported", "PowerBook5,8 MacRISC3 Power Macintosh", "", 1670,
         "PowerBook G4 (15-inch Double-Layer SD) \xe2\x80\x94 G4 7447A, 1.67 GHz (run 13)"},
        {"7447A, altivec supported", "PowerBook5,8 MacRISC3 Power Macintosh", "", 1500,
         "PowerBook G4 (15-inch Double-Layer SD) \xe2\x80\x94 G4 7447A, 1.50 GHz"},
        {"AMD Ryzen 7 5800X 8-Core Processor", "unknown", "", 0,
         "AMD Ryzen 7 5800X 8-Core Processor"},
        {"750GX", "unknown", "QuicksilverWorkbenchInTheBasementOnTheSecondShelfFromTheTop", 900,
         "QuicksilverWorkbenchInTheBasementOnTheSecondShelfFromTheTop \xe2\x80\x94 G3 750GX, 900 "
         "MHz"},
        {"750GX", "unknown", "\xe6\x9c\xba\xe5\x99\xa8 \xc3\xa9t\xc3\xa9", 900,
         "\xe6\x9c\xba\xe5\x99\xa8 \xc3\xa9t\xc3\xa9 \xe2\x80\x94 G3 750GX, 900 MHz"},
    };
    compare_view v;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Ids count up from 10, so the third and fourth cases are the runs 12 and 13 that their
        // labels name.
        v.runs.push_back(made_up_run(10 + static_cast<std::int64_t>(i), cases[i].cpu));
        v.runs.back().fields.model = cases[i].model;
        v.runs.back().display_name = cases[i].claimed;
        v.runs.back().clock_mhz = cases[i].clock_mhz;
    }
    const std::vector<run_label> labels = run_labels(v.runs);
    const std::string page = render_compare({""}, v).str();
    const std::vector<std::string> bars = bar_labels(page);
    // 44 charts of 8 bars make 352 labels. They follow chart by chart, so case i of a chart is at
    // chart × 8 + i. An ASSERT, since the loop below would read past the end of a shorter list.
    ASSERT_EQ(bars.size(), 44u * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Adds the expected label to a failure inside the loop, which otherwise would not tell the
        // case.
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(labels[i].text(), cases[i].label);
        // Whole in every chart, however its lines were broken.
        for (std::size_t chart = 0; chart < 44; ++chart)
            EXPECT_EQ(bars[chart * cases.size() + i], html().text(cases[i].label).str());
    }
    // The bytes are an ellipsis: no label may be shortened anywhere on the page, not even the
    // longest.
    EXPECT_FALSE(has(page, "\xe2\x80\xa6"));
    // In the table of runs, the figures' column heads and the legend, in bold where named.
    EXPECT_EQ(count(page, "<b><bdi>Quicksilver workbench in the basement, shelf 2</bdi></b> "
                          "\xe2\x80\x94 <bdi>G4 7447A, 1.25 GHz</bdi>"),
              3u);
    EXPECT_EQ(count(page, "<bdi>G4 7447A, 1.67 GHz</bdi> (run 13)"), 3u);
    // Lines are broken at spaces: only a word wider than a whole line is broken inside.
    const std::regex label("<text class=\"label\"[^>]*>(.*?)</text>");
    const std::regex line("<tspan[^>]*>([^<]*)</tspan>");
    std::size_t broken = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), label);
         it != std::sregex_iterator(); ++it) {
        // Kept in a variable because the iterators below point into the string; a temporary would
        // be gone before they are used.
        const std::string text = (*it)[1].str();
        std::vector<std::string> lines;
        for (auto l = std::sregex_iterator(text.begin(), text.end(), line);
             l != std::sregex_iterator(); ++l)
            lines.push_back((*l)[1].str());
        // The last line of a label ends the text, not a break, so it isn't checked. Writing k + 1
        // on the left avoids size() - 1, which would wrap around for a label without lines.
        for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
            // A line that doesn't end in a space was broken inside a word, which is allowed only
            // when the line holds no space at all.
            EXPECT_TRUE(lines[k].back() == ' ' || lines[k].find(' ') == std::string::npos)
                << lines[k];
            broken += lines[k].back() != ' ';
        }
    }
    // Proves that the exception does occur, and only there: one break inside a word in each of the
    // 44 charts.
    EXPECT_EQ(broken, 44u); // the claimed name without a space, once a chart
}

TEST(page_views, a_processor_page_puts_every_run_and_outlier_on_one_labelled_axis)
{
    processor_view v;
    v.workload_suite = "kestrun-cpu-v2";
    v.summary.cpu = "7447A, altivec supported";
    v.summary.family = "G4";
    spread_group all;
    all.runs = 5;
    // Count, smallest, lower quartile, median, upper quartile and largest. They fit the five runs
    // added below, whose figures are 10, 11, 12, 13 and 14.
    for (spread &s : all.figures)
        s = {5, 10.0, 11.0, 12.0, 13.0, 14.0};
    // The first group covers all the runs, whatever their clock; this copy is the same five runs
    // seen as the 1250 MHz group.
    spread_group clock = all;
    clock.clock_mhz = 1250;
    v.summary.groups = {all, clock};
    for (int k = 0; k < 5; ++k) {
        v.runs.push_back(made_up_run(10 + k, "7447A, altivec supported"));
        for (measurement &m : v.runs.back().fields.results)
            m.display_metric = 10.0 + k;
    }
    // An outlier ten times faster than the rest: the axis turns logarithmic to take it in.
    v.runs.push_back(made_up_run(20, "7447A, altivec supported"));
    for (measurement &m : v.runs.back().fields.results)
        m.display_metric = 140.0;
    // Set by hand, since the page prints the factor it is given; 140 against this page's median of
    // 12 would be about 11.7.
    v.runs.back().outlier_factor = 11.2;
    const std::string page = render_processor({""}, v).str();
    // The outlier is counted apart from the five runs, yet it still stretches the axis: 10 to 140
    // is more than tenfold.
    EXPECT_EQ(count(page, "data-runs=\"5\" data-drawn=\"5\" data-outliers=\"1\" "
                          "data-scale=\"log\""),
              44u);
    EXPECT_EQ(count(page, "<circle class=\"outlier\" data-run=\"20\""), 44u);
    EXPECT_EQ(count(page, ">run 20</text>"), 44u);
    EXPECT_TRUE(has(page, "<li data-run=\"20\"><a href=\"/r/20\">Run 20</a>"));
    EXPECT_TRUE(has(page, "\xc3\x97"
                          "11.2 faster than the median of its family&#39;s runs"));
    // Ticks labelled in the figure's unit; latency reversed so that faster is to the right.
    EXPECT_EQ(count(page, "<line class=\"tick\" data-value=\"100\""), 44u);
    // Memory Latency in both suites and both thread modes, 2 × 2 charts.
    EXPECT_EQ(count(page, "data-reversed=\"1\""), 4u);
    // The label of the tick at either end ("1000": the right on most charts, the left on the
    // latency's) is drawn inside the chart, 298 pixels wide, not centred across its edge.
    const std::regex end_label("<text class=\"tick-label\" x=\"([0-9.]+)\"[^>]*>1000</text>");
    // The logarithmic axis covers whole decades, so values from 10 to 140 need one from 10 to
    // 1000. The count makes sure that the loop found a label in every chart: without it, a pattern
    // that matched nothing would pass.
    std::size_t ends = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), end_label);
         it != std::sregex_iterator(); ++it, ++ends) {
        const double x = std::stod((*it)[1].str());
        // The bounds are 12.8 and 285.2, which leaves room on either side for half of the centred
        // label.
        EXPECT_TRUE(x >= 2.0 * 6.4 && x <= 298.0 - 2.0 * 6.4) << x;
    }
    EXPECT_EQ(ends, 44u);
    // The five runs as five strokes of one path a chart (a rug under the box), the outlier apart.
    const std::regex marks("<path class=\"marks\" d=\"((M\\d+\\.5 35v6)+)\"");
    // Counts the charts whose path of strokes was found, for the same reason as above. Each stroke
    // contains "v6" once, so five of them stand for the five runs, and the outlier must not be a
    // sixth.
    std::size_t paths = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), marks);
         it != std::sregex_iterator(); ++it, ++paths)
        EXPECT_EQ(count((*it)[1].str(), "v6"), 5u);
    EXPECT_EQ(paths, 44u);
    // The clocks' medians in both thread modes with units, a table per suite and clock.
    EXPECT_EQ(count(page, "<table class=\"clocks\""), 2u);
    EXPECT_TRUE(has(page, "<caption>RAW suite, 1.25 GHz, 5 runs</caption>"));
    // The one-thread column of both tables: 2 suites × 11 tests, each with the median 12.0. Only
    // the group that states a clock gets a table.
    EXPECT_EQ(count(page, "<td class=\"value\" data-threads=\"one\">12.0</td>"), 22u);
    EXPECT_EQ(count(page, "<td class=\"unit\">ns/access</td>"), 2u);
    EXPECT_TRUE(has(page, "<h1>G4 7447A <span class=\"raw\">(<bdi id=\"cpu\">"));
}

TEST(page_views, an_axis_starts_at_zero_unless_the_runs_spread_tenfold)
{
    // 14.3 is only 1.3 times 11.0, so the axis is linear and starts at 0. It ends at the first
    // step of 5 that covers the largest value, 15, which puts 7.5 in the middle.
    const figure_axis linear = axis_for(3, 11.0, 14.3);
    EXPECT_FALSE(linear.log);
    EXPECT_EQ(linear.ticks, (std::vector<double>{0, 5, 10, 15}));
    EXPECT_DOUBLE_EQ(axis_fraction(linear, 7.5), 0.5);
    // 40 / 3 is more than 13, so the axis is logarithmic and widens to the full decades 1 to 100,
    // with ticks at 1, 2 and 5 in each. 10 is one decade of two, hence 0.5.
    const figure_axis log = axis_for(3, 3.0, 40.0);
    EXPECT_TRUE(log.log);
    EXPECT_EQ(log.ticks, (std::vector<double>{1, 2, 5, 10, 20, 50, 100}));
    EXPECT_DOUBLE_EQ(axis_fraction(log, 10.0), 0.5);
    // Memory Latency: a shorter time lies further right.
    const figure_axis times = axis_for(9, 80.0, 120.0);
    // The spread is only 1.5, so this axis is linear and starts at zero too; reversed, it has zero
    // at the right end, at fraction 1.0.
    EXPECT_TRUE(times.reversed);
    EXPECT_GT(axis_fraction(times, 80.0), axis_fraction(times, 120.0));
    EXPECT_DOUBLE_EQ(axis_fraction(times, 0.0), 1.0);
}

TEST(page_views, the_front_page_ranks_by_the_headline_and_answers_an_empty_filter_once)
{
    home_view v;
    v.ranking.workload_suite = "kestrun-cpu-v2";
    v.sort = "best";
    v.reference = made_up_run(1, "7447A, altivec supported");
    // The ranking below is built from multiples of the reference's own mean, so the expected
    // headlines are exactly 2 and 0.5 whatever the made-up figures are.
    const double mean = v.reference->figure_mean(test_set::raw, thread_mode::multicore);
    v.by_mean = {{"7448, altivec supported @ 1700 MHz", "G4", 6, 2.0 * mean},
                 {"750GX", "G3", 5, 0.5 * mean}};
    // This run has the reference's figures, so its headline is 1. Its machine name comes from
    // PowerMac10,2, the model in the made-up document. The EPYC run belongs to no PowerPC family
    // and goes into the table of other processors.
    v.recent = {made_up_run(3, "7447A, altivec supported")};
    v.recent_other = {made_up_run(4, "AMD EPYC 7B13")};
    std::string page = render_home({""}, v).str();
    EXPECT_EQ(count(page, "<table class=\"ranking\" data-test=\"headline\">"), 1u);
    EXPECT_TRUE(has(page, ">G4 7448, 1.70 GHz</a> <span class=\"raw\"><bdi>7448, altivec "
                          "supported @ 1700 MHz</bdi></span>"));
    EXPECT_TRUE(has(page, "<td class=\"median\">\xc3\x97"
                          "2</td><td class=\"first\">"));
    // Two different comparisons side by side: 0.5 is measured against the reference, while 4
    // slower is measured against the top row, 0.5 / 2 = 0.25.
    EXPECT_TRUE(has(page, "<td class=\"median\">\xc3\x97"
                          "0.5</td><td class=\"factor worse\" "
                          "data-speed=\"0.25\">\xc3\x97"
                          "4 slower</td>"));
    // Each recent run with its machine, processor and clock, kernel, headline and date.
    EXPECT_TRUE(has(page, "<td><bdi>Mac mini G4 (Late 2005)</bdi></td><td><a "
                          "href=\"/cpu/7447A%2C%20altivec%20supported\"><bdi>G4 7447A</bdi></a>"
                          "</td><td>AltiVec</td><td class=\"index\">\xc3\x97"
                          "1</td>"
                          "<td class=\"date\">2026-01-01</td>"));
    EXPECT_TRUE(has(page, "<h3>Other processors</h3><table id=\"recent-other\""));

    // Without a reference: one test, chosen; nothing matching: said once.
    v.reference.reset();
    // by_mean is still filled, but without a reference there is nothing to divide it by. The page
    // has to rank one test instead, and row 3 is Primes.
    v.row = 3;
    v.ranked[3] = {{"750GX", "G3", 5, 4.0}};
    page = render_home({""}, v).str();
    EXPECT_EQ(count(page, "<table class=\"ranking\""), 1u);
    EXPECT_TRUE(has(page, "<table class=\"ranking\" data-test=\"primes\">"));
    EXPECT_FALSE(has(page, "headline"));
    v.recent.clear();
    v.recent_other.clear();
    v.ranked[3].clear();
    page = render_home({""}, v).str();
    // The ranking and both lists of recent runs are empty now, and one sentence has to do for all
    // of them, with no empty table left behind.
    EXPECT_EQ(count(page, "No verified run matches"), 1u);
    EXPECT_FALSE(has(page, "<table"));
}

TEST(page_views, a_model_page_names_the_machine_and_ranks_its_runs_apart_from_its_outliers)
{
    model_view v;
    v.identifier = "PowerMac3,6";
    v.name = "Power Mac G4 (Mirrored Drive Doors)";
    v.workload_suite = "kestrun-cpu-v2";
    v.runs = 5;
    // Name, clock and number of runs. The second entry has no clock, and a name that would break
    // the page if it were not escaped. Two are listed while processors_seen says 3, which gives
    // the line about 1 more.
    v.processors = {{"7455, altivec supported", 1000, 2}, {"<b>mystery</b>", 0, 1}};
    v.processors_seen = 3;
    // Two copies of one run, told apart by the id, the name and the halved means below.
    result_row fast = made_up_run(8, "7455, altivec supported"), slow = fast;
    slow.id = 9;
    slow.display_name = "Ada's <G4>";
    // Only the means for RAW on all threads are halved, not the figures: the ranking reads the
    // stored means. With every term halved the geometric mean is halved too, so this run is at 0.5
    // of the fast one.
    for (double &m : slow.means.of[0])
        m /= 2.0;
    result_row outlier = made_up_run(12, "7455, altivec supported");
    outlier.outlier_factor = 2.7;
    v.ranked = {fast, slow};
    // More than the two rows in ranked, so the page must say that it shows only the fastest 2 of
    // 4. With the one outlier this makes the 5 runs above.
    v.ranked_runs = 4;
    // The median is given the slower run's mean, so it has to come out at 0.5 as soon as the fast
    // run is the reference.
    v.median_mean = slow.figure_mean(test_set::raw, thread_mode::multicore);
    v.outliers = {outlier};
    v.outlier_runs = 1;

    // Without a reference: ranked against the fastest.
    std::string page = render_model({"/k"}, v).str();
    EXPECT_TRUE(has(page, "<h1>Power Mac G4 (Mirrored Drive Doors) <span class=\"raw\">(<bdi "
                          "id=\"model\">PowerMac3,6</bdi>)</span></h1>"));
    EXPECT_TRUE(has(page, "<td>1.00 GHz</td><td class=\"runs\">2</td>"));
    // The same name is encoded in two ways: with percent signs in the link and with character
    // references in the text. A clock of 0 is put into words.
    EXPECT_TRUE(has(page,
                    "<a href=\"/k/cpu/%3Cb%3Emystery%3C%2Fb%3E\"><bdi>&lt;b&gt;mystery&lt;/b&gt;"
                    "</bdi></a></td><td>clock not stated</td>"));
    EXPECT_TRUE(has(page, "And 1 more processor names and clocks"));
    EXPECT_TRUE(has(page, "<tr class=\"run\" data-run=\"8\"><td>1</td>"));
    EXPECT_TRUE(has(page, "<td class=\"first\">the fastest</td>"));
    EXPECT_TRUE(has(page, "<bdi>Ada&#39;s &lt;G4&gt;</bdi>"));
    EXPECT_TRUE(has(page, "data-speed=\"0.5\">\xc3\x97"
                          "2 slower</td>"));
    EXPECT_TRUE(has(page, "The fastest 2 of 4 runs"));
    EXPECT_TRUE(has(page, "<li data-run=\"12\"><a href=\"/k/r/12\">Run 12</a>"));
    EXPECT_TRUE(has(page, "\xc3\x97"
                          "2.7 faster than the median of its family&#39;s runs; kept out of the "
                          "ranking"));
    // In the query string the identifier's comma becomes %2C, while the path of the model's own
    // link below keeps it.
    EXPECT_TRUE(has(page, "href=\"/k/api/v1/results.csv?workload_suite=kestrun-cpu-v2&amp;"
                          "model=PowerMac3%2C6\">CSV</a>"));
    EXPECT_TRUE(has(page, "href=\"/k/model/PowerMac3,6?workload_suite=kestrun-cpu-v2&amp;suite=real&amp;"
                          "threads=one\">REAL suite, one thread</a>"));
    EXPECT_FALSE(has(page, "Headline"));
    // Not const, because it is assigned again once there is a reference.
    json j = model_json("http://r.test", v);
    EXPECT_EQ(j["machine_name"], "Power Mac G4 (Mirrored Drive Doors)");
    EXPECT_EQ(j["processors"][0]["clock_mhz"], 1000);
    // A clock of 0 becomes null here, so a reader of the JSON can't take it for a measured value;
    // the headlines do the same without a reference.
    EXPECT_TRUE(j["processors"][1]["clock_mhz"].is_null());
    EXPECT_EQ(j["processors"][1]["family"], "other");
    EXPECT_EQ(j["ranking"][1]["id"], 9);
    EXPECT_TRUE(j["ranking"][0]["headline"].is_null());
    EXPECT_TRUE(j["median_headline"].is_null());
    EXPECT_EQ(j["outliers"][0]["outlier_factor"], 2.7);

    // With a reference: the headline figures, and the median's.
    v.reference = fast;
    // The reference is the fast run itself, so its headline is 1, and the slower run and the
    // median are both at 0.5.
    page = render_model({"/k"}, v).str();
    EXPECT_TRUE(has(page, "<th>Headline</th>"));
    EXPECT_TRUE(has(page, "<td class=\"index\">\xc3\x97"
                          "0.5</td>"));
    EXPECT_TRUE(has(page, "The median of this model&#39;s runs is \xc3\x97"
                          "0.5."));
    j = model_json("http://r.test", v);
    EXPECT_DOUBLE_EQ(j["ranking"][1]["headline"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(j["median_headline"].get<double>(), 0.5);

    // A model the service knows no name for, whose identifier is any text.
    v.identifier = "<i>x\"";
    // Without a name the heading falls back on the identifier, which may be any text a submitter
    // sent.
    v.name.clear();
    page = render_model({""}, v).str();
    EXPECT_TRUE(has(page, "<h1>Model <bdi id=\"model\">&lt;i&gt;x&quot;</bdi></h1>"));
    EXPECT_TRUE(has(page, "href=\"/api/v1/model/%3Ci%3Ex%22?workload_suite="));
    // The whole page is searched, so the identifier must be escaped wherever it is used, not only
    // in the heading.
    EXPECT_FALSE(has(page, "<i>"));
    EXPECT_TRUE(model_json("", v)["machine_name"].is_null());
}

TEST(page_views, a_refused_claim_keeps_what_was_typed_and_names_the_field)
{
    // The name has 65 characters, one more than the limit of 64. The last value names the refused
    // field, and the page marks that one only.
    claim_view v{"0123456789abcdef0123456789abcdef",
                 made_up_run(5, "7447A"),
                 typed_text(std::string(65, 'x')),
                 typed_text("a note\nthat \"stays\""),
                 "1.a",
                 "Display name: at most 64 characters; nothing was saved.",
                 "display_name"};
    const std::string page = render_claim({""}, v).str();
    EXPECT_TRUE(has(page, "<p class=\"field refused\"><label for=\"display_name\">"));
    // What was typed comes back whole, not cut to the limit, so that it can be corrected.
    EXPECT_TRUE(has(page, "value=\"" + std::string(65, 'x') + "\""));
    EXPECT_TRUE(has(page, ">a note\nthat &quot;stays&quot;</textarea>"));
    EXPECT_EQ(count(page, "Display name: at most 64 characters"), 2u);
    // The note was not refused, so it keeps the plain class.
    EXPECT_TRUE(has(page, "<p class=\"field\"><label for=\"note\">"));

    // Broken UTF-8 and control characters are shown, as U+FFFD, where they were.
    EXPECT_EQ(typed_text("a\xff"
                         "b\x01"
                         "c\xc3\xa9\n"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd"
              "c\xc3\xa9\n");
    // The first two bytes of a three-byte character whose end is lacking. Each stray byte gets a
    // U+FFFD of its own, so there are two.
    EXPECT_EQ(typed_text("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

} // namespace
