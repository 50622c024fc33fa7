#pragma once
// `corvane instances list|show|launch|terminate --provider P`: GPU instances of the rental
// providers that have an API. The API key comes from the credential store or the
// environment (CORVANE_<PROVIDER>_API_KEY), never from the command line.
namespace corvane::cli {
class FrontEnd;
}

namespace corvane::providers {

// Registers the built-in providers and adds the `instances` command group.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::providers
