#include "DriverApi.h"

#include <dlfcn.h>

namespace demo {
namespace {

template <typename F> bool Bind(void* library, const char* name, F& function, std::string& error)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr)
        error = "驱动库中缺少函数 " + std::string(name);
    return function != nullptr;
}

} // namespace

std::optional<DriverApi> BindDriverApi(const std::string& libraryFile, std::string& error)
{
    void* library = dlopen(libraryFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = "无法加载驱动库 " + libraryFile + "：" + (reason ? reason : "");
        return std::nullopt;
    }
    DriverApi api;
    bool bound = Bind(library, "DriverCreate", api.DriverCreate, error) &&
                 Bind(library, "DriverRefDeallocate", api.DriverRefDeallocate, error) &&
                 Bind(library, "GetLastErrno", api.GetLastErrno, error) &&
                 Bind(library, "StrErrno", api.StrErrno, error) &&
                 Bind(library, "CreateGuestCard", api.CreateGuestCard, error) &&
                 Bind(library, "ReadCardInfo", api.ReadCardInfo, error) &&
                 Bind(library, "DestroyGuestCard", api.DestroyGuestCard, error);
    if (!bound) {
        dlclose(library);
        return std::nullopt;
    }
    return api;
}

} // namespace demo
