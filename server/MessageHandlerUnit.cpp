/*
 * Defines the process-wide kind, initially 0, and the keep-open flag, initially off.
 */
#include "MessageHandlerUnit.h"

int32_t InterfaceKind = 0;
std::atomic<bool> KeepConnection{false};
