#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veq {

// Short workspace names for harness sessions, from a working directory or a project directory key.
namespace KRBotWorkspace {

inline constexpr std::string_view kBotWorkspace = "Bot 工作区";
inline constexpr std::string_view kDefaultWorkspace = "默认工作区";

std::string workspaceName(const std::optional<std::string>& cwd, const std::optional<std::string>& dirKey);
// A name from a working directory: the first folder below the home directory (or the first
// component of any other path), the folder after "default-workspace", or one of the fixed names.
std::optional<std::string> workspaceFromPath(std::string_view path);
std::string decodeDirKey(std::string_view key);
// Generic folder names that say nothing about the project.
bool isContainerName(std::string_view name);
// "Bot 工作区" for the bot's own workspace folder names, the name itself otherwise.
std::string displayName(std::string_view name);

} // namespace KRBotWorkspace

} // namespace veq
