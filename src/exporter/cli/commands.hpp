#pragma once
// The `corvane metrics serve` command: the trust history as a scrapeable metrics endpoint.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::exporter {

// Adds `metrics serve` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::exporter
