#pragma once
// Cookieless visit analytics for the product's website.
//
// The website calls these functions for each request and stores only what they return: a
// recording decision, a bot flag, a salted visitor hash and coarse labels (traffic source,
// campaign tags, client, language, location). The raw client address, user agent and
// referring URL are never stored; the address feeds only `visitor_hash` and `resolve_geo`.
//
// Texts are UTF-8. Trimming removes Python's Unicode white space, lower-casing is full
// Unicode lower-casing, and lengths count code points. No function throws or reports an
// error for any header content; texts returned from header content are valid UTF-8 (an
// ill-formed byte sequence reads as U+FFFD). Every function may be called from many
// threads at once.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MMDB_s;

namespace corvane::analytics {

// ---------------------------------------------------------------------------------------
// Request view
// ---------------------------------------------------------------------------------------

// The request's HTTP header fields. `get` matches names ASCII-case-insensitively and gives
// the value of the first field with that name, or nullopt when there is none.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  void add(std::string_view name, std::string_view value);
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The direct peer of the connection; `host` is its address text, when known.
struct Peer {
  std::optional<std::string> host{};
};

// What `client_ip` and `fly_region` read from a request.
struct RequestView {
  Headers headers{};
  std::optional<Peer> client{};  // nullopt: no peer known
};

// ---------------------------------------------------------------------------------------
// Recording decision and visitor identity
// ---------------------------------------------------------------------------------------

// The visitor-facing page routes; only GET requests for exactly these paths are page views.
inline constexpr std::array<std::string_view, 8> kAnalyticsPagePaths = {
    "/", "/reserve", "/account", "/credits", "/clusters", "/cluster", "/connect-cluster", "/skypilot"};

// Tokens that mark a user agent as automated when any of them occurs, ignoring case.
inline constexpr std::array<std::string_view, 41> kBotTokens = {"bot",        "crawl",          "spider",
                                                                "slurp",      "bingpreview",    "facebookexternalhit",
                                                                "headless",   "monitor",        "preview",
                                                                "curl",       "wget",           "python-requests",
                                                                "axios",      "go-http",        "ruby",
                                                                "java/",      "scrapy",         "uptime",
                                                                "gptbot",     "claudebot",      "claude-web",
                                                                "anthropic",  "ccbot",          "perplexitybot",
                                                                "bytespider", "amazonbot",      "google-extended",
                                                                "applebot",   "semrush",        "ahrefs",
                                                                "dotbot",     "mj12",           "petalbot",
                                                                "dataforseo", "httpx",          "okhttp",
                                                                "node-fetch", "headlesschrome", "phantomjs",
                                                                "playwright", "puppeteer"};

// The salt used when CORVANE_ANALYTICS_SALT is unset or empty. It is public and must never
// change: every hash stored by a deployment without its own salt depends on it.
inline constexpr std::string_view kDefaultSalt = "corvane-visitlens-salt-v1-8k3q7d2x";

// Environment variable naming the deployment's secret salt.
inline constexpr const char* kSaltVariable = "CORVANE_ANALYTICS_SALT";

// Whether a request counts as a page view: method exactly "GET" and the path exactly one of
// kAnalyticsPagePaths (no case, prefix or trailing-slash folding).
bool should_record(std::string_view method, std::string_view path);

// True for an empty or blank user agent and for one that contains any of kBotTokens in any
// letter case.
bool is_bot(std::string_view user_agent);

// The first 16 lower-case hex digits of SHA-256 over "ip|user_agent|salt" (nothing escaped).
std::string visitor_hash(std::string_view ip, std::string_view user_agent, std::string_view salt);

// CORVANE_ANALYTICS_SALT as set when it is set and non-empty (read on every call), else
// kDefaultSalt. Falling back to the public default writes one warning per process on
// standard error, since hashes salted with it can be reversed by enumerating addresses.
std::string analytics_salt();

// The client address behind the hosting platform's proxies: the trimmed "Fly-Client-IP"
// when that header is non-empty (blanks alone give ""), else the trimmed first hop of
// "X-Forwarded-For" when not empty, else the peer's host, else "". Not validated as an
// address: use it only for `visitor_hash` and `resolve_geo`, never store it.
std::string client_ip(const RequestView& request);

// The lower-cased, trimmed "Fly-Region" header, or nullopt when it is absent or blank.
std::optional<std::string> fly_region(const RequestView& request);

// ---------------------------------------------------------------------------------------
// Traffic source and campaign tags
// ---------------------------------------------------------------------------------------

// Search-engine tokens, tried in this order.
inline constexpr std::array<std::string_view, 7> kSearchHosts = {"google", "bing",   "duckduckgo", "yahoo",
                                                                 "baidu",  "ecosia", "brave"};

// Social network, aggregator and messenger tokens, tried in this order. A token with a dot
// is a registrable domain matched as the whole host or a dotted suffix; any other token
// matches as a substring.
inline constexpr std::array<std::string_view, 12> kSocialHosts = {"t.co",     "twitter",   "x.com",       "linkedin",
                                                                  "facebook", "reddit",    "ycombinator", "github",
                                                                  "youtube",  "instagram", "t.me",        "telegram"};

// The host (with its port, letter case unchanged, user information dropped) of a Referer
// value, or nullopt when the value is absent, has no "//" authority, or is not a well-formed
// URL reference (unbalanced brackets, a bracketed host that is not an IPv6 or IPvFuture
// literal, non-ASCII characters whose NFKC form adds a delimiter).
std::optional<std::string> referrer_host(const std::optional<std::string_view>& referer_header);

// "direct" for an absent or empty host, else "search", "social" or "referral" by the
// lower-cased host and the two token tables (search first).
std::string classify_referrer(const std::optional<std::string_view>& host);

// The campaign tags of a query string; each present value is trimmed, at most 120 code
// points long and never empty.
struct CampaignTags {
  std::optional<std::string> utm_source{};
  std::optional<std::string> utm_medium{};
  std::optional<std::string> utm_campaign{};
  bool operator==(const CampaignTags&) const = default;
};

// Longest stored campaign tag, in code points.
inline constexpr std::size_t kCampaignTagLimit = 120;

// utm_source, utm_medium and utm_campaign of a form-encoded query (the text after "?"): "&"
// separates fields, "+" is a space, %-escapes decode as UTF-8 with U+FFFD for invalid bytes,
// a field with an empty value is skipped and the first remaining value of a name is taken.
CampaignTags parse_utm(const std::optional<std::string_view>& query_string);

// ---------------------------------------------------------------------------------------
// Client labels
// ---------------------------------------------------------------------------------------

struct ClientLabels {
  std::string device_type;  // "tablet", "mobile", "desktop"
  std::string browser;      // "Edge", "Opera", "Samsung Internet", "Firefox", "Chrome", "Safari", "Other"
  std::string os;           // "Windows", "iOS", "Android", "ChromeOS", "macOS", "Linux", "Other"
  bool operator==(const ClientLabels&) const = default;
};

// Device type, browser and operating system from fixed token tests on the lower-cased user
// agent; three empty texts for an empty or blank one.
ClientLabels parse_user_agent(std::string_view user_agent);

// The lower-cased primary subtag of the first Accept-Language entry when it is two or three
// letters, else nullopt (also for an absent, empty or "*" first entry).
std::optional<std::string> primary_language(const std::optional<std::string_view>& accept_language);

// ---------------------------------------------------------------------------------------
// Geographic labels
// ---------------------------------------------------------------------------------------

// Coarse location of an address; a present field is never empty.
struct Geo {
  std::optional<std::string> country{};    // ISO 3166 country code
  std::optional<std::string> continent{};  // continent code
  std::optional<std::string> region{};     // most specific subdivision: ISO code, else name
  std::optional<std::string> city{};       // English city name
  bool operator==(const Geo&) const = default;
};

// The all-absent location, returned whenever there is nothing to report.
inline const Geo kEmptyGeo{};

// Environment variable naming the MaxMind database file (country or city level).
inline constexpr const char* kGeoipDbVariable = "CORVANE_GEOIP_DB";

// Location labels of an address from the database named by CORVANE_GEOIP_DB. The variable
// is read on the first lookup of a non-empty address only; the database then stays open for
// the process, or, when it could not be opened, lookups stay empty until a restart. The
// address must be a numeric IPv4 or IPv6 literal: nothing is resolved. Every failure gives
// kEmptyGeo; nothing is logged.
Geo resolve_geo(std::string_view ip);

// The country code of resolve_geo(ip).
std::optional<std::string> resolve_country(std::string_view ip);

namespace detail {

// The token rule of classify_referrer; `h` is already lower-cased.
bool host_matches(std::string_view h, std::string_view token);

// The process-wide database reader: opened on the first call, or nullptr when geographic
// lookup is unavailable (no variable, no regular file, not a valid database).
const MMDB_s* get_geoip_reader();

}  // namespace detail

}  // namespace corvane::analytics
