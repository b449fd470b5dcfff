#include "VEQTandrel/ui/WindowMode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veq {

namespace {

TEST(WindowMode, ADisplayIsAServerToDrawOnOrAQtPlatformThatNeedsNone) {
    const struct {
        std::map<std::string, std::string> variables;
        bool display;
    } cases[] = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
        // Naming a platform that needs a display server does not make one appear.
        {{{"QT_QPA_PLATFORM", "xcb"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland;xcb"}}, false},
        {{{"QT_QPA_PLATFORM", ""}}, false},
    };
    for (const auto& c : cases) {
        const WindowMode::Environment environment = [&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(WindowMode::hasDisplay(environment), c.display) << c.variables.size();
    }
}

} // namespace

} // namespace veq
