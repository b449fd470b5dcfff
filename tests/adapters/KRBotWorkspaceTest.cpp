/*
 * Two tables of inputs and expected results pin how the adapter turns a session's directory key
 * into readable text and how it names the workspace. The second test builds on the first: a name
 * taken from a key comes from its decoded form. Rows are independent, and a failed one does not
 * stop those after it.
 */
#include "VEQTandrel/adapters/KRBotAdapter.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace veq {

namespace {

// Two dashes come off each end, so five dashes leave one. A tilde with four hex digits of either
// case becomes that UTF-16 unit in UTF-8, except surrogates: ~D800 and ~DFFF stay as written,
// while ~d7ff, just below them, is decoded. A tilde that starts no such escape is kept, and the
// next one is still tried.
TEST(KRBotWorkspace, DecodesDirectoryKeys) {
    struct Case {
        const char* key;
        const char* decoded;
    };
    const Case cases[] = {
        {"--Users-x-~91CF~5316~7B56~7565--", "Users-x-量化策略"},
        {"--", ""},
        {"", ""},
        {"----", ""},
        {"-----", "-"},
        {"--a--b--", "a--b"},
        {"no-dashes~0041~0062", "no-dashesAb"},
        {"--~zz12~12~--", "~zz12~12~"},
        {"~D800~DFFF~d7ff", "~D800~DFFF\xED\x9F\xBF"},
        {"~~0041", "~A"},
        {"~004", "~004"},
        // The digit carries a combining mark, so it is no hex digit: nothing is decoded.
        {"~004"
         "1\xCC\x81",
         "~004"
         "1\xCC\x81"},
        {"_no-cwd_", "_no-cwd_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(KRBotAdapter::decodeDirKey(c.key), c.decoded);
    }
}

TEST(KRBotWorkspace, NamesTheWorkspaceFromCwdThenFromTheKey) {
    // A fixed home keeps the rows independent of the machine, and /home/user2 shares its
    // characters without lying below it.
    veqtest::ScopedEnv home("HOME", "/home/u");
    struct Case {
        const char* name;
        std::optional<std::string> cwd;
        std::optional<std::string> key;
        std::string expected;
    };
    // A usable cwd wins over the key. From a key, the expected name is the last dash-separated
    // part that is no container name: in Users-x-my-app-src, src and app are passed over, giving
    // my.
    const Case cases[] = {
        {"folder after default-workspace",
         "/Users/x/kestrune-harness/default-workspace/LunvaraApp/output",
         {},
         "LunvaraApp"},
        {"project right after default-workspace",
         "/Users/test/kestrune-harness/default-workspace/MorvaneApp",
         {},
         "MorvaneApp"},
        {"default-workspace itself", "/Users/x/kestrune-harness/default-workspace/", {}, "默认工作区"},
        {"bot folder", "/Users/x/.krh/bot/workspace", {}, "Bot 工作区"},
        {"harness home", "/Users/x/.krh", {}, "Bot 工作区"},
        {"first folder below home", "/home/u/code/proj", "--ignored--", "code"},
        {"home prefix only at a component boundary", "/home/user2/proj", {}, "home"},
        {"home itself lets the key decide", "/home/u", "--Users-x-proj--", "proj"},
        {"home with a trailing slash", "/home/u/", "--k--", "k"},
        {"outside home: first component", "/opt/work/proj", {}, "opt"},
        {"bot folder name mapped", "/home/u/bot-workspace/x", {}, "Bot 工作区"},
        {"display mapping ignores case", "/KRH-Bot-Workspace/x", {}, "Bot 工作区"},
        {"empty cwd falls to the key", "", "--Users-x-app--", "x"},
        {"key with Chinese after containers",
         {},
         "--Users-x-Documents-kestrune-harness-default-workspace-~5C0F~8BF4~521B~4F5C--",
         "小说创作"},
        {"hyphenated project names split", {}, "--Users-x-my-app-src--", "my"},
        {"only container names: the last", {}, "--output-src--", "src"},
        {"bot-workspace anywhere, any case", {}, "--Users-x-Bot-Workspace-y--", "Bot 工作区"},
        // The Kelvin sign lower-cases to k, as full Unicode lower-casing does.
        {"Unicode lower-casing", {}, "--a-bot-wor\xE2\x84\xAAspace--", "Bot 工作区"},
        {"container names in any case", {}, "--proj-SRC-Output--", "proj"},
        {"key without cwd", {}, "_no-cwd_", "cwd_"},
        {"key of dashes only", {}, "-----", "-"},
        {"nothing", {}, {}, ""},
        {"empty key", {}, "", ""},
        {"bare dashes", {}, "--", ""},
    };
    for (const auto& c : cases) {
        // All rows share one expectation, so the trace tells which failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KRBotAdapter::workspaceName(c.cwd, c.key), c.expected);
    }
}

} // namespace

} // namespace veq
