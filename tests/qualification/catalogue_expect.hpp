#pragma once
// Expected registration rows, written out by hand, and the comparison of a row's data and of
// a registered spec with them. Shared by the check families' catalogue tests.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "checks/catalogue/catalogue.hpp"

namespace corvane::checks::test {

struct ExpectedRow {
  std::string name;
  std::string stage;
  std::set<std::string> runlevels;
  std::set<std::string> requires_;
  int priority;
  std::optional<int> timeout_s;
  std::optional<std::string> cost_category;
  std::optional<std::string> remediation;
  std::vector<std::tuple<std::string, std::string, bool>> metrics;  // name, unit, higher is better
  std::optional<std::vector<std::pair<std::string, double>>> thresholds;
  std::string function;
  bool passes_expected_count = false;
  bool passes_gpu_profile = false;
};

inline std::vector<std::tuple<std::string, std::string, bool>> metric_tuples(const std::vector<MetricSpec>& metrics) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const MetricSpec& m : metrics) out.emplace_back(m.name, m.unit, m.higher_is_better);
  return out;
}

inline std::optional<std::vector<std::pair<std::string, double>>> threshold_pairs(const std::optional<Thresholds>& t) {
  if (!t) return std::nullopt;
  return t->static_;
}

// Every registration field of a spec (or of a row's options, through the same fields).
template <typename Fields>
void expect_fields(const Fields& got, const ExpectedRow& want) {
  EXPECT_EQ(got.stage, want.stage);
  EXPECT_EQ(got.runlevels, want.runlevels);
  EXPECT_EQ(got.requires_, want.requires_);
  EXPECT_EQ(got.priority, want.priority);
  EXPECT_EQ(got.timeout_s, want.timeout_s);
  EXPECT_EQ(got.cost_category, want.cost_category);
  EXPECT_EQ(got.remediation, want.remediation);
  EXPECT_EQ(metric_tuples(got.emits_metrics), want.metrics);
  EXPECT_EQ(threshold_pairs(got.thresholds), want.thresholds);
}

inline void expect_rows(const std::vector<CatalogueRow>& rows, const std::vector<ExpectedRow>& want) {
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].name, want[i].name);
    expect_fields(rows[i].options, want[i]);
    EXPECT_EQ(rows[i].function, want[i].function);
    EXPECT_EQ(rows[i].passes.expected_count, want[i].passes_expected_count);
    EXPECT_EQ(rows[i].passes.gpu_profile, want[i].passes_gpu_profile);
  }
}

// A table with a function for every row, each returning one result named after the function.
inline void fill_with_fakes(CheckFunctionTable& table, const std::vector<CatalogueRow>& rows) {
  for (const CatalogueRow& row : rows) {
    table.set(row.function, [name = row.function](const CheckArgs&) -> CheckOutcome {
      return {checks::CheckResult{.name = name, .stage = "fake", .status = "PASS"}};
    });
  }
}

// Registering into a fresh registry: the specs registered are exactly the rows whose function
// the table holds, in row order and with every field of the expected table; the others are
// reported pending.
inline void expect_registration(const std::vector<ExpectedRow>& want, const std::vector<std::string>& pending,
                                const CheckRegistry& registry, const CheckFunctionTable& table) {
  std::vector<std::string> want_pending;
  std::vector<const ExpectedRow*> want_registered;
  for (const ExpectedRow& row : want) {
    if (table.contains(row.function)) {
      want_registered.push_back(&row);
    } else {
      want_pending.push_back(row.name);
    }
  }
  EXPECT_EQ(pending, want_pending);
  const std::vector<CheckSpec> specs = registry.specs();
  ASSERT_EQ(specs.size(), want_registered.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(want_registered[i]->name);
    EXPECT_EQ(specs[i].name, want_registered[i]->name);
    expect_fields(specs[i].options, *want_registered[i]);
    EXPECT_TRUE(static_cast<bool>(specs[i].runner));
  }
}

}  // namespace corvane::checks::test
