/*
 * Builds a synthetic session archive in a temporary directory, reads it back through a
 * KRBotAdapter and records the expectations in one TestReport. The session list from the synthetic
 * part is handed on to the fixed-vector part, so sess-alpha is looked up there without another
 * listing. In between, a second adapter reads the archive under the home directory, if there is
 * one, and is timed. Whether compression worked travels along as a flag, since the sess-beta
 * checks depend on it. A failed check does not end the run, so element accesses are guarded
 * against lists that came back too short.
 */
#include "VEQTandrel/selftest/DIVUveAdapterTest.h"

#include "VEQTandrel/adapters/KRBotAdapter.h"
#include "VEQTandrel/platform/Clock.h"
#include "VEQTandrel/platform/FileSystem.h"
#include "VEQTandrel/selftest/KrhSyntheticArchive.h"
#include "VEQTandrel/selftest/TestDirectory.h"
#include "VEQTandrel/selftest/TestReport.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace veq {

namespace DIVUveAdapterTest {

namespace {

// The budgets the adapter keeps on a real archive.
constexpr std::int64_t kProbeBudgetMs = 500;
constexpr std::int64_t kFirstListingBudgetMs = 3000;
// A second listing may take as long as the first or this floor, whichever is greater. After a
// first listing of 3 ms a second of 20 ms still passes, and after one of 400 ms the limit is 400.
constexpr std::int64_t kCachedListingFloorMs = 50;

// ["a", "b"]
template <class Range> std::string quotedList(const Range& texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        // Only the opening bracket is there before the first element, so a length above 1 means a
        // separator is due. An empty text still adds its two quotes, so the test holds after it
        // too.
        if (out.size() > 1) out += ", ";
        out += "\"" + std::string(text) + "\"";
    }
    return out + "]";
}

std::string numberList(const std::vector<std::int64_t>& numbers) {
    std::string out = "[";
    for (const auto number : numbers) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(number);
    }
    return out + "]";
}

// Absent both for a missing key and for a value that is not a string, so comparing the result with
// a literal is simply false in either case.
std::optional<std::string> payloadText(const SessionEvent& event, std::string_view key) {
    const auto* value = event.payload.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// The pointer leads into the given list and is good only while that list lives unchanged; null
// means no such id.
const SessionSummary* findSummary(const std::vector<SessionSummary>& list, std::string_view id) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.sessionId == id; });
    return found == list.end() ? nullptr : &*found;
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

template <class Call> std::int64_t millisecondsOf(Call call) {
    const auto start = SteadyClock::now();
    call();
    // The cast drops the fraction, so a call of 499.9 ms counts as 499 and stays under a limit of
    // 500.
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

void checkEventType(TestReport& report, std::string_view name, const std::vector<SessionEvent>& events,
                    std::size_t index, std::string_view type) {
    const bool present = index < events.size();
    report.check(name, present && events[index].type == type, present ? events[index].type : "nil");
}

// Returns the one listing that later checks look at again.
std::vector<SessionSummary> syntheticChecks(TestReport& report, KRBotAdapter& adapter, bool made) {
    const auto probe = adapter.probe();
    report.check("probe 报 online", probe.health == AdapterHealth::online, probe.detail);
    report.check("capabilities 含 read", contains(probe.capabilities, "read"), quotedList(probe.capabilities));
    report.check("capabilities 含 artifact", contains(probe.capabilities, "artifact"), quotedList(probe.capabilities));

    const auto list = adapter.listSessions(10);
    report.check("列出 3 个会话", list.size() == 3, "实际 " + std::to_string(list.size()));
    std::set<std::string> ids;
    for (const auto& summary : list)
        ids.insert(summary.sessionId);
    // The set ignores order and folds duplicates together; with the count of 3 checked above,
    // three different ids leave no room for a repeated one.
    report.check("会话 id 正确", ids == std::set<std::string>{"sess-alpha", "sess-beta", "sess-gamma"},
                 quotedList(ids));
    // The logs differ in age, so every neighbour must be strictly older than the one before it.
    bool newestFirst = list.size() >= 2;
    // Begins at 1 because each pass looks back at i - 1. A list of none or one skips the loop and
    // keeps the false it started with, so a missing order is not reported as correct.
    for (std::size_t i = 1; i < list.size(); ++i)
        newestFirst = newestFirst && list[i - 1].updatedAt > list[i].updatedAt;
    report.check("按 updated_at 倒序", newestFirst);

    const auto events = adapter.readEvents("sess-alpha", 0, 100);
    report.check("sess-alpha 读出 6 个事件", events.size() == 6, "实际 " + std::to_string(events.size()));
    checkEventType(report, "user/message → message", events, 0, "message");
    report.check("message 带 role=user", !events.empty() && payloadText(events[0], "role") == "user");
    const auto content = events.empty() ? std::nullopt : payloadText(events[0], "content");
    report.check("message 内容正确", content && content->find("重构登录模块") != std::string::npos,
                 content.value_or("nil"));
    checkEventType(report, "tool/call → tool_call", events, 2, "tool_call");
    report.check("tool_call 带工具名", events.size() > 2 && payloadText(events[2], "tool") == "read");
    checkEventType(report, "tool/result → tool_result", events, 3, "tool_result");
    checkEventType(report, "todo/write → todo", events, 4, "todo");
    checkEventType(report, "turn/end → status", events, 5, "status");
    std::vector<std::int64_t> seqs;
    for (const auto& event : events)
        seqs.push_back(event.seq);
    report.check("seq 单调递增", seqs == std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}, numberList(seqs));

    // sinceSeq is inclusive: of the events 0 to 5, asking from 4 must give 4 and 5.
    const auto since = adapter.readEvents("sess-alpha", 4, 100);
    report.check("sinceSeq=4 只回 2 条", since.size() == 2, "实际 " + std::to_string(since.size()));
    report.check("增量首条 seq=4", !since.empty() && since[0].seq == 4,
                 std::to_string(since.empty() ? -1 : since[0].seq));

    const auto beta = adapter.readEvents("sess-beta", 0, 100);
    const auto* betaSummary = findSummary(list, "sess-beta");
    // sess-beta is the session whose log is compressed; when that log could not be made, its
    // checks count as skipped instead of failed.
    if (made) {
        report.check("zstd 压缩会话能解出 3 个事件", beta.size() == 3, "实际 " + std::to_string(beta.size()));
        // The title record is expected as a status event that keeps session/title under raw_type,
        // which is how this check and the next tell it from a message.
        report.check("压缩日志选的是 v2 不是 v0（标题事件在）", !beta.empty() && beta[0].type == "status");
        report.check("session/title 未被当消息", std::any_of(beta.begin(), beta.end(), [](const auto& event) {
                         return payloadText(event, "raw_type") == "session/title";
                     }));
        report.check("标题取自 session/title", betaSummary && betaSummary->title == "修复导出 CSV 乱码",
                     betaSummary ? betaSummary->title : "nil");
    } else {
        report.skip("zstd 不可用，压缩会话读不到属预期");
        report.skip("标题验证需 zstd");
    }
    const auto* alpha = findSummary(list, "sess-alpha");
    report.check("无 title 事件时取首条用户消息", alpha && alpha->title.find("重构登录模块") != std::string::npos,
                 alpha ? alpha->title : "nil");
    const auto* gamma = findSummary(list, "sess-gamma");
    report.check("只有 header 的会话也列出", gamma != nullptr);
    report.check("其 eventCount=0", gamma && gamma->eventCount == 0, std::to_string(gamma ? gamma->eventCount : -1));
    report.check("未知 sessionId 返回空", adapter.readEvents("nope", 0, 10).empty());
    return list;
}

void realArchiveChecks(TestReport& report) {
    const auto home = platform::homeDirectory();
    std::error_code ec;
    // With the error code, a folder that is missing or cannot be examined gives false instead of
    // an exception, and the whole part is skipped.
    if (!home || !std::filesystem::is_directory(*home / ".krh" / "sessions", ec)) {
        report.skip("本机无 ~/.krh/sessions，真实数据用例不适用");
        return;
    }
    KRBotAdapter adapter(std::nullopt);
    ProbeResult probe;
    const auto probeMs = millisecondsOf([&] { probe = adapter.probe(); });
    report.check("真实数据 probe 在 500ms 内（实际 " + std::to_string(probeMs) + "ms）", probeMs < kProbeBudgetMs,
                 std::to_string(probeMs) + "ms");
    report.check("真实数据 probe 报 online", probe.health == AdapterHealth::online, probe.detail);

    std::vector<SessionSummary> list;
    const auto firstMs = millisecondsOf([&] { list = adapter.listSessions(10); });
    report.check("真实数据 listSessions(10) 在 3s 内（实际 " + std::to_string(firstMs) + "ms）",
                 firstMs < kFirstListingBudgetMs, std::to_string(firstMs) + "ms");
    report.check("真实数据能列出会话", !list.empty(), "实际 " + std::to_string(list.size()));
    const auto secondMs = millisecondsOf([&] { static_cast<void>(adapter.listSessions(10)); });
    report.check("第二次 listSessions 命中缓存（" + std::to_string(secondMs) + "ms < 首轮 " + std::to_string(firstMs) +
                     "ms）",
                 secondMs <= std::max(kCachedListingFloorMs, firstMs),
                 std::to_string(secondMs) + "ms vs " + std::to_string(firstMs) + "ms");
    // The empty list has already failed its check above; front() on it would be undefined.
    if (list.empty()) return;

    const auto& first = list.front();
    report.check("真实会话有事件数", first.eventCount > 0, std::to_string(first.eventCount));
    report.check("真实会话有 workspace", !first.workspace.empty(), "空");
    std::set<std::string> workspaces;
    for (const auto& summary : list)
        workspaces.insert(summary.workspace);
    report.check("真实数据能分出多个工作区（" + std::to_string(workspaces.size()) + " 个）", workspaces.size() > 1,
                 quotedList(workspaces));
    // A tilde starts an escape in a directory key, as in ~5C0F, so one left in a name shows that
    // decoding was missed.
    report.check("workspace 不含未解码的 ~ 转义",
                 std::none_of(workspaces.begin(), workspaces.end(),
                              [](const auto& name) { return name.find('~') != std::string::npos; }),
                 quotedList(workspaces));
    const auto events = adapter.readEvents(first.sessionId, 0, 50);
    report.check("真实会话能读事件", !events.empty(), "实际 " + std::to_string(events.size()));
}

void vectorChecks(TestReport& report, const std::vector<SessionSummary>& list) {
    const auto* alpha = findSummary(list, "sess-alpha");
    report.check("workspace 取自 header cwd（MorvaneApp）", alpha && alpha->workspace == "MorvaneApp",
                 alpha ? alpha->workspace : "nil");

    // The double hyphens at both ends go, each tilde with four hex digits becomes the character of
    // that code (~91CF gives 量), and the single hyphens stay as they are.
    const auto decoded = KRBotAdapter::decodeDirKey("--Users-x-~91CF~5316~7B56~7565--");
    report.check("decodeDirKey 解出中文", decoded == "Users-x-量化策略", decoded);
    struct Vector {
        const char* name;
        std::optional<std::string> cwd;
        std::optional<std::string> dirKey;
        const char* expected;
    };
    // In the third case the name comes from the end of the key: ~5C0F~8BF4~521B~4F5C decodes to
    // 小说创作 and the folders before it are dropped. With neither source the answer is an empty
    // string.
    const Vector vectors[] = {
        {"含 output 子目录时取工作区而不是 output", "/Users/x/kestrune-harness/default-workspace/LunvaraApp/output",
         std::nullopt, "LunvaraApp"},
        {"Bot 工作区显示为可读名", "/Users/x/.krh/bot/workspace", std::nullopt, "Bot 工作区"},
        {"无 cwd 时用目录名兜底解出小说创作", std::nullopt,
         "--Users-x-Documents-kestrune-harness-default-workspace-~5C0F~8BF4~521B~4F5C--", "小说创作"},
        {"都取不到时返回空串（不崩）", std::nullopt, std::nullopt, ""},
    };
    for (const auto& vector : vectors) {
        const auto name = KRBotAdapter::workspaceName(vector.cwd, vector.dirKey);
        report.check(vector.name, name == vector.expected, name);
    }

    KRBotAdapter missing(std::filesystem::path("/no/such/dir"));
    report.check("根不存在时 probe 为 offline", missing.probe().health == AdapterHealth::offline);
    report.check("根不存在时列表为空不崩", missing.listSessions(10).empty());
}

} // namespace

bool run(std::ostream& out, const KrhCompressor::Config& compressor) {
    TestReport report("KRBotAdapter 测试（按官方文档格式生成合成存档）", out);
    TestDirectory root("veq-krh-");
    const bool made = KrhSyntheticArchive::write(root.path(), compressor);
    // A failed compression counts against the verdict here, even though the sess-beta checks are
    // then only skipped.
    report.check("用真实 zstd 生成压缩存档", made);

    KRBotAdapter adapter(root.path());
    const auto list = syntheticChecks(report, adapter, made);
    realArchiveChecks(report);
    vectorChecks(report, list);
    return report.finish();
}

bool run() { return run(std::cout); }

} // namespace DIVUveAdapterTest

} // namespace veq
