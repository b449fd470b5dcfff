/*
 * Checks the machine name and the kernel version text. The name rows write firmware files into a
 * scratch folder and pass that folder to machineName, so the results do not depend on the machine
 * that runs them.
 */
#include "VEQTandrel/platform/MachineInfo.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace veq {

namespace {

// A firmware that says nothing must not leave the model text starting with its separator.
TEST(MachineInfo, NameIsTheProductThenTheBoardThenLinux) {
    const struct {
        const char* label;
        // nullopt means the file is not written at all, which is a different case from a file
        // holding only blanks.
        std::optional<std::string> product;
        std::optional<std::string> board;
        std::string expected;
    } cases[] = {
        {"product", "Standard PC (Q35 + ICH9, 2009)\n", "Board\n", "Standard PC (Q35 + ICH9, 2009)"},
        {"no product file", std::nullopt, "  X570 AORUS ELITE \n", "X570 AORUS ELITE"},
        {"blank product", " \n", "B450M\n", "B450M"},
        {"product of NUL bytes", std::string(3, '\0'), "B450M", "B450M"},
        {"neither file", std::nullopt, std::nullopt, "Linux"},
        {"both blank", "\n", "\t\n", "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each row, so a file from an earlier row cannot stand in for one that
        // should be absent.
        veqtest::ScratchDir dmi;
        if (c.product) veqtest::writeFile(dmi / "product_name", *c.product);
        if (c.board) veqtest::writeFile(dmi / "board_name", *c.board);
        EXPECT_EQ(platform::machineName(dmi.path()), c.expected);
    }
}

TEST(MachineInfo, KernelVersionIsMajorDotMinor) {
    const auto version = platform::kernelMajorMinor();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 1) << version;
}

} // namespace

} // namespace veq
