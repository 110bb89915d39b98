/*
 * vexacard_bind.h — for C++ programs that bind the card functions of
 * libvexacard by name at run time (dlopen and dlsym) rather than linking the
 * library, so that they can report a missing or wrong library themselves.
 *
 * Header only: nothing here is part of the library or of its ABI. The caller
 * opens the library, keeps it open while it uses the functions, and words
 * its own message from the name of a missing function.
 *
 * Example:
 *
 *     void *library = dlopen("libvexacard.so.1", RTLD_NOW | RTLD_LOCAL);
 *     vexacard::CardFunctions driver;
 *     if (library == nullptr)
 *         fprintf(stderr, "%s\n", dlerror());
 *     else if (const char *missing = vexacard::BindCardFunctions(library, driver))
 *         fprintf(stderr, "the driver library has no %s\n", missing);
 */
#ifndef VEXACARD_BIND_H
#define VEXACARD_BIND_H

#ifndef __cplusplus
#error "vexacard_bind.h is C++; C programs link libvexacard or call dlsym themselves"
#endif

#include <dlfcn.h>

#include <type_traits>

#include "vexacard.h"

namespace vexacard {

/* The seven functions a card-issuing program calls, null until bound. */
struct CardFunctions {
    decltype(&::DriverCreate) DriverCreate = nullptr;
    decltype(&::DriverRefDeallocate) DriverRefDeallocate = nullptr;
    decltype(&::GetLastErrno) GetLastErrno = nullptr;
    decltype(&::StrErrno) StrErrno = nullptr;
    decltype(&::CreateGuestCard) CreateGuestCard = nullptr;
    decltype(&::ReadCardInfo) ReadCardInfo = nullptr;
    decltype(&::DestroyGuestCard) DestroyGuestCard = nullptr;
};

/* Binds the functions in the order of CardFunctions from library, a handle
 * that dlopen answered. Answers the name of the first function the library
 * lacks (that one and the ones after it stay null), or null when all seven
 * are bound. */
inline const char* BindCardFunctions(void* library, CardFunctions& functions)
{
    const char* missing = nullptr;
    auto bind = [&](const char* name, auto& function) {
        if (missing == nullptr) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            if (function == nullptr)
                missing = name;
        }
    };
    bind("DriverCreate", functions.DriverCreate);
    bind("DriverRefDeallocate", functions.DriverRefDeallocate);
    bind("GetLastErrno", functions.GetLastErrno);
    bind("StrErrno", functions.StrErrno);
    bind("CreateGuestCard", functions.CreateGuestCard);
    bind("ReadCardInfo", functions.ReadCardInfo);
    bind("DestroyGuestCard", functions.DestroyGuestCard);
    return missing;
}

} // namespace vexacard

#endif
