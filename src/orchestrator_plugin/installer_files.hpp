#pragma once
// File work of the plug-in's installer: the cluster template in the orchestrator's templates
// directory and the start-up hook in the virtual environment's site-packages directory. The
// `corvane_skypilot.stencilset` module decides which files; these helpers only compare and
// write them. It runs at every interpreter start, so the current case is two small reads.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::orchestrator_plugin {

inline constexpr std::string_view kTemplateName = "corvane-ray.yml.j2";
inline constexpr std::string_view kTemplatePackage = "corvane_skypilot.templates";
inline constexpr std::string_view kHookFileName = "corvane_skypilot.pth";
inline constexpr std::string_view kHookContent = "import corvane_skypilot\n";

// The file's bytes, or nullopt when no file exists at the path. A directory there counts as
// no file: it is not the content we want, and writing over it then fails as a write. Throws
// StoreIoError when a file exists but cannot be read.
std::optional<std::string> read_existing(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes` (no parent directories created). Throws
// StoreIoError.
void write_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates the directory with missing parents; an existing one is fine. Throws StoreIoError.
void make_directories(const std::filesystem::path& dir);

// Universal line endings: "\r\n" and a lone "\r" read as "\n".
std::string normalize_newlines(std::string_view text);

// True when `dir` equals `prefix` or lies below it, compared component by component as
// written: empty and "." components are dropped, ".." is kept as a name, links are not
// resolved.
bool is_within_prefix(std::string_view dir, std::string_view prefix);

}  // namespace corvane::orchestrator_plugin
