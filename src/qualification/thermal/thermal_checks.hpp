#pragma once
// The thermal check family: how a node's GPUs heat up under a long full-load burn and how they
// cool down afterwards.
//
// Each check sends one burn-and-sample payload to the node's python3 (a sampler thread polls
// nvidia-smi while the main thread keeps every GPU busy with half-precision matrix products),
// then judges the samples it gets back on the control host:
//   - "sustained_thermal_power": the hottest reading, the highest power draw and the harmful
//     throttle reasons seen during a long burn;
//   - "cooldown_tau": each GPU's cooldown fitted to a single exponential decay, the decay
//     constants and fitted ambients compared across the GPUs of the node;
//   - "structure_function_cooling": the fine-scale variance left in each GPU's cooldown after
//     the exponential and the slow drift are taken out, against the sensor noise of the idle
//     baseline, and each GPU's thermal resistance (rise over burn power) against the node.
//
// Trouble on the node (no PyTorch or CUDA, a crashed payload, no telemetry, an answer of the
// wrong shape) gives the check's SKIP or WARN, never an exception. A configuration without the
// cluster section, or a cluster.expected_gpu_count that is not a whole number, throws
// environment::ConfigError.
//
// The numeric routines (decay fit, high-pass filter, structure function) are plain double arithmetic, built without
// contraction into fused multiply-adds, so that every platform gets the same digits.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::thermal {

using environment::ConfigView;

// The skip summary of every thermal payload on a node without PyTorch or CUDA; it earns one
// more run under the base interpreter on this host.
inline constexpr std::string_view kTorchCudaUnavailable = "torch.cuda unavailable";

// ---- Burn-and-sample payloads -----------------------------------------------------------------
//
// Each builder returns the program text with its places filled exactly as given (the checks
// clamp first). Whole numbers are written in decimal, the sampling interval of the cooldown
// payloads as the shortest text that reads back as the same double, always with a decimal point
// or an exponent ("0.5", "1.0").

// Sampler every `sample_every_s` seconds (20 slices of 0.5 s for 10), burn `duration_s` seconds;
// answers {"status": "pass", "loops": N, "samples": [...]}, samples keyed t, gpu, temp_c, sm_mhz,
// mem_mhz, power_w, throttle.
std::string sustained_burn_payload(std::int64_t sample_every_s, std::int64_t duration_s);

// 5 s idle baseline, burn, then `cooldown_s` seconds of cooldown, every reading labelled with its
// phase; answers {"status": "pass", "samples": [...], "t_stop_burn": T}, samples keyed t, gpu,
// temp_c, phase.
std::string cooldown_burn_payload(double interval_s, std::int64_t burn_s, std::int64_t cooldown_s);

// The cooldown payload with a 10 s baseline that also samples power draw: samples keyed t, gpu,
// temp_c, power_w (null for a row of two fields), phase.
std::string structure_burn_payload(double interval_s, std::int64_t burn_s, std::int64_t cooldown_s);

// ---- Exponential cooldown fit -------------------------------------------------------------------

// A cooldown fitted to T(t) = T_ambient + (T_peak - T_ambient) * exp(-t / tau_s).
struct DecayFit {
  double tau_s = 0.0;
  double T_peak = 0.0;     // the first temperature of the series, passed through
  double T_ambient = 0.0;  // the searched ambient that fitted best
  double r_squared = 0.0;  // of the straight-line fit of the logarithms

  // {"tau_s", "T_peak", "T_ambient", "r_squared"} in this order, unrounded.
  common::Json to_json() const;
  bool operator==(const DecayFit&) const = default;
};

// Series of fewer than this many samples are not fitted.
inline constexpr std::size_t kFitMinSamples = 5;
// A cooldown whose first temperature lies less than this above its coolest is not fitted.
inline constexpr double kFitMinSwing = 2.0;
// The candidate ambients: from the coolest temperature minus kAmbientSearchSpan upwards in steps
// of kAmbientSearchStep (repeated addition), while at most the coolest minus kAmbientSearchStep.
inline constexpr double kAmbientSearchSpan = 5.0;
inline constexpr double kAmbientSearchStep = 0.1;

// Fits one GPU's cooldown (times in seconds, any origin, sorted; temperatures in degrees C).
// Each candidate ambient is fitted by linear least squares on ln((T - amb) / (T_peak - amb))
// against t - t0; the candidate with the highest R² wins, the colder one on a tie. nullopt for
// lists of different lengths, fewer than 5 samples, a swing below 2.0, any value that is NaN or
// infinite, and a series for which no candidate gives a falling line (flat or rising cooldowns,
// all times equal).
std::optional<DecayFit> fit_exponential_decay(const std::vector<double>& times, const std::vector<double>& temps);

// How many candidate ambients the search visits for a series whose coolest temperature is
// `t_min` (49 for 30.0, 50 for 70.0: the sums of repeated 0.1 steps decide the last one).
std::size_t ambient_candidate_count(double t_min);

// ---- Sustained thermal and power ----------------------------------------------------------------

inline constexpr std::int64_t kSustainedTimeout = 420;
inline constexpr std::int64_t kSustainedMinDuration = 60;
inline constexpr std::int64_t kSustainedMinSampleEvery = 2;
// The node's runner waits at least the burn plus this long.
inline constexpr std::int64_t kSustainedTimeoutMargin = 60;
// Peak temperatures (C) from which the burn warns and fails.
inline constexpr double kSustainedHotPeak = 90.0;
inline constexpr double kSustainedShutdownPeak = 95.0;
// The throttle reasons named in a summary are cut to this many characters; the details list
// this many of them.
inline constexpr std::size_t kThrottleReasonsTextLimit = 60;
inline constexpr std::size_t kThrottleReasonsListed = 6;

struct SustainedOptions {
  std::int64_t duration_s = 300;     // raised to at least 60
  std::int64_t sample_every_s = 10;  // raised to at least 2
};

// "sustained_thermal_power" (stage "gpu"): SKIP without configured GPUs (nothing runs), then the
// sustained burn payload with a host time-out of max(timeout, duration + 60), judged by
// sustained_thermal_result.
CheckResult check_sustained_thermal_power(const std::string& node_id, const ConfigView& config,
                                          std::int64_t timeout = kSustainedTimeout,
                                          const SustainedOptions& options = {});

// The judgement of a finished sustained run of `duration_s` seconds (already clamped): SKIP
// for no answer, a skip answer or an answer of the wrong shape, WARN without samples, else the
// peak temperature, maximum power and harmful throttling over all GPUs together. Readings that
// are absent, "[N/A]", not numbers, NaN or infinite are passed over.
CheckResult sustained_thermal_result(const JsonAnswer& run, std::int64_t duration_s);

// ---- Cooldown time constant ---------------------------------------------------------------------

inline constexpr std::int64_t kCooldownTauTimeout = 240;
inline constexpr std::int64_t kMinBurnSeconds = 20;
inline constexpr std::int64_t kMinCooldownSeconds = 30;
inline constexpr double kMinSampleInterval = 0.25;
// The node's runner waits at least burn + cooldown plus this long.
inline constexpr std::int64_t kCooldownTimeoutMargin = 30;
// A fitted tau further than this share from the node's median fails the GPU.
inline constexpr double kTauOutlierShare = 0.25;
// A fitted ambient more than this many degrees above the node's median fails the GPU.
inline constexpr double kHotAmbientMargin = 8.0;
// A fit with R² below this warns.
inline constexpr double kNonExponentialR2 = 0.8;

struct CooldownOptions {
  std::int64_t burn_s = 60;      // raised to at least 20
  std::int64_t cooldown_s = 90;  // raised to at least 30
  double sample_every_s = 0.5;   // raised to at least 0.25 (NaN and infinities read as 0.25)
};

// "cooldown_tau" (stage "gpu"): SKIP without configured GPUs (nothing runs), then the cooldown
// burn payload with a host time-out of max(timeout, burn + cooldown + 30), judged by
// cooldown_tau_result.
CheckResult check_cooldown_tau(const std::string& node_id, const ConfigView& config,
                               std::int64_t timeout = kCooldownTauTimeout, const CooldownOptions& options = {});

// The judgement of a finished cooldown run with the clamped lengths: every GPU's cooldown
// readings fitted (fit_exponential_decay), tau outliers and hot ambients against the node's
// upper medians FAIL, a non-exponential cooldown WARNs. Samples without a usable time or
// temperature (absent, "[N/A]", not numbers, NaN or infinite) are dropped one by one.
CheckResult cooldown_tau_result(const JsonAnswer& run, std::int64_t burn_s, std::int64_t cooldown_s);

// ---- Structure-function cooling --------------------------------------------------------------------

// Samples (t, value) of one GPU and one phase, ascending by t.
using PhaseSeries = std::vector<std::pair<double, double>>;
// Lag (s) -> D_2 (squared degrees) in the order of the lags asked for, one entry per distinct lag.
using StructureFunction = std::vector<std::pair<double, double>>;

inline constexpr double kHighpassWindow = 6.0;
inline constexpr double kLagTolerance = 0.3;
inline constexpr std::int64_t kMinLagPairs = 3;

// Each residual minus the mean of the residuals whose times lie within window_s / 2 of its own
// (both ends inclusive; the window is cut at the series ends). `times` ascending, same length as
// `residuals`. A negative window leaves every residual as it is.
std::vector<double> highpass_residuals(const std::vector<double>& times, const std::vector<double>& residuals,
                                       double window_s = kHighpassWindow);

// D_2(lag) = mean of (r_j - r_i)² over the pairs i < j with lag·(1 - tolerance) <= t_j - t_i <=
// lag·(1 + tolerance), for each lag with at least `min_pairs` pairs; `times` ascending. Equal
// lags (2 and 2.0) are one entry; a NaN lag has none.
StructureFunction compute_structure_function(const std::vector<double>& times, const std::vector<double>& residuals,
                                             const std::vector<double>& lags, double tolerance = kLagTolerance,
                                             std::int64_t min_pairs = kMinLagPairs);

inline constexpr std::int64_t kStructureTimeout = 360;
// The lags of the analysis (seconds) and the smallest cooldown swing (C) it analyses.
inline constexpr std::array<double, 6> kStructureLags = {2.0, 4.0, 6.0, 10.0, 20.0, 30.0};
inline constexpr double kMinCooldownSwing = 10.0;
// Sensor noise never counts as less than this (C), so the noise floor 2·sigma² is at least 0.5.
inline constexpr double kMinSensorSigma = 0.5;
// Burn power averaged over this many seconds before the burn stopped; at most kMinZthPower W
// gives no thermal resistance.
inline constexpr double kZthPowerWindow = 30.0;
inline constexpr double kMinZthPower = 10.0;
// A GPU whose short-lag ratio is at least the warn ratio and this many times the node median
// is a straggler.
inline constexpr double kStragglerMedianFactor = 2.0;

// Top-level configuration keys of the analysis and their defaults.
inline constexpr std::string_view kSfShortLagRatioWarnKey = "sf_short_lag_ratio_warn";
inline constexpr double kSfShortLagRatioWarnDefault = 1.5;
inline constexpr std::string_view kSfShortLagRatioFailKey = "sf_short_lag_ratio_fail";
inline constexpr double kSfShortLagRatioFailDefault = 3.0;
inline constexpr std::string_view kSfLongLagSlopeWarnKey = "sf_long_lag_slope_warn";
inline constexpr double kSfLongLagSlopeWarnDefault = 0.5;
inline constexpr std::string_view kSfZthWarnMultKey = "sf_z_th_warn_mult";
inline constexpr double kSfZthWarnMultDefault = 1.5;
inline constexpr std::string_view kSfZthFailMultKey = "sf_z_th_fail_mult";
inline constexpr double kSfZthFailMultDefault = 2.0;

struct StructureOptions {
  std::int64_t burn_s = 60;      // raised to at least 20
  std::int64_t cooldown_s = 90;  // raised to at least 30
  double sample_every_s = 0.5;   // the payload samples at least every 0.25 s (NaN, inf: 0.25)
};

// "structure_function_cooling" (stage "compute"): SKIP without configured GPUs (nothing runs),
// then the structure-function burn payload with a host time-out of max(timeout, burn + cooldown
// + 30), judged by structure_function_cooling_result.
CheckResult check_structure_function_cooling(const std::string& node_id, const ConfigView& config,
                                             std::int64_t timeout = kStructureTimeout,
                                             const StructureOptions& options = {});

// The judgement of a finished run with the clamped lengths: the early SKIP and WARN results,
// the per-GPU baseline, cooldown and burn-power series, one row per GPU with a cooldown series
// (structure_function_row) and the node verdict (structure_function_verdict). Reads the sf_*
// keys at the top level of `config`; a value that is not a number throws ConfigError.
CheckResult structure_function_cooling_result(const JsonAnswer& run, std::int64_t burn_s, std::int64_t cooldown_s,
                                              const ConfigView& config);

// One GPU's row: {"gpu", "skip_reason"} when its cooldown is empty ("no_cooldown_samples"),
// swings less than 10 C ("insufficient_delta(9.9C < 10.0C)") or cannot be fitted
// ("decay_fit_failed"); otherwise the ten keys gpu, sigma_c, noise_floor, t_peak_c, decay_fit,
// sf_lags, short_lag_ratio, long_lag_slope, monotonicity_violations, z_th (rounded copies).
common::Json structure_function_row(const std::string& gpu, const PhaseSeries& cooldown, const PhaseSeries& baseline,
                                    const PhaseSeries& burn_power, double t_stop_burn);

// The node verdict over the rows: short-lag stragglers and oscillation WARN, a thermal resistance
// at least sf_z_th_fail_mult times the node median FAILs (sf_z_th_warn_mult: WARN); the
// insufficient-data WARN when no row has a short-lag ratio (the multipliers are then not read).
CheckResult structure_function_verdict(const common::Json& per_gpu_results, double sf_warn, double sf_fail,
                                       std::int64_t burn_s, std::int64_t cooldown_s, const ConfigView& config);

// ---- Shared pieces, exposed for the family's checks and tests -----------------------------------
namespace detail {

// Steps of the structure function over the lags from 4 s up (ascending) that fall by more than
// half the noise floor.
std::int64_t monotonicity_violations(const StructureFunction& sf, double noise_floor);

// (D_2 at the longest lag - D_2 at the shortest lag of 10 s and more) / (their distance),
// rounded to 5 decimals; nullopt with fewer than two such lags.
std::optional<double> long_lag_slope(const StructureFunction& sf);

// An answer of a shape no thermal payload prints: "samples" that is not a list of objects, a
// "t_stop_burn" or sample time that is null, a list or a map, a reading that is a list or a map.
// The checks turn it into their "unavailable" SKIP with the message as value.
struct MalformedAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first gates every thermal check applies to a finished run: no answer object gives
// `unavailable` with the last line of the run's output (or "unavailable"); an answer whose
// "status" is "skip" gives `skipped` with its "summary" as text (or "skip"). nullopt otherwise.
std::optional<CheckResult> gate_answer(const JsonAnswer& run, const FixedOutcome& unavailable,
                                       const FixedOutcome& skipped);

// The answer's "samples": an empty list when absent or null. Throws MalformedAnswer unless it is
// a list whose entries are all objects.
const common::Json& answer_samples(const common::Json& answer);

// The answer's "t_stop_burn" as a double, 0.0 when absent; a number as it is, a text parsed like
// Python's float() (so "nan" reads as NaN). Throws MalformedAnswer for null, a boolean, a list, a
// map or a text that does not parse.
double answer_t_stop_burn(const common::Json& answer);

// The sample's GPU key: its "gpu" as text (numbers in Python's str() form), "?" when absent or
// null. Throws MalformedAnswer for a boolean, a list or a map.
std::string sample_gpu_key(const common::Json& sample);

// `x` with `places` decimals, as the checks show readings in their values and flags.
std::string fixed(double x, int places);

// Whether a reading counts as not taken: absent, null, the empty text or "[N/A]".
bool reading_missing(const common::Json* value);

// A reading as a finite double: a number as it is, a text parsed like Python's float();
// nullopt for text that does not parse, for NaN and infinities. Throws MalformedAnswer (naming
// `field`) for a boolean, a list or a map.
std::optional<double> reading_value(const common::Json& value, std::string_view field);

// The sample's "t" as a finite double; nullopt when absent, a text that does not parse, NaN or
// infinite. Throws MalformedAnswer for null, a boolean, a list or a map.
std::optional<double> sample_time(const common::Json& sample);

// The GPU order of the thermal checks: ascending by the key read as a whole number when it
// consists of ASCII digits only (any length), every other key counting as 0; keys of equal rank
// keep their order.
void sort_gpu_keys(std::vector<std::string>& keys);
// Whether key `a` ranks strictly before key `b` in that order.
bool gpu_key_before(std::string_view a, std::string_view b);

// The sampling interval sent to the cooldown payloads: at least kMinSampleInterval; NaN and
// infinities (which the payload could not even read) become kMinSampleInterval.
double sample_interval(double requested);

// a + b for non-negative lengths, held at the largest int64 instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The burn-then-cool run the two cooling checks share. Nothing runs (nullopt) when the
// configuration expects no GPUs; otherwise the burn and cooldown are raised to their minimums
// (kMinBurnSeconds, kMinCooldownSeconds) and the payload `payload(interval, burn, cooldown)`
// runs with a host time-out of max(timeout, burn + cooldown + kCooldownTimeoutMargin), retried
// under the base interpreter when torch has no CUDA.
struct CoolingRun {
  std::int64_t burn_s = 0;
  std::int64_t cooldown_s = 0;
  JsonAnswer answer;
};
using CoolingPayload = std::string (*)(double interval_s, std::int64_t burn_s, std::int64_t cooldown_s);
std::optional<CoolingRun> run_cooling_payload(const std::string& node_id, const ConfigView& config,
                                              std::int64_t timeout, std::int64_t burn_s, std::int64_t cooldown_s,
                                              double sample_every_s, CoolingPayload payload);

}  // namespace detail

// ---- Catalogue ------------------------------------------------------------------------------------

namespace function_names {
inline constexpr std::string_view kSustainedThermalPower = "_check_sustained_thermal_power";
inline constexpr std::string_view kCooldownTau = "_check_cooldown_tau";
inline constexpr std::string_view kStructureFunctionCooling = "_check_structure_function_cooling";
inline constexpr std::array kAll = {kSustainedThermalPower, kCooldownTau, kStructureFunctionCooling};
}  // namespace function_names

// The family's registrations in registration order.
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

}  // namespace corvane::qualification::thermal
