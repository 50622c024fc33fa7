#pragma once
// Per-cluster record files of the orchestrator plug-in: one small JSON object per cluster
// under ~/.corvane/clusters, linking an orchestrator cluster to the reservation behind it.
// No Python here; the `corvane_skypilot.fleetvault` module wraps these functions.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::orchestrator_plugin {

// The five text fields, in file order.
struct ClusterRecord {
  std::string cluster_name_on_cloud;
  std::string reservation_id;
  std::string region;
  std::string zone;
  std::string instance_type;

  bool operator==(const ClusterRecord&) const = default;
};

// Record content that cannot be read back (not JSON, not an object, wrong keys, a value that
// is not a string, a file holding another cluster's record).
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file-system failure with the system's error number, so that callers can report it the
// way the platform does (Python turns it into the matching OSError).
class StoreIoError : public std::runtime_error {
 public:
  StoreIoError(std::filesystem::path path, int error_number);
  const std::filesystem::path& path() const noexcept { return path_; }
  int error_number() const noexcept { return error_number_; }

 private:
  std::filesystem::path path_;
  int error_number_ = 0;
};

// ~/.corvane/clusters of the current user.
std::filesystem::path default_clusters_dir();

// The record file's name for a cluster name (UTF-8): letters and numbers of any script
// (Unicode general categories L* and N*), "-", "." and "_" are kept, every other code point
// becomes one "_"; then ".json". Never a path separator, so always one name in the directory.
std::string record_file_name(std::string_view cluster_name_on_cloud);

// The record as the file holds it: "{", one member per line indented by two spaces, "}",
// no final line feed; non-ASCII as \uXXXX escapes.
std::string encode_record(const ClusterRecord& record);

// Parses a record file's text. Throws RecordError for anything but valid UTF-8 JSON holding
// an object with exactly the five keys, each a string.
ClusterRecord decode_record(std::string_view text);

// Writes the record's file in `dir` (created with missing parents): owner-only from creation,
// replaced atomically so an interrupted save leaves the previous record whole. Throws
// StoreIoError.
void save_record(const std::filesystem::path& dir, const ClusterRecord& record);

// The record stored for the name, or nullopt when no file exists. A file holding another
// name's record (names that differ only in replaced characters share a file) is refused
// with RecordError rather than handed out. Never changes a file. Throws StoreIoError,
// RecordError.
std::optional<ClusterRecord> load_record(const std::filesystem::path& dir, std::string_view cluster_name_on_cloud);

// Removes the name's file; a missing one is fine. Throws StoreIoError otherwise.
void delete_record(const std::filesystem::path& dir, std::string_view cluster_name_on_cloud);

}  // namespace corvane::orchestrator_plugin
