// Country, continent, region and city labels from an optional MaxMind database.
#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analytics/visit_analytics.hpp"

namespace corvane::analytics {

namespace {

// The reader cache: untried until the first lookup of a non-empty address runs the
// once-flag, then either an open reader (kept for the life of the process) or nullptr,
// which stays a failure until the process restarts.
std::once_flag g_reader_once;
MMDB_s* g_reader = nullptr;

MMDB_s* open_reader() {
  const char* path = std::getenv(kGeoipDbVariable);
  if (path == nullptr || *path == '\0') return nullptr;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto* db = new (std::nothrow) MMDB_s{};
  if (db == nullptr) return nullptr;
  if (MMDB_open(path, MMDB_MODE_MMAP, db) != MMDB_SUCCESS) {
    delete db;  // MMDB_open releases what it allocated when it fails
    return nullptr;
  }
  return db;
}

// Parses a numeric IPv4 or IPv6 literal; never resolves a name.
bool parse_address(std::string_view ip, sockaddr_storage& out) {
  if (ip.size() >= INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) return false;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, ip.data(), ip.size());
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// Reads the UTF-8 text at `path` into `out` when the record has a non-empty one there.
// Returns false when the record's data is malformed; a missing part or a value of another
// type is simply absent.
bool read_text(MMDB_entry_s& entry, std::initializer_list<const char*> path, std::optional<std::string>& out) {
  const char* keys[8] = {};
  size_t n = 0;
  for (const char* key : path) keys[n++] = key;
  keys[n] = nullptr;
  MMDB_entry_data_s data{};
  const int status = MMDB_aget_value(&entry, &data, keys);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || status == MMDB_INVALID_LOOKUP_PATH_ERROR) return true;
  if (status != MMDB_SUCCESS) return false;
  if (data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING && data.data_size > 0)
    out = std::string(data.utf8_string, data.data_size);  // not NUL-terminated
  return true;
}

// Region: the last (most specific) subdivision's ISO code, else its English name.
bool read_region(MMDB_entry_s& entry, std::optional<std::string>& out) {
  MMDB_entry_data_s data{};
  const char* keys[] = {"subdivisions", nullptr};
  const int status = MMDB_aget_value(&entry, &data, keys);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return true;
  if (status != MMDB_SUCCESS) return false;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_ARRAY || data.data_size == 0) return true;
  const std::string last = std::to_string(data.data_size - 1);
  if (!read_text(entry, {"subdivisions", last.c_str(), "iso_code"}, out)) return false;
  if (out) return true;
  return read_text(entry, {"subdivisions", last.c_str(), "names", "en"}, out);
}

}  // namespace

namespace detail {

const MMDB_s* get_geoip_reader() {
  std::call_once(g_reader_once, [] { g_reader = open_reader(); });
  return g_reader;
}

}  // namespace detail

Geo resolve_geo(std::string_view ip) {
  if (ip.empty()) return kEmptyGeo;
  const MMDB_s* db = detail::get_geoip_reader();
  if (db == nullptr) return kEmptyGeo;

  sockaddr_storage address{};
  if (!parse_address(ip, address)) return kEmptyGeo;
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s found = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&address), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS || !found.found_entry) return kEmptyGeo;

  const char* type = db->metadata.database_type;
  const bool city_level = type != nullptr && std::strstr(type, "City") != nullptr;

  Geo geo;
  bool ok = read_text(found.entry, {"country", "iso_code"}, geo.country) &&
            read_text(found.entry, {"continent", "code"}, geo.continent);
  if (ok && city_level) {
    ok = read_region(found.entry, geo.region) && read_text(found.entry, {"city", "names", "en"}, geo.city);
  }
  if (!ok) return kEmptyGeo;
  return geo;
}

std::optional<std::string> resolve_country(std::string_view ip) { return resolve_geo(ip).country; }

}  // namespace corvane::analytics
