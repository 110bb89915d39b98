/*
 * Turns an integer setting into decimal text for the settings report.
 */
#include "SettingKeyUnit.h"

namespace SettingKeyDetail {

std::string IntegerText(int32_t value)
{
    return std::to_string(value);
}

} // namespace SettingKeyDetail
