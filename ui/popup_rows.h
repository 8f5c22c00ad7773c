#pragma once
// Button rows shared by the popup bodies: probed buttons in the light colours, a pair centred
// as one block of 160, a single small button centred as a block of 80 and the plain message
// body. UI thread, inside an open popup.
#include <imgui.h>

#include <string>

// Ok: the first button of a pair (OK, Yes, Continue); Cancel: the second.
enum class Choice { None, Ok, Cancel };

// A button reported to the widget probe under its label.
bool ProbedButton(const std::string& label, ImVec2 size);

// Spacing, separator, then first and second (width 75 each) centred as a block of 160.
Choice ButtonPair(const std::string& first, const std::string& second);

// A button of width 75 centred as a block of 80; true when clicked.
bool SmallButton(const std::string& label);

// A separator, then an OK (text 55) of width 75 centred as a block of 80 that closes the
// popup; true when clicked.
bool SeparatedOk();

// A message popup's body: the localized text, a spacing line and the closing OK.
void MessageWithOk(const std::string& text);

