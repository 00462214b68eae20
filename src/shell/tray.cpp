/*
 * Builds the tray icon's spec from embedded images and the version text, registers it with the
 * shell and acts on menu choices. setup_tray checks the images in the finished spec before it
 * hands the spec over. Menu choices come back through a callback by item id, while icon changes go
 * by a state's position in the image table.
 */
#include "shell/tray.hpp"

#include <array>

#include "embedded/embedded.hpp"
#include "version/version.hpp"

namespace korvel::tray {

namespace {

struct StateImage {
    std::string_view name;
    std::string_view file;
};

// Image names double as file names in the shell's runtime folder.
constexpr std::array<StateImage, 3> kImages = {{
    {"korvel-tray-idle", "icons/tray-idle.png"},
    {"korvel-tray-busy", "icons/tray-busy.png"},
    {"korvel-tray-error", "icons/tray-error.png"},
}};

}  // namespace

std::string tray_label(std::string_view full_version) {
    // Without a "+", find gives npos and substr keeps the whole text; "1.4.0+abc" becomes "Korvel
    // v1.4.0".
    return "Korvel v" + std::string(full_version.substr(0, full_version.find('+')));
}

shell::TraySpec tray_spec(std::string_view full_version) {
    using Item = shell::TrayMenuItem;
    shell::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.tooltip = std::string(kTooltip);
    for (const StateImage& image : kImages)
        spec.images.push_back({std::string(image.name), embedded::file(image.file)});
    spec.initial_image = std::string(kImages[kIdle].name);
    spec.initial_template = true;
    spec.menu = {
        {Item::Kind::Item, "", tray_label(full_version), false},       {Item::Kind::Separator},
        {Item::Kind::Item, std::string(kShowId), "Show Window", true}, {Item::Kind::Separator},
        {Item::Kind::Item, std::string(kQuitId), "Quit", true},
    };
    return spec;
}

Status setup_tray(shell::Shell& shell) {
    shell::TraySpec spec = tray_spec(version::VersionInfo::current().full_string);
    for (const shell::TrayImage& image : spec.images)
        if (image.png.empty())
            return fail(ErrorKind::NotFound, "tray image {} is not carried in the program", image.name);
    // The handler holds shell by reference, so shell must outlive every call the tray can make to
    // it.
    return shell.create_tray(std::move(spec), [&shell](std::string_view id) { handle_tray_event(shell, id); });
}

void update_tray_icon(shell::TrayControl& tray, std::uint8_t state) {
    // The state indexes kImages, so its rows must stay in the order kIdle, kBusy, kError.
    if (state >= kImages.size()) return;
    tray.set_tray_icon(kTrayId, kImages[state].name, state == kIdle);
}

void handle_tray_event(shell::Shell& shell, std::string_view id) {
    const std::string_view main = shell::kMainWindow;
    if (id == kShowId) {
        if (!shell.has_window(main)) return;
        shell.show_window(main);
        shell.unminimize_window(main);
        shell.focus_window(main);
    } else if (id == kQuitId) {
        shell.exit_process(0);
    }
}

}  // namespace korvel::tray
