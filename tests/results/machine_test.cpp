#include <gtest/gtest.h>

#include <string>

#include "results/machine.h"
#include "results/statistics.h"

namespace {

TEST(processor_family, reads_the_family_from_the_names_the_kernel_and_people_give)
{
    struct named {
        const char *cpu;
        const char *family;
    };
    for (const named &n : {named{"7447A, altivec supported", "G4"},
                           {"PowerPC G4 7447A, altivec supported", "G4"},
                           {"7400, altivec supported", "G4"},
                           {"750GX", "G3"},
                           {"740/750", "G3"},
                           {"750CXe", "G3"},
                           {"PPC970FX, altivec supported", "G5"},
                           {"e600", "e600"},
                           {"e500v2", "e500"},
                           {"Broadway", "Nintendo"},
                           {"POWER9 (raw), altivec supported", "POWER"},
                           {"604e", "601-604"},
                           {"PowerPC", "other"},
                           {"", "other"},
                           {"Motorola MPC7455", "G4"}})
        EXPECT_EQ(processor_family(n.cpu), n.family) << n.cpu;
}

TEST(clock_mhz, reads_a_stated_clock_from_the_model_or_else_the_name)
{
    struct stated {
        const char *model;
        const char *cpu;
        int mhz;
    };
    for (const stated &s : {stated{"PowerBook5,8 1.5 GHz", "", 1500},
                            {"PowerMac10,2 1.25GHz", "", 1250},
                            {"iMac 600 MHz", "7447A @ 1.42GHz", 600},
                            {"PowerMac3,6", "7447A @ 1.42GHz", 1420},
                            {"1,25 GHz", "", 1250},
                            {"PowerMac3,6", "7447A", 0},
                            {"x1.5GHz", "", 0},    // inside a word
                            {"1.5 GHzz", "", 0},   // not a unit
                            {"0 MHz", "", 0},      // not a clock
                            {"999999 GHz", "", 0}, // a typing error
                            {"PowerMac 2 GHz", "", 2000}})
        EXPECT_EQ(clock_mhz(s.model, s.cpu), s.mhz) << s.model << " / " << s.cpu;
}

TEST(statistics, spread_and_percentiles_follow_their_definitions)
{
    // Of 1, 2, 3, 4: the quartiles 1.75 and 3.25 and the median 2.5, between neighbouring ranks.
    const double sorted[] = {1, 2, 3, 4};
    auto at = [&](double p) {
        const rank_position r = position_of(p, 4);
        const auto i = static_cast<std::size_t>(r.lower);
        return interpolate(sorted[i], sorted[std::min<std::size_t>(i + 1, 3)], r.fraction);
    };
    EXPECT_DOUBLE_EQ(at(0.25), 1.75);
    EXPECT_DOUBLE_EQ(at(0.5), 2.5);
    EXPECT_DOUBLE_EQ(at(0.75), 3.25);
    EXPECT_DOUBLE_EQ(at(0.0), 1);
    EXPECT_DOUBLE_EQ(at(1.0), 4);

    // The best of 100 runs beats 99 of them; equals beat nobody; lower can be better.
    std::vector<double> values;
    for (int i = 1; i <= 100; ++i)
        values.push_back(i);
    EXPECT_DOUBLE_EQ(share_beaten(values, 100, false), 0.99);
    EXPECT_DOUBLE_EQ(share_beaten(values, 1, true), 0.99);
    EXPECT_DOUBLE_EQ(share_beaten({5, 5, 5}, 5, false), 0.0);
    EXPECT_DOUBLE_EQ(share_beaten({}, 5, false), 0.0);

    // Beyond quantile_points values, evenly spaced ranks from the smallest to the largest.
    std::vector<double> many;
    for (int i = 0; i < 100001; ++i)
        many.push_back(i);
    const std::vector<double> points = percentile_points(many);
    ASSERT_EQ(points.size(), static_cast<std::size_t>(quantile_points));
    EXPECT_EQ(points.front(), 0);
    EXPECT_EQ(points[500], 50000);
    EXPECT_EQ(points.back(), 100000);
    EXPECT_EQ(points_from_bytes(points_bytes(points)), points);
    EXPECT_EQ(points_bytes({1.0}), std::string("\0\0\0\0\0\0\xf0\x3f", 8));
}

} // namespace
