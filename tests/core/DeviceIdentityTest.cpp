#include "VEQTandrel/core/DeviceIdentity.h"

#include "VEQTandrel/core/VEQPaths.h"

#include "support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace veq {

namespace {

using namespace veqtest;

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
    EXPECT_EQ(content.rfind("{\n  \"device_id\" : \"", 0), 0u) << content;
    EXPECT_NE(content.back(), '\n');

    struct stat before {};
    ::stat(path.c_str(), &before);
    const DeviceIdentity second;
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(second.deviceId(), first.deviceId());
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readFile(path), content);
}

TEST(DeviceIdentity, AGivenDirectoryIsUsedInsteadOfTheDataDirectory) {
    ScratchDir data;
    ScratchDir other;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", data.path().c_str());
    const auto directory = other / "nested/identity";
    const DeviceIdentity first(directory);
    EXPECT_TRUE(std::regex_match(first.deviceId(), kUpperUuid)) << first.deviceId();
    EXPECT_EQ(filePermissions(directory / "identity.json"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(data / "identity.json"));
    EXPECT_EQ(DeviceIdentity(directory).deviceId(), first.deviceId());
    EXPECT_NE(DeviceIdentity().deviceId(), first.deviceId());
}

TEST(DeviceIdentity, AValidIdIsTakenAsItComesAndNeverRewritten) {
    ScratchDir scratch;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", scratch.path().c_str());
    for (const std::string content : {R"({"device_id": "abc"})", R"({"device_id":" mixed Case ","x":[1]})"}) {
        writeFile(scratch / "identity.json", content);
        const DeviceIdentity identity;
        EXPECT_EQ(identity.deviceId(), boost::json::parse(content).at("device_id").as_string().c_str());
        EXPECT_EQ(readFile(scratch / "identity.json"), content);
    }
}

TEST(DeviceIdentity, UnusableFilesAreReplacedWithANewId) {
    ScratchDir scratch;
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", scratch.path().c_str());
    for (const char* content : {R"({"device_id":""})", R"({"device_id":42})", R"({"device_id":null})", "[]", "not json",
                                "", "{\"device_id\":\"x\""}) {
        SCOPED_TRACE(content);
        writeFile(scratch / "identity.json", content);
        const DeviceIdentity identity;
        EXPECT_TRUE(std::regex_match(identity.deviceId(), kUpperUuid));
        EXPECT_EQ(boost::json::parse(readFile(scratch / "identity.json")).at("device_id").as_string(),
                  identity.deviceId());
    }
}

TEST(DeviceIdentity, UnwritableFileLocationGivesANewIdEveryTime) {
    // A directory where identity.json should be makes the write fail, for root as well.
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "identity.json/blocker");
    ScopedEnv env("VEQ_TANDREL_DATA_DIR", scratch.path().c_str());
    LogCapture log;
    const DeviceIdentity a;
    const DeviceIdentity b;
    EXPECT_NE(a.deviceId(), b.deviceId());
    EXPECT_TRUE(log.contains("写入失败 identity.json"));
}

} // namespace

} // namespace veq
