#pragma once
// The one exception type of the programs: failures that are errors (a text
// that is not a number or a date, XML and database errors, network errors)
// travel as ELockgateError and carry the text the user or the log sees.
#include <stdexcept>
#include <string>

class ELockgateError : public std::runtime_error {
public:
    explicit ELockgateError(const std::string& message) : std::runtime_error(message) {}
};
