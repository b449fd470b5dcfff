/*
 * Exercises how a device id is created, read back and protected in identity.json. Each test
 * prepares a scratch directory, constructs DeviceIdentity on it, directly or through the
 * environment variable, and then compares the id with what is on disk. A usable file is left byte
 * for byte as it was, while an unusable one is moved to a "bad" name before a new id is stored.
 * Where nothing can be stored, construction still yields an id, but a different one each time.
 */
#include "VEQTandrel/core/DeviceIdentity.h"

#include "VEQTandrel/core/IdentityFile.h"
#include "VEQTandrel/core/VEQDebug.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/core/VEQPaths.h"
#include "VEQTandrel/platform/Clock.h"

#include "support/ManualClock.h"
#include "support/StoreTestSupport.h"
#include "support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace veq {

namespace {

using namespace veqtest;

// Matches an upper-case version 4 UUID: the third group starts with the version digit 4, and the
// fourth with 8, 9, A or B, which are the values the variant bits allow.
const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(DeviceIdentity, CreatesAnIdOnceAndKeepsTheFileUntouched) {
    ScratchDir scratch;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", scratch.path().c_str());
    const DeviceIdentity first;
    EXPECT_TRUE(std::regex_match(first.deviceId(), kUpperUuid)) << first.deviceId();
    EXPECT_FALSE(first.displayName().empty());
    const auto path = scratch / "identity.json";
    EXPECT_EQ(filePermissions(path), 0600u);
    const auto content = readFile(path);
    const auto object = boost::json::parse(content).as_object();
    EXPECT_EQ(object.at("device_id").as_string(), first.deviceId());
    EXPECT_TRUE(object.at("created_at").is_int64());
    // Pins the exact text layout, including the two-space indent and the spaces around the colon,
    // which parsing alone would not notice.
    EXPECT_EQ(content.rfind("{\n  \"device_id\" : \"", 0), 0u) << content;
    EXPECT_NE(content.back(), '\n');

    struct stat before {};
    ::stat(path.c_str(), &before);
    const DeviceIdentity second;
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(second.deviceId(), first.deviceId());
    // The same inode shows that the second construction did not swap in a new file by renaming,
    // which equal content alone could not reveal.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile(path), content);
}

TEST(DeviceIdentity, AGivenDirectoryIsUsedInsteadOfTheDataDirectory) {
    ScratchDir data;
    ScratchDir other;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", data.path().c_str());
    // Neither level of this path exists yet, so the constructor has to create both.
    const auto directory = other / "nested/identity";
    const DeviceIdentity first(directory);
    EXPECT_TRUE(std::regex_match(first.deviceId(), kUpperUuid)) << first.deviceId();
    EXPECT_EQ(filePermissions(directory / "identity.json"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(data / "identity.json"));
    EXPECT_EQ(DeviceIdentity(directory).deviceId(), first.deviceId());
    // The default constructor reads the data directory, which is still empty at this point, so it
    // creates an id of its own.
    EXPECT_NE(DeviceIdentity().deviceId(), first.deviceId());
}

// The id need not be a UUID: spaces, mixed case and extra members are accepted as they stand. All
// cases reuse one directory, each overwriting the file of the case before.
TEST(DeviceIdentity, AValidIdIsTakenAsItComesAndNeverRewritten) {
    ScratchDir scratch;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", scratch.path().c_str());
    for (const std::string content : {R"({"device_id": "abc"})", R"({"device_id":" mixed Case ","x":[1]})",
                                      "{\"device_id\" : \"edited\"}\n", " \t{\"device_id\":\"spaced\"}\r\n\n "}) {
        writeFile(scratch / "identity.json", content);
        const DeviceIdentity identity;
        EXPECT_EQ(identity.deviceId(), boost::json::parse(content).at("device_id").as_string().c_str());
        EXPECT_EQ(readFile(scratch / "identity.json"), content);
    }
}

// A valid id survives whatever else the file holds: replacing it would unpair every phone.
TEST(DeviceIdentity, AValidIdIsKeptWhateverTheFileSize) {
    const std::string padding(3 << 20, ' ');
    // The last case is sized to 64 KiB: 28 bytes before the filler, 65536 - 30 = 65506 bytes of
    // filler and 2 closing bytes make exactly 65536. The two line feeds then fall beyond that
    // boundary and must still count as harmless white space.
    const std::string cases[] = {
        R"({"device_id":"KEEP-ME","notes":")" + std::string(2 << 20, 'x') + R"("})",
        "{" + padding + R"("device_id" : "KEEP-ME")" + padding + "}",
        R"({"big":[)" + std::string(1 << 20, '1') + R"(],"device_id":"KEEP-ME"})",
        // The object ends exactly where one read of the file ends, and white space follows.
        R"({"device_id":"KEEP-ME","p":")" + std::string((64 << 10) - 30, 'p') + "\"}\n\n",
    };
    for (const auto& content : cases) {
        ScratchDir scratch;
        writeFile(scratch / "identity.json", content);
        EXPECT_EQ(DeviceIdentity(scratch.path()).deviceId(), "KEEP-ME");
        EXPECT_EQ(readFile(scratch / "identity.json"), content);
        EXPECT_TRUE(filesStartingWith(scratch.path(), "identity.json.bad-").empty());
    }
}

// What cannot be used is kept aside, never silently replaced: it may be the only record of the id
// the paired phones know.
TEST(DeviceIdentity, AnUnusableFileIsSetAsideBeforeANewIdIsWritten) {
    // One byte over the limit is enough to make an otherwise well-formed id unusable.
    const std::string tooLong = R"({"device_id":")" + std::string(IdentityFile::kMaxDeviceIdBytes + 1, 'A') + R"("})";
    // The cases cover wrong types, an id that is repeated with a wrong type or sits below the top
    // level, documents that are not objects, truncated or trailing text, invalid UTF-8 and nesting
    // one level past the limit.
    const std::string cases[] = {
        R"({"device_id":""})",
        R"({"device_id":42})",
        R"({"device_id":null})",
        R"({"device_id":{"id":"x"}})",
        R"({"device_id":"first","device_id":7})",
        R"({"nested":{"device_id":"x"}})",
        "[]",
        R"(["device_id","x"])",
        "not json",
        "",
        R"({"device_id":"x")",
        R"({"device_id":"x"} trailing)",
        "{\"device_id\":\"\xff\"}",
        std::string(VEQJson::kMaxDepth + 1, '[') + std::string(VEQJson::kMaxDepth + 1, ']'),
        tooLong,
    };
    for (const auto& content : cases) {
        // The trace shows only the first 60 bytes, as some cases are long.
        SCOPED_TRACE(content.substr(0, 60));
        ScratchDir scratch;
        writeFile(scratch / "identity.json", content);
        LogCapture log;
        const DeviceIdentity identity(scratch.path());
        EXPECT_TRUE(std::regex_match(identity.deviceId(), kUpperUuid));
        EXPECT_EQ(boost::json::parse(readFile(scratch / "identity.json")).at("device_id").as_string(),
                  identity.deviceId());
        const auto aside = filesStartingWith(scratch.path(), "identity.json.bad-");
        ASSERT_EQ(aside.size(), 1u);
        // The old bytes must survive unchanged under the new name, so an id in a damaged file can
        // still be recovered by hand.
        EXPECT_EQ(readFile(scratch / aside[0]), content);
        EXPECT_EQ(filePermissions(scratch / aside[0]), 0600u);
        EXPECT_TRUE(log.contains("identity.json 无法使用，已另存为 " + aside[0] + "，生成新的设备 ID"));
    }
}

TEST(DeviceIdentity, ADirectoryInThePlaceOfTheFileIsSetAsideToo) {
    ScratchDir scratch;
    // Writing below identity.json turns that name into a directory, which has to be moved together
    // with its content.
    writeFile(scratch / "identity.json/inside", "kept");
    const DeviceIdentity identity(scratch.path());
    const auto aside = filesStartingWith(scratch.path(), "identity.json.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(scratch / aside[0] / "inside"), "kept");
    // A second construction finds the same id, which shows that the freed name now holds a proper
    // file.
    EXPECT_EQ(DeviceIdentity(scratch.path()).deviceId(), identity.deviceId());
}

TEST(DeviceIdentity, AnUnusableFileThatCannotBeSetAsideIsNeverOverwritten) {
    ScratchDir scratch;
    writeFile(scratch / "identity.json", "damaged");
    // Every name the file could be set aside under at this second is taken.
    const ManualClock clock;
    // The suffix is the clock's time in whole seconds. The manual clock is also handed to both
    // identities, so the names computed here are the ones they will try.
    const auto base = "identity.json.bad-" + std::to_string(UnixTime::wholeSeconds(clock.now()));
    writeFile(scratch / base, "");
    // Together with the bare name this occupies 101 names, the bare one and .1 to .100.
    for (int clash = 1; clash <= 100; ++clash)
        writeFile(scratch / (base + "." + std::to_string(clash)), "");
    LogCapture log;
    const DeviceIdentity first(scratch.path(), clock.clock());
    const DeviceIdentity second(scratch.path(), clock.clock());
    EXPECT_TRUE(std::regex_match(first.deviceId(), kUpperUuid));
    EXPECT_NE(first.deviceId(), second.deviceId()) << "the new id is this run's alone";
    EXPECT_EQ(readFile(scratch / "identity.json"), "damaged");
    EXPECT_TRUE(log.contains("identity.json 无法使用，且无法另存"));
}

TEST(DeviceIdentity, AnIdWithControlCharactersIsKeptButNeverLoggedRaw) {
    ScratchDir scratch;
    // The id mixes an escape, a bell, a line feed and U+009B, a control character that takes two
    // bytes in UTF-8.
    const std::string id = "MAC\x1b]0;owned\x07\nfake line\xc2\x9b";
    writeFile(scratch / "identity.json", boost::json::serialize(boost::json::object{{"device_id", id}}));
    const DeviceIdentity identity(scratch.path());
    EXPECT_EQ(identity.deviceId(), id);
    // Capture starts after construction, so the single line expected below is the one logged here.
    LogCapture log;
    VEQDebug::log("deviceId = " + identity.deviceId());
    ASSERT_EQ(log.lines().size(), 1u);
    // U+009B appears as one escape and not two, so escaping works on characters rather than bytes,
    // and the line feed cannot start a second log line.
    EXPECT_EQ(log.lines()[0], "deviceId = MAC\\u001B]0;owned\\u0007\\u000Afake line\\u009B");
}

TEST(DeviceIdentity, UnwritableDataDirectoryGivesANewIdEveryTime) {
    // A data directory below a regular file can be neither made nor written, for root as well.
    ScratchDir scratch;
    writeFile(scratch / "file", "");
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", (scratch / "file/data").c_str());
    LogCapture log;
    const DeviceIdentity a;
    const DeviceIdentity b;
    // Nothing could be stored, so the second object has no earlier id to find.
    EXPECT_NE(a.deviceId(), b.deviceId());
    EXPECT_TRUE(log.contains("写入失败 identity.json"));
}

} // namespace

} // namespace veq
