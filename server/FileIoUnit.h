#pragma once
// Whole-file reads and complete writes for the units that keep their own
// files (settings, log).
#include <string>

// Appends the file's bytes to bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

// Writes all of bytes to fd, resuming after short writes and interrupts;
// false on the first failing write.
bool WriteAll(int fd, const std::string& bytes);
