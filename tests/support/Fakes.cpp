/*
 * Keeps each accepted write as its own entry, in call order; a refused one is not recorded.
 */
#include "Fakes.h"

#include "LockgateErrorUnit.h"

namespace testsupport {

void TFakeConnection::Write(const std::string& bytes)
{
    if (FailWrites)
        throw ELockgateError("Socket Error # 32\r\nBroken pipe");
    Writes.push_back(bytes);
}

} // namespace testsupport
