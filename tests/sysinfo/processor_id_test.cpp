/*
 * Checks how the processor name and the model are chosen when several sources could supply them.
 * The first two tests call apple_m_name_from_soc on text directly; the others lay out cpuinfo,
 * device-tree and soc0 files in a machine_tree and let collect_system_info read them. Together the
 * cases fix an order of precedence for the processor: an Apple chip named by the device tree, then
 * one named by soc0, then the name lines of cpuinfo, and last the architecture text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysinfo/sysinfo_internal.h"
#include "sysinfo_fixture.h"

namespace {

using namespace sysinfo_test;

// What both fields show when no file supplies a name.
const std::string arch = architecture_text;

TEST(apple_m_name_from_soc, written_out_names_and_chip_table)
{
    struct name_case {
        std::string text;
        const char *expected; // "unchanged" when out must keep its previous text
    };
    // 300 characters, so the name has to be cut to the 255 that fit in out beside the terminator.
    std::string long_name = "Apple M9" + std::string(292, 'x');
    // A written-out name needs a digit right after "Apple M" and no letter or digit right before
    // "Apple". It runs on through letters, spaces and dashes, then loses trailing spaces and
    // dashes, so a parenthesis, comma, semicolon or tab ends it. The table identifiers count only
    // when no such name is found, and they are matched by case.
    const name_case cases[] = {
        {"apple,j274 apple,t8103 apple,arm-platform", "Apple M1"},
        {"apple,t6000 apple,t8103", "Apple M1"}, // table order, not position
        {"apple,t6041", "Apple M4 Max"},
        {"apple,t6022 apple,t6002", "Apple M1 Ultra"},
        {"Apple M2 Max (12 cores)", "Apple M2 Max"},
        {"Apple M1 Pro-", "Apple M1 Pro"},
        {"Apple M1 Pro - -  ", "Apple M1 Pro"},
        {"Apple M3-Max", "Apple M3-Max"},
        {"Apple M1, Apple M2", "Apple M1"},
        {"Apple Mx then Apple M2", "Apple M2"}, // the first candidate that matches decides
        {"Apple M2; Apple M3", "Apple M2"},
        {"Apple M1\tMax", "Apple M1"},
        {"(Apple M3)", "Apple M3"},
        {"\xc3\xa9"
         "Apple M4",
         "Apple M4"},                               // a byte above 0x7f is no letter
        {"Apple M2 apple,t8103", "Apple M2 apple"}, // the written-out name wins over the table
        {"Apple MacBook Pro", "unchanged"},
        {"XApple M1", "unchanged"},
        {"7Apple M1", "unchanged"},
        {"Apple MacBook Pro apple,t8112", "Apple M2"},
        {"XApple M1 apple,t6041", "Apple M4 Max"},
        {"Apple M", "unchanged"},
        {"apple M1", "unchanged"},
        {"APPLE,T8103", "unchanged"},
        {"apple,t810", "unchanged"},
        {"", "unchanged"},
        {long_name, nullptr},
    };
    for (const name_case &c : cases) {
        // The preset text shows whether the function wrote anything, since a failed search must
        // leave out as it was.
        char out[256] = "unchanged";
        apple_m_name_from_soc(c.text.c_str(), out);
        // A null expectation marks the long name, which is compared with its own first 255
        // characters.
        if (c.expected)
            EXPECT_STREQ(c.expected, out) << '"' << c.text << '"';
        else
            EXPECT_EQ(long_name.substr(0, 255), out);
    }
}

TEST(apple_m_name_from_soc, every_chip_row)
{
    // Each identifier alone gives its own name; the identifiers are distinct.
    for (int i = 0; i < apple_chip_count; ++i) {
        char out[256] = "";
        // The table is searched in row order, so a row repeating an earlier identifier under
        // another name would get the earlier name and fail.
        apple_m_name_from_soc(chips[i].identifier, out);
        EXPECT_STREQ(chips[i].name, out);
    }
    // Pinning both end rows reveals a row lost or added there, which the loop would miss because
    // it follows apple_chip_count.
    EXPECT_STREQ("apple,t8103", chips[0].identifier);
    EXPECT_STREQ("Apple M4 Max", chips[apple_chip_count - 1].name);
}

// The files to place in the tree and the two fields expected from it. cpu and model are borrowed
// pointers, so their strings must live until run_name_cases returns.
struct name_case {
    const char *label;
    std::vector<tree_change> changes;
    const char *cpu;
    const char *model;
};

void run_name_cases(const std::vector<name_case> &cases)
{
    for (const name_case &c : cases) {
        // A fresh tree for each case keeps the files of one from answering for the next.
        machine_tree tree("", c.changes);
        seams_at seams(tree, 1);
        system_info info;
        collect_system_info(&info);
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(c.cpu, info.cpu);
        EXPECT_STREQ(c.model, info.model);
    }
}

TEST(processor_identification, name_lines_of_cpuinfo)
{
    // Without a Hardware line the model falls back to the processor name, hence the same text
    // twice in such rows.
    const char *g4 = "7447A, altivec supported";
    // An empty value on the first name line still settles the choice, while an empty Hardware line
    // is passed over for the next. Building the list inside the call keeps temporaries such as
    // std::string(255, 'n') alive until it returns; with the list in a separate variable their
    // c_str() pointers would dangle.
    run_name_cases({
        {"first name line decides",
         {{"proc/cpuinfo", "cpu : 7447A, altivec supported\nmodel name : Other\n"}},
         g4,
         g4},
        {"Processor and Hardware",
         {{"proc/cpuinfo", "Processor\t: ARMv7 Processor rev 10 (v7l)\nHardware\t: BCM2709\n"}},
         "ARMv7 Processor rev 10 (v7l)",
         "BCM2709"},
        {"lower-case processor is not a name key",
         {{"proc/cpuinfo", "processor : 0\ncpu : G3\n"}},
         "G3",
         "G3"},
        {"empty first name line leaves the architecture text",
         {{"proc/cpuinfo", "cpu :\nmodel name : Later\n"}},
         arch.c_str(),
         arch.c_str()},
        {"a first name line equal to the architecture text lets the next one in",
         {{"proc/cpuinfo", "cpu : PowerPC 32-bit big-endian\ncpu : 750FX\n"}},
         "750FX",
         "750FX"},
        {"first non-empty Hardware",
         {{"proc/cpuinfo", "Hardware :\nHardware : Board A\nHardware : Board B\n"}},
         arch.c_str(),
         "Board A"},
        {"keys compared whole and by case",
         {{"proc/cpuinfo",
           "Model Name : a\ncpu0 : b\nCPU : c\nhardware : d\n  cpu  :  trimmed value  \n"}},
         "trimmed value",
         "trimmed value"},
        {"value holding further colons", {{"proc/cpuinfo", "cpu : a:b:c\n"}}, "a:b:c", "a:b:c"},
        {"a 600-character value arrives in pieces and is cut to 255",
         {{"proc/cpuinfo", "cpu : " + std::string(600, 'n') + "\n"}},
         std::string(255, 'n').c_str(),
         std::string(255, 'n').c_str()},
        {"nothing anywhere", {}, arch.c_str(), arch.c_str()},
    });
}

TEST(processor_identification, device_tree_and_soc_files)
{
    std::string filler;
    // Each round adds 24 bytes, the last a NUL as in a device-tree string list, and the loop stops
    // at 312. The identifier in past_255 thus begins at byte 312, beyond 255 bytes but within 511;
    // in past_511 it begins at 624, beyond both.
    while (filler.size() < 300)
        filler += std::string("vendor,board-revision-") + char('a' + filler.size() % 26) + '\0';
    std::string past_255 = filler + bytes("apple,t6000\0");
    std::string past_511 = filler + filler + bytes("apple,t6000\0");
    // The model is expected to hold just the first 255 bytes, with each NUL turned into a space.
    std::string model_255 = past_255.substr(0, 255);
    for (char &c : model_255)
        if (c == '\0')
            c = ' ';
    std::string model_255_past_511 = past_511.substr(0, 255);
    for (char &c : model_255_past_511)
        if (c == '\0')
            c = ' ';
    // Trimming matters only if the cut lands on a separator. Here it lands in the eleventh entry,
    // after "vendor,board-re", so nothing is removed.
    std::string trimmed_255 = model_255.substr(0, model_255.find_last_not_of(' ') + 1);
    std::string trimmed_past_511 =
        model_255_past_511.substr(0, model_255_past_511.find_last_not_of(' ') + 1);

    // Gives both fields a fallback, so a case shows which source replaced "7447A" and which
    // replaced "Board".
    const tree_change cpuinfo{"proc/cpuinfo", "cpu : 7447A\nHardware : Board\n"};
    // The model comes from the first device-tree file with text, but the search for a chip name
    // can go on to a later one: with "First" as the model, the processor is still named from
    // proc/device-tree/compatible. The soc0 files can name the processor but do not change the
    // model.
    run_name_cases({
        {"compatible list: chip name replaces the cpuinfo name",
         {cpuinfo,
          {"sys/firmware/devicetree/base/compatible",
           bytes("apple,j274\0apple,t8103\0apple,arm-platform\0")}},
         "Apple M1",
         "apple,j274 apple,t8103 apple,arm-platform"},
        {"model file when there is no compatible file",
         {cpuinfo, {"sys/firmware/devicetree/base/model", bytes("PowerMac10,2\0")}},
         "7447A",
         "PowerMac10,2"},
        {"a blank compatible file passes on to the next file",
         {cpuinfo,
          {"sys/firmware/devicetree/base/compatible", bytes("\0\0\0")},
          {"proc/device-tree/compatible", bytes("nintendo,wii\0")}},
         "7447A",
         "nintendo,wii"},
        {"the first file that yields text ends the search",
         {cpuinfo,
          {"sys/firmware/devicetree/base/model", bytes("First\0")},
          {"proc/device-tree/compatible", bytes("Apple M2 Pro\0")}},
         "Apple M2 Pro",
         "First"},
        {"chip identifier beyond 255 bytes: found by the second pass",
         {cpuinfo, {"sys/firmware/devicetree/base/compatible", past_255}},
         "Apple M1 Pro",
         trimmed_255.c_str()},
        {"chip identifier beyond 511 bytes: not found",
         {cpuinfo, {"sys/firmware/devicetree/base/compatible", past_511}},
         "7447A",
         trimmed_past_511.c_str()},
        {"soc0 family, then machine",
         {cpuinfo,
          {"sys/devices/soc0/family", "Apple silicon\n"},
          {"sys/devices/soc0/machine", "Apple M3 Pro (11-core)\n"}},
         "Apple M3 Pro",
         "Board"},
        {"device-tree text is looked at before soc0",
         {{"sys/devices/soc0/family", "Apple M2\n"},
          {"proc/device-tree/compatible", bytes("apple,t8103\0")}},
         "Apple M1",
         "apple,t8103"},
        {"soc0 family names it when the device tree does not",
         {{"sys/devices/soc0/family", "Apple M2\n"},
          {"sys/firmware/devicetree/base/model", bytes("Board X\0")}},
         "Apple M2",
         "Board X"},
        {"no recognised chip: cpuinfo and Hardware",
         {cpuinfo, {"sys/devices/soc0/family", "Freescale i.MX\n"}},
         "7447A",
         "Board"},
    });
}

} // namespace
