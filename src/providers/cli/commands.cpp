/*
 * Implements the command-line verbs for rental instances and wires them into the front end. Each
 * handler turns the parsed options into a provider call: open_session() applies the configuration,
 * binds the catalogue and finds the key, the provider does the work, and the handler prints the
 * result. Exceptions derived from std::exception that are raised inside a handler's try block
 * become a failure exit there, so helpers simply throw. Results go to the context's output stream,
 * while progress and questions go to its error stream. add_commands() registers the built-in
 * providers before it reads their names as option choices.
 */
#include "providers/cli/commands.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/failure.hpp"
#include "common/json.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "config/credentials.hpp"
#include "display/formatting.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/base/registry.hpp"
#include "providers/builtin/builtin.hpp"
#include "providers/catalog/catalog.hpp"

namespace corvane::providers {
namespace {

using common::Json;

constexpr std::size_t kMaxCellChars = 120;
// The providers a command can offer: those with an API, and for the commands beyond listing
// only those that also rent, show and terminate machines.
std::vector<std::string> api_provider_names(bool renting) {
  std::vector<std::string> names;
  for (const auto& provider : all_providers()) {
    if (provider->has_api() && (!renting || provider->supports_provisioning())) names.push_back(provider->name());
  }
  return names;
}

// Uses the same test as bind_configured_catalog(), so the launch hint appears only when that
// function left the binding alone. A null value counts as not configured.
bool catalog_file_configured(const cli::Context& ctx) {
  const Json* section = member(ctx.config(), "providers");
  const Json* file = section != nullptr ? member(*section, "catalog_file") : nullptr;
  return file != nullptr && !file->is_null();
}

constexpr const char* kCatalogHint =
    " (without providers.catalog_file in --config the GPU type is sent to kestrane as given; name there a JSON "
    "list of {\"key\", \"kestrane_id\", \"zelvora_id\"} entries that maps SKUs to kestrane's type ids)";

// `providers.catalog_file` (relative to the configuration file's directory) replaces the
// built-in rent catalogue.
void bind_configured_catalog(const cli::Context& ctx) {
  const Json* section = member(ctx.config(), "providers");
  const Json* file = section != nullptr ? member(*section, "catalog_file") : nullptr;
  if (file == nullptr || file->is_null()) return;
  if (!file->is_string()) throw std::runtime_error("invalid configuration key providers.catalog_file: expected a path");
  std::filesystem::path path = file->get<std::string>();
  // A relative path "skus.json" with the configuration in conf/main.json becomes conf/skus.json.
  // Without a configuration path it stays relative to the working directory.
  if (path.is_relative() && ctx.config_path()) path = std::filesystem::path(*ctx.config_path()).parent_path() / path;
  // Loading comes first, so a file that fails to load leaves the previous binding in place.
  catalog::bind_rent_catalog(catalog::load_rent_catalog_file(path));
}

struct Session {
  std::shared_ptr<const Provider> provider;
  std::string api_key;
};

// The chosen provider with its configured API base and its key. Throws with a message for
// the operator when there is no key.
Session open_session(cli::Context& ctx) {
  // Settings and catalogue are handled before the key, so a catalogue that cannot be loaded is
  // reported even when no key is stored.
  std::vector<std::string> names;
  for (const auto& provider : all_providers()) names.push_back(provider->name());
  apply_api_base_settings(ctx.config(), names);
  bind_configured_catalog(ctx);
  Session session;
  session.provider = get_provider(ctx.text("provider").value_or(""));
  const std::string& name = session.provider->name();
  auto key = config::load_api_key(name);
  // An empty key is treated like a missing one, so no request goes out with a blank credential.
  if (!key || key->empty()) {
    throw std::runtime_error("no API key for " + name + ": set " + config::env_var_for(name) +
                             " or store one with `corvane credentials set " + name + "`");
  }
  session.api_key = std::move(*key);
  return session;
}

// The keys are what scripts read from --json, so renaming one breaks them. Values are passed on as
// they are, unlike the table's texts, which go through cell().
Json instance_json(const InstanceRef& ref) {
  Json out = Json::object();
  out["provider"] = ref.provider;
  out["instance_id"] = ref.instance_id;
  out["name"] = ref.name;
  out["gpu_type"] = ref.gpu_type;
  out["gpu_count"] = ref.gpu_count;
  out["status"] = ref.status;
  out["ssh_host"] = ref.ssh_host;
  out["ssh_port"] = ref.ssh_port;
  out["ssh_user"] = ref.ssh_user;
  out["region"] = ref.region;
  out["raw"] = ref.raw;
  return out;
}

std::string ssh_endpoint(const InstanceRef& ref) {
  // The port defaults to 22 even without an address, so the host alone decides. User "root", host
  // "gpu1" and port 2222 give "root@gpu1:2222"; without a user the result is "gpu1:2222".
  if (ref.ssh_host.empty()) return "";
  return (ref.ssh_user.empty() ? "" : ref.ssh_user + "@") + ref.ssh_host + ":" + std::to_string(ref.ssh_port);
}

void print_json(cli::Context& ctx, const Json& value) { ctx.out() << common::output_json(value) << "\n"; }

std::string cell(std::string_view text) { return common::terminal_text(text, kMaxCellChars); }

common::ExitStatus handle_list(cli::Context& ctx) {
  try {
    const Session session = open_session(ctx);
    const auto instances = session.provider->list_instances(session.api_key);
    // Comes before the check for an empty list, so --json prints an empty array rather than a
    // sentence.
    if (ctx.flag("json")) {
      Json list = Json::array();
      for (const auto& ref : instances) list.push_back(instance_json(ref));
      print_json(ctx, list);
      return common::kExitOk;
    }
    if (instances.empty()) {
      ctx.out() << "No instances on " << session.provider->name() << ".\n";
      return common::kExitOk;
    }
    std::vector<Json> rows;
    for (const auto& ref : instances) {
      // The keys are the column names passed to format_table() below, so change both together.
      // COUNT stays a number while the others are texts.
      rows.push_back(Json{{"ID", cell(ref.instance_id)},
                          {"NAME", cell(ref.name)},
                          {"GPU", cell(ref.gpu_type)},
                          {"COUNT", ref.gpu_count},
                          {"STATUS", cell(ref.status)},
                          {"SSH", cell(ssh_endpoint(ref))},
                          {"REGION", cell(ref.region)}});
    }
    ctx.out() << display::format_table(rows, {"ID", "NAME", "GPU", "COUNT", "STATUS", "SSH", "REGION"}) << "\n";
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

common::ExitStatus handle_show(cli::Context& ctx) {
  try {
    const Session session = open_session(ctx);
    const InstanceRef ref = session.provider->get_instance(ctx.text("id").value_or(""), session.api_key);
    if (ctx.flag("json")) {
      print_json(ctx, instance_json(ref));
      return common::kExitOk;
    }
    auto line = [&](std::string_view label, const std::string& value) {
      // Pads labels to ten columns: "SSH" gets seven blanks, "Provider" two. A label longer than
      // ten would wrap the unsigned subtraction and make the string constructor throw.
      ctx.out() << label << std::string(10 - label.size(), ' ') << cell(value) << "\n";
    };
    line("Provider", ref.provider);
    line("ID", ref.instance_id);
    line("Name", ref.name);
    line("GPU", ref.gpu_type + " x" + std::to_string(ref.gpu_count));
    line("Status", ref.status);
    line("Region", ref.region);
    line("SSH", ref.ssh_host.empty() ? "(no address yet)" : ssh_endpoint(ref));
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// The public key in `path`: its text without surrounding blanks. A private key is refused,
// so that it never leaves this machine.
std::string read_public_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the SSH key file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string key = common::strip(text.str());
  // Searches the whole text for the words that PEM headers of private keys contain, such as "BEGIN
  // OPENSSH PRIVATE KEY". A file with several public keys keeps its inner line breaks.
  if (key.find("PRIVATE KEY") != std::string::npos) {
    throw std::runtime_error(path + " holds a private key; pass the public key (the .pub file)");
  }
  if (key.empty()) throw std::runtime_error("the SSH key file " + path + " is empty");
  return key;
}

common::ExitStatus handle_launch(cli::Context& ctx) {
  ProvisionSpec spec;
  spec.gpu_type = ctx.text("gpu").value_or("");
  // The defaults here and for the disk repeat the numbers in the help texts of add_commands(), so
  // change them together.
  spec.gpu_count = ctx.integer("count").value_or(1);
  spec.image = ctx.text("image").value_or("");
  spec.name = ctx.text("name").value_or("");
  spec.container_disk_gb = ctx.integer("disk").value_or(100);
  spec.is_spot = ctx.flag("spot");
  if (auto region = ctx.text("region")) spec.region = *region;
  // These checks need only the command line, so wrong usage is reported before a file is read or a
  // provider contacted.
  if (spec.gpu_count < 1) return cli::usage_error(ctx, "--count must be at least 1");
  if (spec.container_disk_gb < 1) return cli::usage_error(ctx, "--disk must be at least 1");
  if (common::strip(spec.gpu_type).empty()) return cli::usage_error(ctx, "--gpu must not be empty");
  if (common::strip(spec.image).empty()) return cli::usage_error(ctx, "--image must not be empty");
  std::size_t index = 0;
  for (const std::string& entry : ctx.texts("env")) {
    ++index;
    const std::size_t eq = entry.find('=');
    // The entry is not repeated: its value may be a secret.
    if (eq == std::string::npos || eq == 0) {
      return cli::usage_error(ctx, "--env entry " + std::to_string(index) + " is not NAME=VALUE");
    }
    // Splits at the first equals sign: "OPTS=a=b" gives the name "OPTS" and the value "a=b", and
    // "A=" gives an empty value. Repeated names are all kept, in order.
    spec.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  try {
    // Read before the session opens, so an unusable key file stops the launch before anything is
    // rented.
    if (auto path = ctx.text("ssh_key")) spec.ssh_public_key = read_public_key(*path);
    const Session session = open_session(ctx);
    const Provider& provider = *session.provider;
    if (spec.is_spot && !provider.supports_spot()) {
      return cli::usage_error(ctx, provider.name() + " does not offer spot capacity; leave out --spot");
    }
    // Goes to the error stream so that --json leaves only JSON on the output.
    ctx.err() << "Requesting " << spec.gpu_type << " x" << spec.gpu_count << " from " << provider.name() << "...\n";
    ProvisionResult result;
    try {
      result = provider.provision(spec, session.api_key);
    } catch (const std::exception& e) {
      // Without a configured catalogue the failure may come from an unmapped GPU type, so the hint
      // is added to the message. Other failures are rethrown to the outer handler.
      if (provider.name() == "kestrane" && !catalog_file_configured(ctx)) {
        return cli::failure(ctx, std::string(e.what()) + kCatalogHint);
      }
      throw;
    }
    if (ctx.flag("json")) {
      Json out = Json::object();
      out["provider"] = result.provider;
      out["instance_id"] = result.instance_id;
      out["status"] = result.status;
      out["raw"] = result.raw;
      print_json(ctx, out);
      return common::kExitOk;
    }
    // A missing id is a warning and not a failure, because the request succeeded and a machine may
    // already be running. The exit status is still that of success.
    if (result.instance_id.empty()) {
      common::report_warning(ctx.err(), result.provider +
                                            " answered without an instance id; look for the instance with `corvane "
                                            "instances list`");
    }
    ctx.out() << "Launched " << result.provider << " instance " << cell(result.instance_id) << " (status "
              << cell(result.status) << ").\n"
              << "Its SSH endpoint appears in: corvane instances show " << cell(result.instance_id) << " --provider "
              << result.provider << "\n";
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

// Asks on the terminal (or the test's input stream); true for "y" or "yes".
bool confirmed(cli::Context& ctx, const std::string& question) {
  ctx.err() << question << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, so a closed stream cannot confirm.
  if (!std::getline(ctx.in(), answer)) return false;
  // " YES " becomes "yes"; anything but the two accepted words, an empty line included, means no.
  answer = common::to_lower_ascii(common::strip(answer));
  return answer == "y" || answer == "yes";
}

common::ExitStatus handle_terminate(cli::Context& ctx) {
  const std::string id = ctx.text("id").value_or("");
  try {
    // Opened before the question, so a missing key or unknown provider is reported without asking
    // first.
    const Session session = open_session(ctx);
    const std::string& name = session.provider->name();
    if (!ctx.flag("yes")) {
      // An input stream other than std::cin counts as interactive without a terminal check. With
      // std::cin, standard input has to be a terminal, so a piped run without --yes ends as a
      // usage error instead of reading an answer from the pipe.
      const bool interactive = &ctx.in() != &std::cin || ::isatty(STDIN_FILENO) == 1;
      if (!interactive) return cli::usage_error(ctx, "not a terminal: pass --yes to terminate " + id + " on " + name);
      if (!confirmed(ctx, "Terminate " + name + " instance " + cell(id) + "?")) {
        // Declining gives the failure status, so a script can tell it from a completed
        // termination.
        ctx.err() << "Aborted; nothing was terminated.\n";
        return common::kExitFailed;
      }
    }
    session.provider->terminate(id, session.api_key);
    ctx.out() << "Terminated " << name << " instance " << cell(id) << ".\n";
    return common::kExitOk;
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
}

}  // namespace

// The end of every instances help page but terminate's.
constexpr std::string_view kKeyAndExit =
    "The API key comes from `corvane credentials set PROVIDER` or CORVANE_<PROVIDER>_API_KEY.\n"
    "Exit status: 0 on success, 1 when the key is missing or the provider refuses or does not answer, 2 for usage "
    "errors.";

void add_commands(cli::FrontEnd& frontend) {
  // Has to come first: the choices below are read from the registry at this moment, and providers
  // added later would not be offered.
  register_builtin_providers();
  // Listing needs only an API, while the other three commands take providers that can also rent.
  const cli::OptionSpec listing_option{
      .help = "Rental provider", .choices = api_provider_names(false), .required = true};
  const cli::OptionSpec provider_option{
      .help = "Rental provider", .choices = api_provider_names(true), .required = true};

  auto& group = frontend.add_command("instances", "Rent, list, show and terminate GPU instances of a rental provider");
  group.add_command("list", "List the provider's instances")
      .footer(std::string("Lists the provider's instances as a table, or --json. ") + std::string(kKeyAndExit))
      .option("--provider", listing_option)
      .flag("--json", "Print JSON")
      .handler(handle_list);
  group.add_command("show", "Show one instance with its SSH endpoint")
      .footer(std::string("Shows one instance (state, GPUs, price, SSH endpoint), or --json. ") +
              std::string(kKeyAndExit))
      .positional("id", {.help = "Instance id"})
      .option("--provider", provider_option)
      .flag("--json", "Print JSON")
      .handler(handle_show);
  group.add_command("launch", "Rent the cheapest matching instance")
      .footer(std::string("Rents the cheapest offer with --count GPUs of type --gpu in --region (and "
                          "CORVANE_PROVIDER_REGION_FILTER) and prints the new instance. ") +
              std::string(kKeyAndExit))
      .option("--provider", provider_option)
      .option("--gpu", {.help = "GPU type, e.g. H100_SXM", .required = true, .metavar = "SKU"})
      .option("--count", {.help = "GPUs per instance (default 1)", .type = cli::ValueType::integer, .metavar = "N"})
      .option("--image", {.help = "Container image", .required = true, .metavar = "IMG"})
      .option("--name", {.help = "Instance name (default corvane-<gpu>-<count>)", .metavar = "NAME"})
      .option("--region", {.help = "Countries to rent in", .choices = {"us", "eu", "asia", "any"}})
      .option("--ssh-key", {.help = "SSH public key file to install", .metavar = "FILE"})
      .option("--disk",
              {.help = "Container disk in GB (default 100)", .type = cli::ValueType::integer, .metavar = "GB"})
      .flag("--spot", "Rent interruptible (spot) capacity")
      .option("--env", {.help = "Environment variable for the instance", .repeatable = true, .metavar = "NAME=VALUE"})
      .flag("--json", "Print JSON")
      .handler(handle_launch);
  // Has its own footer because declining the question also exits with 1 and a missing terminal
  // with 2. There is no --json here.
  group.add_command("terminate", "Terminate an instance (asks first on a terminal)")
      .footer(
          "Terminates the instance after asking on a terminal (--yes otherwise). The API key comes from "
          "`corvane credentials set PROVIDER` or CORVANE_<PROVIDER>_API_KEY.\n"
          "Exit status: 0 when terminated, 1 when not confirmed, the key is missing or the provider refuses "
          "or does not answer, 2 for usage errors (also no terminal and no --yes).")
      .positional("id", {.help = "Instance id"})
      .option("--provider", provider_option)
      .flag("--yes", "Do not ask for confirmation")
      .handler(handle_terminate);
}

}  // namespace corvane::providers
