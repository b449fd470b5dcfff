/*
 * Feeds a table of environments to LaunchPorts::fromEnvironment and compares either the resulting
 * pair of ports or the exact error text. A map stands in for the process environment and is handed
 * over as a lookup callback. The error column counts only in rows whose ports are absent.
 */
#include "VEQTandrel/app/LaunchPorts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veq {

namespace {

TEST(LaunchPorts, EnvironmentMovesThePortsOnlyToRealPortNumbers) {
    const struct {
        std::map<std::string, std::string> environment;
        std::optional<LaunchPorts> ports; // absent: refused
        const char* error;
    } cases[] = {
        {{}, LaunchPorts{6769, 6770}, ""},
        {{{"VEQ_TANDREL_PORT", ""}, {"VEQ_TANDREL_WS_PORT", ""}}, LaunchPorts{6769, 6770}, ""},
        {{{"VEQ_TANDREL_PORT", "17001"}}, LaunchPorts{17001, 6770}, ""},
        {{{"VEQ_TANDREL_PORT", "1"}, {"VEQ_TANDREL_WS_PORT", "65535"}}, LaunchPorts{1, 65535}, ""},
        {{{"VEQ_TANDREL_PORT", "0"}},
         std::nullopt,
         "BAD_PARAMS: VEQ_TANDREL_PORT 应为 1 到 65535 的端口号，而不是 \"0\""},
        {{{"VEQ_TANDREL_WS_PORT", "65536"}},
         std::nullopt,
         "BAD_PARAMS: VEQ_TANDREL_WS_PORT 应为 1 到 65535 的端口号，而不是 \"65536\""},
        {{{"VEQ_TANDREL_PORT", "+80"}},
         std::nullopt,
         "BAD_PARAMS: VEQ_TANDREL_PORT 应为 1 到 65535 的端口号，而不是 \"+80\""},
        {{{"VEQ_TANDREL_PORT", " 80"}},
         std::nullopt,
         "BAD_PARAMS: VEQ_TANDREL_PORT 应为 1 到 65535 的端口号，而不是 \" 80\""},
        {{{"VEQ_TANDREL_PORT", "0080"}}, LaunchPorts{80, 6770}, ""},
        {{{"VEQ_TANDREL_PORT", "99999999999999999999"}},
         std::nullopt,
         "BAD_PARAMS: VEQ_TANDREL_PORT 应为 1 到 65535 的端口号，而不是 \"9999999999999999…\""},
    };
    for (const auto& c : cases) {
        // A name the map lacks gives nullptr, as getenv does, while a variable set to an empty
        // string gives a pointer to "". The first two rows expect the defaults 6769 and 6770 for
        // both. The pointer stays valid because the map entry outlives the call.
        const auto ports = LaunchPorts::fromEnvironment([&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        SCOPED_TRACE(testing::PrintToString(c.environment));
        // Must stop the test on a mismatch, since the branches below read the value or the error.
        ASSERT_EQ(ports.ok(), c.ports.has_value());
        if (c.ports)
            EXPECT_EQ(*ports, *c.ports);
        else
            EXPECT_EQ(ports.error().description(), c.error);
    }
}

} // namespace

} // namespace veq
