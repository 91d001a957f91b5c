/*
 * Checks how free text about a machine becomes names, identifiers and clocks, and checks the
 * statistics behind the rankings. The text tests run tables of stated input and expected output,
 * with the input added to the failure message, so that a failing row can be found. The last test
 * works on small number series whose results can be computed by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "results/view/machine.h"
#include "results/view/statistics.h"

namespace {

TEST(processor_family, reads_the_family_from_the_names_the_kernel_and_people_give)
{
    struct named {
        const char *cpu;
        const char *family;
    };
    // The part number may stand alone, follow other words or carry a prefix such as PPC or MPC. A
    // number of the right shape isn't enough: the EPYC 7451 looks like a G4 part but must stay
    // "other", as must a bare "PowerPC" and an empty name.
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
                           {"AMD EPYC 7451 24-Core Processor", "other"},
                           {"Motorola MPC7455", "G4"}})
        EXPECT_EQ(processor_family(n.cpu), n.family) << n.cpu;
}

TEST(processor_part, names_the_part_as_its_maker_does)
{
    struct named {
        const char *cpu;
        const char *family;
        const char *part;
        const char *label;
    };
    // The label isn't simply family and part joined. "G4 7447A" needs both, while "e500v2" and
    // "POWER9" already tell their family, so the part stands alone. With no part the family is the
    // label, and for "other" the label is empty. A lower-case 7447a comes out in the maker's
    // spelling, 7447A.
    for (const named &n : {named{"7447A, altivec supported", "G4", "7447A", "G4 7447A"},
                           {"PowerPC G4 7447a, altivec supported", "G4", "7447A", "G4 7447A"},
                           {"PowerPC G4", "G4", "", "G4"},
                           {"Motorola MPC7455", "G4", "7455", "G4 7455"},
                           {"PPC970FX, altivec supported", "G5", "970FX", "G5 970FX"},
                           {"740/750", "G3", "740/750", "G3 740/750"},
                           {"750CXe", "G3", "750CXe", "G3 750CXe"},
                           {"e500v2", "e500", "e500v2", "e500v2"},
                           {"e300c3", "e300", "e300c3", "e300c3"},
                           {"Broadway", "Nintendo", "Broadway", "Broadway (Wii)"},
                           {"Espresso", "Nintendo", "Espresso", "Espresso (Wii U)"},
                           {"Cell Broadband Engine, altivec supported", "Cell", "Cell", "Cell"},
                           {"POWER9 (raw), altivec supported", "POWER", "POWER9", "POWER9"},
                           {"604e", "601-604", "604e", "604e"},
                           {"AMD EPYC 7B13", "other", "", ""}}) {
        const processor_part p = part_of(n.cpu);
        EXPECT_EQ(p.family, n.family) << n.cpu;
        EXPECT_EQ(p.part, n.part) << n.cpu;
        EXPECT_EQ(part_label(p), n.label) << n.cpu;
    }
}

TEST(machine_name, knows_the_model_identifiers_that_firmware_reports)
{
    struct known {
        const char *model;
        const char *name;
    };
    // An identifier must match as a whole word, and the text after it doesn't matter.
    // "nintendo,wii" must not swallow "nintendo,wiiu", and "xPowerMac3,1" must find nothing
    // although it contains a known identifier.
    for (const known &k :
         {known{"PowerMac3,1 MacRISC MacRISC2 Power Macintosh", "Power Mac G4 (AGP Graphics)"},
          {"PowerMac3,6 MacRISC3 Power Macintosh", "Power Mac G4 (Mirrored Drive Doors)"},
          {"PowerMac12,1 MacRISC4 Power Macintosh", "iMac G5 (iSight)"},
          {"PowerMac10,1 MacRISC3 Power Macintosh", "Mac mini G4"},
          {"PowerBook5,8 1.5 GHz", "PowerBook G4 (15-inch Double-Layer SD)"},
          {"PowerBook6,7 MacRISC3 Power Macintosh", "iBook G4 (Mid 2005)"},
          {"PowerBook2,1 MacRISC2 MacRISC Power Macintosh", "iBook (Clamshell)"},
          {"RackMac1,2 MacRISC3 Power Macintosh", "Xserve G4 (Slot Load)"},
          {"fsl,MPC8641HPCN", "Freescale MPC8641 HPCN board"},
          {"fsl,P2020RDB", "Freescale P2020 RDB board"},
          {"MPC8544DS", "Freescale MPC8544 DS board"},
          {"nintendo,wii", "Nintendo Wii"},
          {"nintendo,wiiu", "Nintendo Wii U"},
          {"sony,ps3", "Sony PlayStation 3"},
          // Not in the table, or not an identifier at all: nothing is made up.
          {"PowerMac99,1 MacRISC4 Power Macintosh", ""},
          {"MacRISC Power Macintosh", ""},
          {"7447A, altivec supported", ""},
          {"xPowerMac3,1", ""},
          {"", ""}})
        EXPECT_EQ(machine_name(k.model), k.name) << k.model;
}

TEST(model_identifier, groups_the_runs_of_one_model_under_its_makers_identifier)
{
    struct stated {
        const char *model;
        const char *cpu;
        const char *identifier;
    };
    // A known identifier is found in any word and in any letter case, and comes back in the
    // table's spelling, so "powermac3,6" and "MacRISC3 PowerMac3,6 ..." land in the same group.
    // The Freescale board loses its "fsl," prefix, while the Wii keeps "nintendo,".
    for (const stated &s :
         {stated{"PowerMac3,6 MacRISC3 Power Macintosh", "7455, altivec supported", "PowerMac3,6"},
          {"powermac3,6", "7455", "PowerMac3,6"},
          {"MacRISC3 PowerMac3,6 Power Macintosh", "7455", "PowerMac3,6"},
          {"PowerBook5,8 1.5 GHz", "7447A", "PowerBook5,8"},
          {"fsl,MPC8641HPCN", "e600", "MPC8641HPCN"},
          {"nintendo,wii", "Broadway", "nintendo,wii"},
          // Unknown: the first word as stated; nothing when the program repeated the processor
          // name for want of a model, or there is no text.
          {"PowerMac99,1 MacRISC4 Power Macintosh", "970MP", "PowerMac99,1"},
          {"  iMac G3 600 MHz", "750CXe", "iMac"},
          {"750GX", "750GX", ""},
          {"", "7447A", ""},
          {"   ", "7447A", ""}})
        EXPECT_EQ(model_identifier(s.model, s.cpu), s.identifier) << s.model;
    // Every identifier of the table is its own, and names the machine it names.
    for (const known_machine &m : known_machines()) {
        // The processor name is empty here, so the rule that drops a model repeating it can't hide
        // an identifier.
        EXPECT_EQ(model_identifier(m.identifier, ""), m.identifier);
        EXPECT_EQ(machine_name(m.identifier), m.name);
    }
}

TEST(clock_mhz, reads_a_stated_clock_from_the_model_or_else_the_name)
{
    struct stated {
        const char *model;
        const char *cpu;
        int mhz;
    };
    // The model text wins over the processor name: 600 MHz beats the 1.42GHz beside it.
    // "PowerMac3,6" holds digits and a comma but no unit, so the search goes on to the name. A
    // comma also serves as the decimal sign, which makes "1,25 GHz" 1250. The result is 0 when no
    // usable clock is stated.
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
    // The 0.25 quartile lies at rank 0.25 × 3 = 0.75, three quarters of the way from 1 to 2, which
    // gives 1.75. At p = 1.0 the lower rank is already the last, so the upper neighbour is held at
    // index 3 to stay inside the array.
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
    // 99 of the 100 values are smaller, and the run itself stays in the divisor: 99 / 100. With
    // lower being better, the value 1 beats the same number. An empty list must give 0, not a
    // division by zero.
    EXPECT_DOUBLE_EQ(share_beaten(values, 100, false), 0.99);
    EXPECT_DOUBLE_EQ(share_beaten(values, 1, true), 0.99);
    EXPECT_DOUBLE_EQ(share_beaten({5, 5, 5}, 5, false), 0.0);
    EXPECT_DOUBLE_EQ(share_beaten({}, 5, false), 0.0);

    // Beyond quantile_points values, evenly spaced ranks from the smallest to the largest.
    std::vector<double> many;
    // The values equal their own ranks, so each expected point can be read straight off as a rank.
    for (int i = 0; i < 100001; ++i)
        many.push_back(i);
    const std::vector<double> points = percentile_points(many);
    // An ASSERT, because the lines below index into the vector and would read past its end if it
    // were too short.
    ASSERT_EQ(points.size(), static_cast<std::size_t>(quantile_points));
    EXPECT_EQ(points.front(), 0);
    // Half of the largest rank, 100000, so point 500 is the middle of the evenly spaced points.
    EXPECT_EQ(points[500], 50000);
    EXPECT_EQ(points.back(), 100000);
    // The stored bytes must give back exactly the same doubles, with no rounding on the way.
    EXPECT_EQ(points_from_bytes(points_bytes(points)), points);
    // The byte order is fixed as little-endian, whatever the machine. The length 8 is passed
    // because the literal begins with zero bytes, which would otherwise end the string at once.
    EXPECT_EQ(points_bytes({1.0}), std::string("\0\0\0\0\0\0\xf0\x3f", 8));
}

} // namespace
