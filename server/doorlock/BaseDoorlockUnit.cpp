#include "BaseDoorlockUnit.h"

// Set by start-up once the adapter is made and cleared by shut-down after the
// listener has stopped; the handler and the window test it before use.
TBaseDoorlock* DoorlockDevice = nullptr;
