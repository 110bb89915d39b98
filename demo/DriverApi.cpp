/*
 * Loads a shared library and binds its functions into a table, unloading it again when one is
 * missing.
 */
#include "DriverApi.h"

#include <dlfcn.h>

namespace demo {

std::optional<DriverApi> BindDriverApi(const std::string& libraryFile, std::string& error)
{
    // RTLD_NOW makes an unresolved symbol fail here, not at a later call.
    void* library = dlopen(libraryFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = "无法加载驱动库 " + libraryFile + "：" + (reason ? reason : "");
        return std::nullopt;
    }
    DriverApi api;
    if (const char* missing = vexacard::BindCardFunctions(library, api)) {
        error = "驱动库中缺少函数 " + std::string(missing);
        dlclose(library);
        return std::nullopt;
    }
    return api;
}

} // namespace demo
