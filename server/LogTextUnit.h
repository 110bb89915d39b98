#pragma once
// Text that a peer sends, made fit for the log and for answers: every front
// end passes what it quotes from a request through EscapeControls, so that
// a request can never start a line of its own in the log or carry bytes that
// a reader's terminal would act on; and entries that a peer can cause at will
// go through a TLogThrottle.
#include <chrono>
#include <string>
#include <string_view>

#include "MutexUnit.h"

// The text with every control character (C0, DEL, C1) written as an escape:
// "\r", "\n", "\t", or "\xHH" for the others (for C1 the bytes of its UTF-8
// form); a backslash becomes "\\", so an escape in the text cannot pass for
// one of ours, and a byte that is not part of well-formed UTF-8 becomes
// "\xHH". The result is well-formed UTF-8 without control characters.
std::string EscapeControls(std::string_view text);

// One log entry per second at most for a kind of event that a peer can cause
// at will; the next entry says how many were left out. Safe to share between
// threads.
class TLogThrottle {
public:
    // Answers the text to log now, or empty when it is held back.
    std::string Pass(const std::string& text);

private:
    TMutex lock_;
    bool logged_ GUARDED_BY(lock_) = false;
    std::chrono::steady_clock::time_point last_ GUARDED_BY(lock_);
    long held_ GUARDED_BY(lock_) = 0;
};
