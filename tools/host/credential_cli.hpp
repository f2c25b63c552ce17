#pragma once
// `orvik-host credential issue|revoke|list`: managing the credentials of a host, running or not.

#include <string_view>

#include "host/args.hpp"
#include "host/credential_store.hpp"

namespace orvik::host {

// Each prints its result on stdout and returns the process exit code (0, or 1 with the error on stderr).
int run_credential_issue(const IssueArgs& args);
int run_credential_revoke(const RevokeArgs& args);
int run_credential_list(const ListArgs& args);

// Prints the "credential-id", "expires", "pairing-code" and "invite" lines of a fresh credential.
Status print_issued_credential(const IssuedCredential& issued, std::string_view node_id_hex,
                               const std::vector<std::string>& relays,
                               const std::optional<std::string>& name);

}  // namespace orvik::host
