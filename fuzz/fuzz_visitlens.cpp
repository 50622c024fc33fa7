// fuzz-libs: corvane_analytics corvane_common
// Input: NUL-separated header values fed to every visit-analytics function. Checks that
// nothing throws or crashes and that results keep their documented shape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/unicode.hpp"
#include "analytics/visit_analytics.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace va = corvane::analytics;

namespace {

using corvane::fuzz::check;

// A string counts as valid when valid_utf8 hands it back unchanged.
bool valid(const std::string& s) { return va::detail::valid_utf8(s) == s; }

// No value is accepted, but a present one must hold text, so an empty string never stands for a
// missing value.
void check_text(const std::optional<std::string>& s) {
  if (s) check(!s->empty() && valid(*s));
}

// utf8_next moves i past the sequence it reads, so the loop header advances only the count; a
// two-byte letter counts once.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) corvane::common::utf8_next(s, i);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  // Each pass pushes a field before testing for the end, so empty input still gives one empty
  // field and "a" plus a NUL gives "a" and "".
  for (size_t start = 0;;) {
    const size_t nul = in.find('\0', start);
    f.push_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  // Padding with empty views keeps f[0] to f[7] in range for short inputs; fields past the eighth
  // stay unread.
  f.resize(std::max<size_t>(f.size(), 8));

  (void)va::should_record(f[0], f[1]);
  const bool bot = va::is_bot(f[2]);
  // One direction only: a blank user agent must be a bot, but a bot need not have a blank one.
  check(!va::detail::is_blank(f[2]) || bot);
  check(va::visitor_hash(f[3], f[2], f[4]).size() == 16);

  va::RequestView request;
  request.headers.add("Fly-Client-IP", f[3]);
  request.headers.add("X-Forwarded-For", f[4]);
  request.headers.add("Fly-Region", f[5]);
  request.client = va::Peer{.host = std::string(f[6])};
  check(valid(va::client_ip(request)));
  check_text(va::fly_region(request));
  // This request sets no peer and spells the header name in lower case, unlike the one above.
  va::RequestView bare;
  bare.headers.add("x-forwarded-for", f[3]);
  (void)va::client_ip(bare);

  const auto host = va::referrer_host(f[5]);
  check_text(host);
  // The host may be absent here, and even then one of the four labels must come back.
  const std::string source = va::classify_referrer(host);
  check(source == "direct" || source == "search" || source == "social" || source == "referral");
  (void)va::classify_referrer(f[6]);

  const va::CampaignTags tags = va::parse_utm(f[7]);
  for (const auto* tag : {&tags.utm_source, &tags.utm_medium, &tags.utm_campaign}) {
    check_text(*tag);
    // The limit is in code points, so a tag of two-byte letters may take twice as many bytes.
    // White space is checked on the left end only.
    if (*tag) check(code_points(**tag) <= va::kCampaignTagLimit && corvane::common::lstrip(**tag) == **tag);
  }

  const va::ClientLabels labels = va::parse_user_agent(f[2]);
  // Comparing both other labels with os makes the three empty together or filled together.
  check(labels.device_type.empty() == labels.os.empty() && labels.browser.empty() == labels.os.empty());
  const auto language = va::primary_language(f[1]);
  check_text(language);
  if (language) check(code_points(*language) >= 2 && code_points(*language) <= 3);

  // Without CORVANE_GEOIP_DB the reader cache fails once and every lookup is empty.
  check(va::resolve_geo(f[3]) == va::kEmptyGeo || std::getenv(va::kGeoipDbVariable) != nullptr);
  return 0;
}
