/*
 * Keeps each cluster's record as a JSON file whose name is derived from the cluster name, and
 * reads it back strictly. Saving encodes the record and hands the text to the private-file writer;
 * loading reads the whole file, decodes it, then compares the stored name with the requested one,
 * because different names can map to one file. System failures surface as StoreIoError and
 * unusable content as RecordError. No state is held between calls, so the directory is passed in
 * each time.
 */
#include "orchestrator_plugin/cluster_records.hpp"

#include <unicode/uchar.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace corvane::orchestrator_plugin {

namespace fs = std::filesystem;

namespace {

// decode_record fills its values by index in this order, so a change here must be matched in the
// initialiser there, or fields swap silently.
constexpr const char* kFields[] = {"cluster_name_on_cloud", "reservation_id", "region", "zone", "instance_type"};

// Combining marks are not among the kept categories: an e followed by U+0301 becomes "e_", while
// the single code point U+00E9 stays as it is.
bool keeps_code_point(char32_t cp) {
  if (cp == U'-' || cp == U'.' || cp == U'_') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw StoreIoError(path, errno);
  struct stat st {};
  // Opening a directory read-only succeeds, so it is turned away here with a clear error number
  // instead of at the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw StoreIoError(path, EISDIR);
  }
  std::string out;
  const int err = common::read_to_end(fd, out);
  ::close(fd);
  // Checked only after the close, so the descriptor is released on failure too.
  if (err != 0) throw StoreIoError(path, err);
  return out;
}

}  // namespace

// The base class is initialised first, so the message is built from path before path is moved into
// the member.
StoreIoError::StoreIoError(fs::path path, int error_number)
    : std::runtime_error(path.string() + ": " + std::strerror(error_number)),
      path_(std::move(path)),
      error_number_(error_number) {}

fs::path default_clusters_dir() { return common::home_directory() / ".corvane" / "clusters"; }

// The mapping loses information: "a/b" and "a_b" both give "a_b.json", which is why load_record
// checks the name inside the file. An empty name gives ".json".
std::string record_file_name(std::string_view cluster_name_on_cloud) {
  std::string out;
  size_t i = 0;
  while (i < cluster_name_on_cloud.size()) {
    size_t start = i;
    // Advances i past the code point, so the bytes from start to i are copied unchanged when it is
    // kept, and a multi-byte one that is not kept yields a single "_".
    char32_t cp = common::utf8_next(cluster_name_on_cloud, i);
    if (keeps_code_point(cp)) {
      out.append(cluster_name_on_cloud.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  return out + ".json";
}

std::string encode_record(const ClusterRecord& record) {
  common::Json object = common::Json::object();
  object["cluster_name_on_cloud"] = record.cluster_name_on_cloud;
  object["reservation_id"] = record.reservation_id;
  object["region"] = record.region;
  object["zone"] = record.zone;
  object["instance_type"] = record.instance_type;
  return common::dumps(object, {.indent = 2});
}

ClusterRecord decode_record(std::string_view text) {
  if (!common::is_valid_utf8(text)) throw RecordError("cluster record is not valid UTF-8");
  common::Json value;
  try {
    value = common::parse_json(text);
  } catch (const common::JsonError& e) {
    throw RecordError(std::string("cluster record is not valid JSON: ") + e.what());
  }
  if (!value.is_object()) throw RecordError("cluster record is not a JSON object");
  // This pass rejects extra keys and the loop below rejects missing ones; together they hold the
  // object to exactly the five names.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const char* field : kFields) known = known || key == field;
    if (!known) throw RecordError("cluster record has an unexpected key '" + key + "'");
  }
  std::string values[5];
  for (size_t n = 0; n < 5; ++n) {
    auto it = value.find(kFields[n]);
    if (it == value.end()) throw RecordError(std::string("cluster record lacks the key '") + kFields[n] + "'");
    if (!it->is_string()) throw RecordError(std::string("cluster record key '") + kFields[n] + "' is not a string");
    values[n] = it->get<std::string>();
  }
  return ClusterRecord{.cluster_name_on_cloud = values[0],
                       .reservation_id = values[1],
                       .region = values[2],
                       .zone = values[3],
                       .instance_type = values[4]};
}

void save_record(const fs::path& dir, const ClusterRecord& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A directory that already exists is not an error here.
  if (ec) throw StoreIoError(dir, ec.value());
  fs::path path = dir / record_file_name(record.cluster_name_on_cloud);
  try {
    common::write_private_file(path, encode_record(record));
  } catch (const common::FileWriteError& e) {
    throw StoreIoError(e.path(), e.error_number());
  }
}

std::optional<ClusterRecord> load_record(const fs::path& dir, std::string_view cluster_name_on_cloud) {
  fs::path path = dir / record_file_name(cluster_name_on_cloud);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A missing file or parent, or a parent that is not a directory, means no record; other
    // errors, such as denied permission, must not pass for that.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      throw StoreIoError(path, ec.value());
    }
    return std::nullopt;
  }
  ClusterRecord record = decode_record(read_whole(path));
  // With a record for "a/b" stored in a_b.json, a request for "a_b" reaches the same file and
  // stops here.
  if (record.cluster_name_on_cloud != cluster_name_on_cloud) {
    throw RecordError("cluster record " + path.string() + " belongs to cluster '" + record.cluster_name_on_cloud +
                      "', not '" + std::string(cluster_name_on_cloud) +
                      "' (the two names map to the same file); rename one of the clusters");
  }
  return record;
}

void delete_record(const fs::path& dir, std::string_view cluster_name_on_cloud) {
  fs::path path = dir / record_file_name(cluster_name_on_cloud);
  // Deleting twice is fine, since ENOENT counts as done; a dir that is not a directory gives
  // ENOTDIR and throws, unlike in load_record.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw StoreIoError(path, errno);
}

}  // namespace corvane::orchestrator_plugin
