#include "VEQTandrel/selftest/KrhSyntheticArchive.h"

#include "VEQTandrel/core/Bytes.h"
#include "VEQTandrel/core/VEQJson.h"
#include "VEQTandrel/platform/FileSystem.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace veq {

namespace KrhSyntheticArchive {

namespace {

struct Event {
    const char* type;
    std::int64_t seq;
    std::int64_t time;
    boost::json::object data;
};

boost::json::object header(std::string_view id, std::int64_t version, std::int64_t createdAt,
                           std::optional<std::string_view> cwd = std::nullopt) {
    boost::json::object record{{"type", "session/header"}, {"version", version}, {"id", id},
                               {"createdAt", createdAt},   {"isSeeded", false},  {"delegationDepth", 0}};
    if (cwd) record["cwd"] = *cwd;
    return record;
}

std::string logText(const boost::json::object& head, const std::vector<Event>& events) {
    std::string text = VEQJson::serialize(head);
    for (const auto& event : events) {
        const boost::json::object record{
            {"type", event.type}, {"seq", event.seq}, {"time", event.time}, {"data", event.data}};
        text += "\n" + VEQJson::serialize(record);
    }
    return text + "\n";
}

// A session's folder and its project's, one level each and never the root: a run that is interrupted
// removes its root, and nothing may make it again before the process ends.
void makeSessionFolder(const std::filesystem::path& session) {
    std::error_code ignored;
    std::filesystem::create_directory(session.parent_path(), ignored);
    std::filesystem::create_directory(session, ignored);
}

void writeText(const std::filesystem::path& file, std::string_view text) {
    makeSessionFolder(file.parent_path());
    static_cast<void>(platform::writeFileAtomically(file, veq::bytesOf(text)));
}

// The adapter dates a session by its log's modification time.
void setModified(const std::filesystem::path& file, std::int64_t unixSeconds) {
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) return;
    const auto time = std::chrono::sys_seconds(std::chrono::seconds(unixSeconds));
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(time), ignored);
}

} // namespace

bool write(const std::filesystem::path& root, const KrhCompressor::Config& compressor) {
    const auto project = root / "--Users-test-projA--";
    writeText(
        project / "sess-alpha" / "session.v3.jsonl",
        logText(header("sess-alpha", 3, 1765000000, "/Users/test/kestrune-harness/default-workspace/MorvaneApp"),
                {
                    {"user/message", 0, 1765000001, {{"content", "帮我重构登录模块，先看现有实现"}}},
                    {"assistant/message", 1, 1765000005, {{"content", "好的，我先读一下相关文件。"}}},
                    {"tool/call", 2, 1765000006, {{"name", "read"}, {"content", "Sources/Auth/LoginService.swift"}}},
                    {"tool/result", 3, 1765000007, {{"content", "读取成功，共 240 行"}}},
                    {"todo/write", 4, 1765000008, {{"content", "1. 拆分校验逻辑 2. 补测试"}}},
                    {"turn/end", 5, 1765000010, {}},
                }));

    const auto beta = project / "sess-beta";
    makeSessionFolder(beta);
    const bool compressed = KrhCompressor::makeZstd(
        logText(header("sess-beta", 2, 1765000100),
                {
                    {"session/title", 0, 1765000101, {{"title", "修复导出 CSV 乱码"}}},
                    {"user/message", 1, 1765000102, {{"content", "导出中文乱码了"}}},
                    {"assistant/message", 2, 1765000103, {{"content", "是 BOM 问题，我给 writer 加 utf-8-sig。"}}},
                }),
        beta / "session.v2.jsonl.zstd", root, compressor);
    writeText(beta / "session.jsonl", "{\"type\":\"session/header\",\"version\":0,\"id\":\"sess-beta\",\"createdAt\":1,"
                                      "\"isSeeded\":false,\"delegationDepth\":0}\n");

    const auto gamma = root / "_no-cwd_" / "sess-gamma" / "session.v3.jsonl";
    writeText(gamma, logText(header("sess-gamma", 3, 1765000200), {}));

    // Newest first the sessions are alpha, gamma, beta: not the order of their ids, of their creation
    // times or of their writing (all alpha, beta, gamma), either way round, so a listing sorted by any
    // of those fails the order check. Each log was last changed at or after its last record.
    setModified(project / "sess-alpha" / "session.v3.jsonl", 1765000300);
    setModified(beta / "session.v2.jsonl.zstd", 1765000103);
    setModified(beta / "session.jsonl", 1765000103);
    setModified(gamma, 1765000200);
    return compressed;
}

} // namespace KrhSyntheticArchive

} // namespace veq
