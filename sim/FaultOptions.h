#pragma once
// The fault options of the encodersim program, shared by its command line
// and its `faults` command.
#include "Simulator.h"

#include <string>
#include <vector>

namespace encodersim {

// Reads the fault option at args[i] (and its value) into faults. Returns how
// many arguments it took, 0 when args[i] is not a fault option. Throws
// std::invalid_argument for a missing or unusable value.
std::size_t ParseFaultOption(const std::vector<std::string>& args, std::size_t i, FaultConfig& faults);

// All of args as fault options (an empty list is the fault-free encoder).
// Throws std::invalid_argument for anything else.
FaultConfig ParseFaultOptions(const std::vector<std::string>& args);

// The faults as the options that give them ("none" when there are none).
std::string DescribeFaults(const FaultConfig& faults);

// The usage lines of the fault options, for --help.
const char* FaultOptionsUsage();

} // namespace encodersim
