/*
 * Builds the --help text from a table of commands and descriptions, padding each command with
 * spaces so that the descriptions start in one column.
 */
#include "VEQTandrel/app/LauncherText.h"

#include <array>
#include <string_view>
#include <utility>

namespace veq {

namespace LauncherText {

std::string helpText() {
    // Must not be less than the longest command, as the padding is an unsigned subtraction that
    // would wrap to a huge count. The longest now, "veq-tandrel --print-pair", has 24 characters
    // and gets 3 spaces.
    constexpr std::size_t kCommandWidth = 27;
    constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kUsage{{
        {"veq-tandrel", "启动 App（托盘图标 + 主窗口，需要图形桌面）"},
        {"veq-tandrel --headless", "只跑协议栈，不建任何 UI"},
        {"veq-tandrel --print-pair", "打印配对串后退出（真机调试）"},
        {"veq-tandrel --verbose", "输出详细日志"},
        {"veq-tandrel --selftest", "运行协议栈自测（帧/ECDH/HKDF/AES-GCM/配对串/幂等）"},
        {"veq-tandrel --e2e", "运行真实 TCP 端到端握手测试"},
        {"veq-tandrel --e2e-pair", "运行配对流程端到端测试（含\"点允许\"链路）"},
        {"veq-tandrel --e2e-ws", "运行 WebSocket 端到端测试（6770 双栈第二条路）"},
        {"veq-tandrel --test-krh", "运行 KR Bot 适配器测试（按官方存档格式生成合成数据）"},
    }};
    std::string text = "Morvane · 电脑端 Tandrel (VEQ/1 阶段1)\n\n用法:\n";
    for (const auto& [command, description] : kUsage) {
        text += "  ";
        text += command;
        text.append(kCommandWidth - command.size(), ' ');
        text += description;
        text += '\n';
    }
    text += "\nVEQ/1 协议契约: docs/VEQ1-阶段1协议契约-两端必读.md";
    return text;
}

} // namespace LauncherText

} // namespace veq
