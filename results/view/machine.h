#pragma once

#include <span>
#include <string>
#include <string_view>

#include "results/intake/document.h"

// What the pages group and filter machines by, read from the texts that a document carries, and
// which of its facts the machine stated.

// The processor family that a processor name states ("7447A, altivec
// supported" is a G4, "750GX" a G3, "PPC970FX, altivec supported" a G5): "G3", "G4", "G5",
// "601-604", "e300", "e500", "e600", "e5500/e6500", "Cell", "POWER", "Nintendo", or "other".
std::string processor_family(std::string_view cpu);

// Whether the texts name an emulator ("QEMU ppce500", "IBM pSeries (emulated by qemu)"): the
// processor they name is then not the one that did the work, which was the host's.
bool names_emulator(std::string_view model, std::string_view cpu);
// The family a run is grouped, listed and judged with: its processor's, or "other" for a run
// under an emulator, whatever processor it emulates.
std::string run_family(std::string_view model, std::string_view cpu);

// The families in the order a choice lists them.
inline constexpr const char *processor_families[] = {"G3",   "G4",    "G5",       "601-604",
                                                     "e300", "e500",  "e600",     "e5500/e6500",
                                                     "Cell", "POWER", "Nintendo", "other"};

// The part that a processor name states, in the words of its maker, with its family:
// "7447A, altivec supported" is the G4 7447A, "PPC970FX" the G5 970FX, "e500v2" the e500v2,
// "Broadway" the Nintendo Broadway; `part` is empty when the name states a family alone ("PowerPC
// G4") or none.
struct processor_part {
    std::string family;
    std::string part;
};
processor_part part_of(std::string_view cpu);
// How pages name it: "G4 7447A", "G5 970FX", "e500v2", "Broadway (Wii)", the family alone when
// no part is stated, and empty for a processor of the family "other".
std::string part_label(const processor_part &p);

// The name by which people know the machine whose model text this is: Apple's model identifiers
// ("PowerMac3,6 MacRISC3 Power Macintosh" is the "Power Mac G4 (Mirrored Drive Doors)"),
// Freescale's reference boards and the consoles' device trees; empty when the text names none
// of them.
std::string machine_name(std::string_view model);

// The machines whose model identifiers the service knows by name.
struct known_machine {
    const char *identifier; // as model_identifier gives it
    const char *name;
};
std::span<const known_machine> known_machines();

// The identifier of the model whose text this is, what groups the runs of one kind of machine:
// the identifier of a known machine in its maker's case ("powermac3,6" and "PowerMac3,6 MacRISC3"
// are "PowerMac3,6", "fsl,MPC8641HPCN" is "MPC8641HPCN"), else the text's first word as stated;
// empty when there is no text, or when it repeats the processor name (the program's stand-in when
// the system names no model).
std::string model_identifier(std::string_view model, std::string_view cpu);

// The clock in MHz that the model text, or else the processor name, states ("1.25 GHz",
// "1250MHz", "@ 1.42GHz"); 0 when neither states one.
int clock_mhz(std::string_view model, std::string_view cpu);

// Which facts of a document the machine stated. Where the system said nothing the program stands
// a value in: 1 MB of memory, a 1 KB level-1 cache, a level that copies the size of the one below
// it, the processor name as the model, the operating system's name as the kernel, and -1 for
// what the background check did not measure (0 for the load, when it sampled nothing). Pages say
// "not reported" for those, JSON null and CSV an empty field.
struct stated_facts {
    bool memory = false;
    bool caches[3] = {}; // L1, L2, L3
    bool model = false;
    bool linux_kernel = false;
    bool background = false; // the background check sampled at least one second
    bool available_memory = false;
    bool processes = false;
};
stated_facts stated(const submission &f);
