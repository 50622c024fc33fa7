#pragma once
// Memory and pressure-stall readings of the current host from the kernel's files, and the
// size of physical memory. Nothing here fails on what it reads: a missing, unreadable or
// malformed file or line only leaves entries out.
//
// Each reader has an overload taking `root`, the directory that stands for "/" (tests point
// it at a fixture tree); the plain forms read the real files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace corvane::environment {

// /proc/meminfo as field name -> integer: the name exactly as written before the first colon
// (not trimmed), the first word after it read as a base-10 integer (sizes in kilobytes, counts
// as they are). Lines without a colon or whose first word is not an integer are skipped; a
// repeated name keeps the later value. Empty when the file is missing or unreadable.
using MemInfo = std::map<std::string, std::int64_t>;
MemInfo read_proc_meminfo();
MemInfo read_proc_meminfo(const std::filesystem::path& root);

// /proc/pressure/{cpu,memory,io} as resource -> line kind ("some", "full") -> field -> real,
// resources in that order and each only when one of its lines gave a field. Fields are the
// name=value words of a line, in the line's order. Empty map when /proc/pressure is missing.
common::Json read_pressure_snapshot();
common::Json read_pressure_snapshot(const std::filesystem::path& root);

// Physical memory in units of 2^30 bytes (page size x physical pages), unrounded; nullopt
// when the system cannot tell either figure.
std::optional<double> os_memory_gb();
// The same computation from the two figures; nullopt when either is missing or negative.
std::optional<double> memory_gb_from_pages(std::optional<long> page_size, std::optional<long> pages);

// The file at `path` decoded as UTF-8 with ill-formed byte sequences dropped, or nullopt when
// it cannot be opened or read (missing file, a directory, a read the kernel refuses).
std::optional<std::string> read_kernel_text(const std::filesystem::path& path);

}  // namespace corvane::environment
