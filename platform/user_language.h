#pragma once
// The language the user reads: the message locale of the session.
#include <string>

namespace platform {

// The language part ("ja" of "ja_JP.UTF-8", "C" of "C.UTF-8") of the first non-empty of
// LC_ALL, LC_MESSAGES and LANG, in the order the C library gives them precedence; empty
// when none is set.
std::string UserLanguageName();

}  // namespace platform
