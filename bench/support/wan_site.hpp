#pragma once
// The host's side of an emulated link, in its own network namespace: a gateway (nginx) serving the
// bench's content, orvik-host in front of it, orvik-relay beside it, and room for sshd. Nothing here
// listens outside that namespace; the viewer's side reaches it across the link at `address`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::bench {

struct WanSiteOptions {
    std::string ns;       // the host side's namespace
    std::string address;  // its address on the link
    std::string host_binary;
    std::string relay_binary;
};

class WanSite {
public:
    // Ports inside the namespace, which is the site's alone.
    static constexpr std::uint16_t kGatewayPort = 8080;  // on 127.0.0.1
    static constexpr std::uint16_t kHostPort = 4433;     // UDP, on `address`
    static constexpr std::uint16_t kRelayPort = 3340;    // on `address`
    static constexpr std::uint16_t kSshdPort = 2222;     // on `address`

    // Starts nginx (serving docroot(), filled by the caller before or after), orvik-relay, then
    // orvik-host registered there. Throws std::runtime_error with what a process said.
    WanSite(const test::NetnsLab& lab, WanSiteOptions options);
    ~WanSite();
    WanSite(const WanSite&) = delete;
    WanSite& operator=(const WanSite&) = delete;

    const std::filesystem::path& docroot() const { return docroot_; }
    const std::string& pairing_code() const { return pairing_code_; }
    std::string relay_url() const;
    const std::string& address() const { return options_.address; }
    const std::string& ns() const { return options_.ns; }

private:
    const test::NetnsLab& lab_;
    WanSiteOptions options_;
    test::TempDir dir_;
    std::filesystem::path docroot_;
    std::unique_ptr<test::ChildProcess> nginx_, relay_, host_;
    std::string pairing_code_;
};

}  // namespace orvik::bench
