/* A library under the driver's name that has only its first function: what
 * a wrong or half-installed libvexacard.so.1 looks like to the server. */
#include <stddef.h>

__attribute__((visibility("default"))) void* DriverCreate(const char* code, const char* port, int sector)
{
    (void)code;
    (void)port;
    (void)sector;
    return NULL;
}
