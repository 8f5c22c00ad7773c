#pragma once
// Desktop notifications ("toasts"): two lines and a click that brings the window forward.
#include <functional>
#include <string>

#include "platform/session.h"

inline constexpr const char* kToastAppName = "Vantorell Orlune Utility";
inline constexpr const char* kToastAppId = "Vantorell.OrluneUtility.OrluneUtility.20540";
inline constexpr const char* kToastEntryId = platform::kApplicationEntryId;

// UI thread, once: the application entry and the notification service. Failures only mean
// that no toast is shown.
void setup_toasts();

// Shows a toast: title on the first line, text on the second. Only on the thread that ran
// setup_toasts; anywhere else nothing is shown and the action is released. The click
// action runs on the UI thread. Never blocks.
void show_toast(const std::string& text, const std::string& title, std::function<void()> click);

// Forgets the set-up (at shutdown, and between tests).
void reset_toasts();
