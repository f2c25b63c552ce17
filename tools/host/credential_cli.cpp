/*
 * Runs the issue, revoke and list commands directly on the credential file. Each command settles
 * the state directory through state_dir_of, builds a short-lived CredentialStore on it, and turns
 * an Error into a line on stderr and exit code 1. Issuing also needs the host identity, because a
 * pairing code joins the node id and the relays to the new credential. print_issued_credential is
 * shared with host startup, so both print the same block.
 */
#include "host/credential_cli.hpp"

#include <iostream>

#include "common/time.hpp"
#include "host/credential_store.hpp"
#include "host/pairing.hpp"
#include "host/state_dir.hpp"
#include "host/state_owner.hpp"
#include "transport/identity.hpp"

namespace orvik::host {
namespace {

int fail(const Error& error) {
    std::cerr << "orvik-host: " << error.text() << std::endl;
    return 1;
}

Result<std::filesystem::path> state_dir_of(const std::optional<std::filesystem::path>& given) {
    auto dir = given ? Result<std::filesystem::path>(*given) : default_state_dir();
    if (!dir) return dir;
    // Runs before a command opens the store, so a failure here leaves the store untouched.
    if (auto owner = act_as_state_owner(*dir); !owner) return std::move(owner).error();
    return dir;
}

}  // namespace

Status print_issued_credential(const IssuedCredential& issued, std::string_view node_id_hex,
                               const std::vector<std::string>& relays,
                               const std::optional<std::string>& name) {
    // Built before anything is printed, so a failure leaves stdout empty instead of half a block.
    auto code = make_pairing_code(node_id_hex, relays, issued.credential);
    if (!code) return std::move(code).error();
    std::cout << "credential-id " << issued.record.id << "\n"
              << "expires " << issued.record.expires << "\n"
              << "pairing-code " << *code << "\n"
              << "invite " << make_invite_link(*code, name) << std::endl;
    return ok_status();
}

int run_credential_issue(const IssueArgs& args) {
    auto dir = state_dir_of(args.state_dir);
    if (!dir) return fail(dir.error());
    if (auto made = ensure_state_dir(*dir); !made) return fail(made.error());
    // Loaded before the issue step, so a broken identity does not leave behind a stored credential
    // that no pairing code was made for.
    auto identity = transport::Identity::load_or_create(*dir / "identity");
    if (!identity) return fail(identity.error().context("cannot load the host identity"));
    auto issued = CredentialStore(*dir).issue(args.ttl, unix_seconds_now());
    if (!issued) return fail(issued.error());
    auto printed =
        print_issued_credential(*issued, transport::node_id_hex(identity->node_id()), args.relays, args.name);
    return printed ? 0 : fail(printed.error());
}

int run_credential_revoke(const RevokeArgs& args) {
    auto dir = state_dir_of(args.state_dir);
    if (!dir) return fail(dir.error());
    if (auto done = CredentialStore(*dir).revoke(args.id, unix_seconds_now()); !done)
        return fail(done.error());
    std::cout << "revoked " << args.id << std::endl;
    return 0;
}

int run_credential_list(const ListArgs& args) {
    auto dir = state_dir_of(args.state_dir);
    if (!dir) return fail(dir.error());
    auto records = CredentialStore(*dir).list();
    if (!records) return fail(records.error());
    const std::uint64_t now = unix_seconds_now();
    for (const auto& r : *records) {
        // Revocation wins over expiry, in the same order as CredentialStore::check. With
        // expires=1000 a record is active at 999 and expired at 1000.
        const char* status = r.revoked ? "revoked" : (now >= r.expires ? "expired" : "active");
        std::cout << r.id << " created=" << r.created << " expires=" << r.expires
                  << " revoked=" << (r.revoked ? std::to_string(*r.revoked) : std::string("no"))
                  << " status=" << status << "\n";
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace orvik::host
