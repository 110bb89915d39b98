#pragma once
// Status codes of the card operations, their texts and the last status.
#include <cstdint>

namespace vexacard {

// The fixed English text of a status code; "Unknown error" outside 0 to 7.
const char* StatusText(int32_t code);

// Copies the text of a code into buffer (size bytes, NUL included) and
// returns the number of characters written; a null buffer returns the code.
int32_t FormatStatus(int32_t code, char* buffer, int32_t size);

// Stores the result of a card operation. The value is process-wide, and the
// calling thread also keeps its own copy, so that a thread asking right after
// its own call gets its own result even when another thread has finished an
// operation in between.
void StoreStatus(int32_t code);

// The calling thread's last stored status when it has run a card operation,
// otherwise the process-wide last status (0 when nothing ran yet).
int32_t LastStatus();

} // namespace vexacard
