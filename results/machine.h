#pragma once

#include <string>
#include <string_view>

// What the pages group and filter machines by, read from the texts that a document carries.

// The processor family that a processor name states ("7447A, altivec
// supported" is a G4, "750GX" a G3, "PPC970FX, altivec supported" a G5): "G3", "G4", "G5",
// "601-604", "e300", "e500", "e600", "e5500/e6500", "Cell", "POWER", "Nintendo", or "other".
std::string processor_family(std::string_view cpu);

// The families in the order a choice lists them.
inline constexpr const char *processor_families[] = {"G3",   "G4",    "G5",       "601-604",
                                                     "e300", "e500",  "e600",     "e5500/e6500",
                                                     "Cell", "POWER", "Nintendo", "other"};

// The clock in MHz that the model text, or else the processor name, states ("1.25 GHz",
// "1250MHz", "@ 1.42GHz"); 0 when neither states one.
int clock_mhz(std::string_view model, std::string_view cpu);
