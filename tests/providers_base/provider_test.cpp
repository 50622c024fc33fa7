/*
 * Checks what a provider inherits when it overrides little of the Provider base, and how the
 * process-wide registry keeps providers. Small fake providers supply the cases, among them two
 * classes that share a name. The registry test runs in a fixture that swaps the shared content out
 * and back in, so it neither sees nor disturbs earlier registrations.
 */
#include <gtest/gtest.h>

#include "providers/base/api_http.hpp"
#include "providers/base/registry.hpp"

namespace provider_test {

namespace pv = corvane::providers;

namespace {

// A provider that sets only its name and profile.
class MinimalProvider : public pv::Provider {
 public:
  std::string name() const override { return "minimal"; }
  pv::ProviderProfile default_profile() const override {
    return {.checkpoint_dir = "/ckpt", .scheduler = "slurm", .remote_mode = "ssh", .ssh_user = "ubuntu", .notes = "n"};
  }
};

class OtherProvider : public pv::Provider {
 public:
  std::string name() const override { return "other"; }
  bool detect() const override { return true; }
};

// A second class under a taken name, to tell a clash from registering the same class twice.
class ClashingProvider : public pv::Provider {
 public:
  std::string name() const override { return "minimal"; }
};

// Empties the process-wide registry for one test and puts the old content back after it.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The snapshot has to come before clear(), or TearDown would restore an empty registry.
    saved_ = pv::provider_registry().snapshot();
    pv::provider_registry().clear();
  }
  void TearDown() override { pv::provider_registry().restore(saved_); }

 private:
  pv::ProviderRegistry::Snapshot saved_{};
};

}  // namespace

TEST(Provider, DefaultsLetANameAndProfileProviderWork) {
  const MinimalProvider p;
  EXPECT_EQ(p.default_profile().scheduler, "slurm");
  EXPECT_FALSE(p.detect());
  EXPECT_FALSE(p.requires_credentials());
  EXPECT_FALSE(p.supports_spot());
  EXPECT_FALSE(p.has_api());
  EXPECT_FALSE(p.supports_provisioning());
  EXPECT_EQ(p.bootstrap_overrides(), pv::BootstrapOverrides{});
  EXPECT_TRUE(p.list_instances("key").empty());

  try {
    // The exact comparison of what() below also shows that the key passed here stays out of the
    // message.
    p.provision(pv::ProvisionSpec{.gpu_type = "H100_SXM", .gpu_count = 8}, "secret-key");
    FAIL() << "provision should be refused";
  } catch (const pv::ProviderApiError& e) {
    EXPECT_EQ(e.provider(), "minimal");
    EXPECT_FALSE(e.status().has_value());
    EXPECT_EQ(std::string(e.what()), "minimal API error: provision is not supported by this provider");
  }
  EXPECT_THROW(p.get_instance("i-1", "k"), pv::ProviderApiError);
  EXPECT_THROW(p.terminate("i-1", "k"), pv::ProviderApiError);

  // The base's own profile is complete too.
  const OtherProvider o;
  EXPECT_EQ(o.default_profile().scheduler, "none");
  EXPECT_EQ(o.default_profile().remote_mode, "local");
}

TEST_F(RegistryTest, OneInstancePerClassInRegistrationOrder) {
  EXPECT_TRUE(pv::all_providers().empty());
  pv::register_provider<OtherProvider>();
  pv::register_provider<MinimalProvider>();
  const auto first = pv::get_provider("minimal");
  pv::register_provider<MinimalProvider>();  // again: nothing changes

  const auto all = pv::all_providers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name(), "other");
  EXPECT_EQ(all[1]->name(), "minimal");
  // `first` was fetched before the repeated registration, so equality shows that the instance was
  // not replaced.
  EXPECT_EQ(pv::get_provider("minimal"), first);
  EXPECT_EQ(pv::get_provider("other"), all[0]);

  // Lookup is case-sensitive, and a miss gives null here, whereas get_provider throws.
  EXPECT_EQ(pv::provider_registry().find("Minimal"), nullptr);
  EXPECT_THROW(pv::get_provider("nope"), pv::UnknownProviderError);
  EXPECT_THROW(pv::register_provider<ClashingProvider>(), std::invalid_argument);
  // The rejected registration left nothing behind.
  EXPECT_EQ(pv::all_providers().size(), 2u);
}

}  // namespace provider_test
