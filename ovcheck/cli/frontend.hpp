#pragma once
// Puts the application checker's sub-commands on tarnixer's parser.

namespace ovcheck {

/// Adds the checker's front end to tarnixer's command line: every cmdhub::Command built
/// afterwards carries the checker's sub-commands right after "repo", run by its driver.
void add_tarnixer_frontend();

}  // namespace ovcheck
