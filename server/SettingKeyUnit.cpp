#include "SettingKeyUnit.h"

#include <cctype>

namespace SettingKeyDetail {

// Section and key names match without regard to case, as in the INI reader.
bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string IntegerText(int32_t value)
{
    return std::to_string(value);
}

} // namespace SettingKeyDetail
