/*
 * Returns the part before _, . or @ of the first non-empty LC_ALL, LC_MESSAGES or LANG:
 * en_US.UTF-8 gives en, and none set gives an empty string.
 */
#include "platform/user_language.h"

#include <cstdlib>

namespace platform {

std::string UserLanguageName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        const std::string locale(value);
        return locale.substr(0, locale.find_first_of("_.@"));
    }
    return {};
}

}  // namespace platform
