/*
 * Draws three device pages each frame: firmware flashing in the bootloader, the camera firmware
 * update in DFU mode, and the device error page that fetches and writes a crash report. Each page
 * reads UI_Run_State and the HeadsetDevice and moves a state value forward: flash_state, dfu_state
 * or crashFetchState. Jobs are started through the global device_page_services rather than called
 * directly. Reset flags in the state (bootloader_page_reset, fault_page_reset) clear a page's
 * counters on its first frame only.
 */
#include "ui/device_pages.h"

#include <imgui.h>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/camera_dfu.h"
#include "device/crash_report.h"
#include "device/firmware_image.h"
#include "device/headset_device.h"
#include "device/usb_queries.h"
#include "ui/popups.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

// Each hook forwards to the free function of the same job, so by default the pages run the real
// flashing, DFU and clock and URL calls.
DevicePageServices::DevicePageServices()
    : start_firmware_flash([](UI_Run_State& state, HeadsetDevice& device) { StartFirmwareFlash(state, device); }),
      start_camera_firmware_update([](UI_Run_State& state, HeadsetDevice& device) {
          StartCameraFirmwareUpdate(state, device);
      }),
      start_camera_dfu_update([](UI_Run_State& state, const std::string& path) { StartCameraDfuUpdate(state, path); }),
      now_seconds([] { return NowSeconds(); }),
      open_url([](const std::string& url) { OpenUrl(url); }) {}

DevicePageServices device_page_services;

// Only the first "%s" is replaced, and the task name is inserted as it is while the text around it
// goes through shown_text; for "Overflow in %s." and name "net\0x" the result is
// shown_text("Overflow in ") + "net" + shown_text("."). Without "%s" the name is dropped.
std::string StackOverflowText(const std::string& task_name) {
    const std::string& text = GetText(152);
    // The name ends at its first zero, as a C string would show it.
    const std::string name = task_name.substr(0, task_name.find('\0'));
    const auto at = text.find("%s");
    if (at == std::string::npos) return shown_text(text);
    return shown_text(text.substr(0, at)) + name + shown_text(text.substr(at + 2));
}

namespace {

// Read on every call, so a scale change applies from the next widget drawn.
float Scale() { return ui_shared.ui_scale.load(); }

const ImVec4 kOpaqueRed(1, 0, 0, 1);

void SectionSeparator() {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
}

void Footer() {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::Spacing();
    centered_text(shown_text(GetText(169)) + " " + ui_shared.version_text);
}

// A light button centred by its unscaled width.
bool CenteredLightButton(TextId label, float width) {
    const std::int32_t colors = push_light_button_colors();
    // The width is scaled here, so callers pass the unscaled size: 120 at scale 1.5 gives 180.
    const bool clicked = centered_button(GetText(label), ImVec2(width * Scale(), 0));
    ImGui::PopStyleColor(colors);
    return clicked;
}

// Unlike CenteredLightButton, the width is used as given (callers scale it), 0 lets ImGui fit the
// text, and the click is reported to the probe under the label.
bool LightButton(const std::string& label, float width) {
    const std::int32_t colors = push_light_button_colors();
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(width, 0));
    ProbeLastItem(label.c_str(), clicked);
    ImGui::PopStyleColor(colors);
    return clicked;
}

void RedText(TextId id) {
    ImGui::PushStyleColor(ImGuiCol_Text, kOpaqueRed);
    localized_text_wrapped(GetText(id));
    ImGui::PopStyleColor();
}

void ProgressBar(float fraction, ImVec2 size) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette_color(34));
    ImGui::ProgressBar(fraction, size);
    ImGui::PopStyleColor();
}

// Almost the full window width, minus 15 scaled pixels, and 20 scaled pixels high.
void JobProgressBar(float fraction) { ProgressBar(fraction, ImVec2(ImGui::GetWindowWidth() - 15 * Scale(), 20 * Scale())); }

void StatusCode(std::int64_t code) {
    // Cast to long long so the value matches %lld whatever std::int64_t is on the platform.
    ImGui::Text("Status code: %lld", static_cast<long long>(code));
    ProbeLastItem("Status code", false, std::to_string(code));
}

}  // namespace

void UI::bootloader_page(UI_Run_State& state, HeadsetDevice& device) {
    DevicePageServices& services = device_page_services;
    if (state.bootloader_page_reset) {
        state.bootloader_page_reset = false;
        state.flash_progress = 0;
        state.flash_state = 0;
        device.expectBootloaderVersion = 0;
        device.bootloaderAck = 0;
    }
    // Cleared on every frame this page is drawn.
    state.restarting_to_bootloader = false;

    if (!state.firmware_update_requested) {
        localized_text(GetText(141));
        const std::string version = device.bootloaderVersion.Get();
        // expectBootloaderVersion marks the request as sent, so while the answer is still empty
        // the version request is queued once, not once per frame.
        if (version.empty() && !device.expectBootloaderVersion) {
            // Under the queue's lock: the device thread must see the flag before the request.
            std::lock_guard lock(device.queueMutex);
            device.expectBootloaderVersion = 1;
            device.reportQueue.push_back(reports::RequestVersion());
        } else if (!version.empty()) {
            ImGui::Text("%s %s", shown_text(GetText(146)).c_str(), version.c_str());
        }
        localized_text(GetText(142));
        localized_text(GetText(143));
        if (CenteredLightButton(61, 120)) device.Restart();
        SectionSeparator();
    }

    // 1 shows progress, 2 shows completion, 0 is ready to start, and any other value is shown as a
    // failure status code.
    const std::int32_t flash = state.flash_state;
    if (flash == 1) {
        centered_text(GetText(82));
        JobProgressBar(static_cast<float>(state.flash_progress.load()));
    } else if (flash == 2) {
        centered_text(GetText(144));
        if (state.firmware_update_requested && CenteredLightButton(61, 120)) {
            state.firmware_update_requested = false;
            device.Restart();
        }
    } else if (flash == 0) {
        if (state.firmware_update_requested) {
            // A requested update starts without a button press.
            services.start_firmware_flash(state, device);
        } else if (CenteredLightButton(60, 120)) {
            state.flash_progress = 0;
            state.flash_state = 0;
            services.start_firmware_flash(state, device);
        }
    } else {
        // The failure drops the request, so the page shows the information section again on the
        // next frame.
        state.firmware_update_requested = false;
        localized_text(GetText(145));
        StatusCode(flash);
    }
    Footer();
}

namespace {

// Leaves DFU mode: the headset is reopened in normal mode and asked to switch the cameras back.
void ExitDfuMode(UI_Run_State& state, HeadsetDevice& device) {
    state.dfu_state = DfuIdle;
    device.ForceReconnect();
    device.EnterCameraDfu();
}

}  // namespace

void UI::dfu_page(UI_Run_State& state, HeadsetDevice& device) {
    DevicePageServices& services = device_page_services;
    // The explanation and the way out of DFU mode are shown only while nothing is pending or
    // running.
    if (!state.camera_update_pending && state.dfu_state == DfuIdle) {
        localized_text(GetText(132));
        localized_text(GetText(133));
        localized_text(GetText(134));
        if (CenteredLightButton(62, 120)) ExitDfuMode(state, device);
        SectionSeparator();
    }

    const std::uint32_t dfu = state.dfu_state;
    switch (dfu) {
        case DfuRunning: {
            centered_text(GetText(83));
            const float progress = state.dfu_progress;
            JobProgressBar(progress);
            // dfu_progress_time records when the progress last moved, by the services' clock.
            if (progress != state.dfu_last_progress) {
                state.dfu_progress_time = services.now_seconds();
                state.dfu_last_progress = progress;
            }
            break;
        }
        case DfuDone:
            centered_text(GetText(135));
            ImGui::Spacing();
            if (CenteredLightButton(63, 220)) {
                device.EnterCameraDfu();
                // The revision is cleared so the verifying step waits for a freshly read one
                // rather than the old one.
                device.cameraFirmwareRevision.Set("");
                state.camera_verify_polls = 0;
                state.dfu_state = DfuVerifying;
            }
            break;
        case DfuVerifying: {
            centered_text(GetText(84));
            ImGui::Spacing();
            std::string revision = device.cameraFirmwareRevision.Get();
            const std::uint64_t now = services.now_seconds();
            // While no revision is known, the USB revision is read at most once per 5 seconds;
            // once CameraVerifyPollLimit reads have found nothing, the update is marked failed and
            // its popup is requested.
            if (revision.empty() && PeriodPassed(now, state.camera_revision_poll_time, 5)) {
                if (state.camera_verify_polls >= AppConstants.CameraVerifyPollLimit) {
                    state.dfu_state = DfuFailed;
                    RequestPopup(state, PopupName::EyetrackingUpdateFailed);
                } else {
                    ++state.camera_verify_polls;
                    revision = GetUsbDeviceRevision("VID_35BD", "PID_0202", device.Config().sysfs_root);
                    device.cameraFirmwareRevision.Set(revision);
                    state.camera_revision_poll_time = now;
                }
            }
            // A revision, whether already known or just read, ends the update: back to idle and
            // the headset reconnected.
            if (!revision.empty()) {
                state.camera_update_pending = false;
                state.dfu_state = DfuIdle;
                device.ForceReconnect();
            }
            break;
        }
        case DfuIdle: {
            // The camera's presence under this vendor and product ID decides the branch: present
            // with a file pending starts that file's update at once, present without one offers
            // the button, absent offers a way back.
            const bool found = FindUsbDevice("VID_35BD", "PID_0282", "", device.Config().sysfs_root).found;
            if (found && state.camera_update_pending) {
                services.start_camera_dfu_update(state, state.camera_firmware_file);
                // Cleared right after starting, so the next frame does not start the update again.
                state.camera_update_pending = false;
            } else if (found) {
                if (CenteredLightButton(60, 120)) services.start_camera_firmware_update(state, device);
            } else {
                centered_text(GetText(136));
                ImGui::Spacing();
                if (CenteredLightButton(56, 100)) {
                    state.camera_update_pending = false;
                    state.dfu_state = DfuIdle;
                    device.waitingForCameraDfu = 0;
                    device.ForceReconnect();
                }
            }
            break;
        }
        default: {
            state.camera_update_pending = false;
            localized_text(GetText(137));
            StatusCode(dfu);
            // Any other value is a failure: an invalid file shows 138, a missing file 139,
            // anything else 140.
            RedText(dfu == DfuFileInvalid ? 138 : dfu == DfuFileMissing ? 139 : 140);
            ImGui::Spacing();
            // A file fault can only be left, since retrying the same file would fail again; other
            // failures offer a new update.
            if (dfu == DfuFileInvalid || dfu == DfuFileMissing) {
                if (LightButton(GetText(62), 120 * Scale())) ExitDfuMode(state, device);
            } else if (LightButton(GetText(60), 120 * Scale())) {
                services.start_camera_firmware_update(state, device);
            }
            break;
        }
    }
    Footer();
}

void UI::device_error_page(UI_Run_State& state, HeadsetDevice& device) {
    DevicePageServices& services = device_page_services;
    if (state.fault_page_reset) {
        state.fault_page_reset = false;
        // The fetch restarts from its first step, and the written flag is cleared so a new report
        // file is made.
        device.crashFetchState = CrashFetchVersion;
        state.crash_report_written = 0;
        device.CrashFetchStep();
    }
    ImGui::PushStyleColor(ImGuiCol_Text, kOpaqueRed);
    localized_text(GetText(147));
    ImGui::PopStyleColor();
    SectionSeparator();

    const std::int32_t fetch = device.crashFetchState;
    // The summary appears only once the fetch has reached the region count step or beyond.
    if (fetch >= CrashFetchRegionCount) {
        // The report file is written once per fetch; the count of appended regions restarts with
        // it.
        if (!state.crash_report_written) {
            state.crash_report_written = 1;
            state.crash_regions_appended = 0;
            state.crash_report_path = WriteCrashReport(device);
        }
        const CrashDump& dump = device.crashDump;
        ImGui::Text("%s %s", shown_text(GetText(148)).c_str(), dump.version.c_str());
        ImGui::Spacing();
        ImGui::Separator();
        localized_text(GetText(149));
        ImGui::SameLine();
        switch (dump.reason) {
            case 0: localized_text(GetText(150)); break;
            case 1: localized_text(GetText(151)); break;
            case 2: {
                const std::string text = StackOverflowText(dump.taskName);
                ImGui::TextUnformatted(text.c_str());
                ProbeLastItem("reason", false, text);
                break;
            }
            default: localized_text(GetText(153)); break;
        }
        ImGui::Separator();
        if (fetch == CrashFetchMemory) {
            localized_text(GetText(85));
            std::uint64_t total = 0;
            for (const CrashRegion& region : dump.regions) total += region.end - region.start;
            // Bytes read over the sum of all region sizes; for regions of 4096 and 4096 bytes with
            // 2048 read, 2048 / 8192 = 0.25. A zero total shows 0 instead of dividing by zero.
            const float fraction = total ? static_cast<float>(device.crashBytesRead.load()) / static_cast<float>(total) : 0;
            ProgressBar(fraction, ImVec2(-FLT_MIN, 0));
        }
        localized_text(GetText(154));
        localized_text(GetText(155));
        ImGui::SameLine();
        if (LightButton(kSupportEmail, 0)) services.open_url(std::string("mailto:") + kSupportEmail);
        localized_text(GetText(156));
        ImGui::SameLine();
        if (LightButton(kProductPage, 0)) services.open_url(std::string("https://") + kProductPage);
        ImGui::SameLine();
        localized_text(GetText(157));
        SectionSeparator();
        if (CenteredLightButton(61, 120)) device.RestartCameras();
    }

    // One finished region per frame, in order, while the reads go on.
    if (device.crashFetchState >= CrashFetchMemory && device.crashRegionIndex > state.crash_regions_appended) {
        AppendCrashRegion(device, state.crash_regions_appended, state.crash_report_path);
        ++state.crash_regions_appended;
    }
    Footer();
}
