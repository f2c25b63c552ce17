#pragma once
// What the downloads panel holds, kept on the native side too: every bridge script sent to the remote
// page is applied here with the page's own merge rules, so a reloaded or re-targeted page can ask
// for the running and finished downloads instead of starting empty. Qt-free; one thread (the UI's).

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace orvik::app {

class DownloadLedger {
public:
    // At most this many items: the oldest finished one goes for a new one; while all of them still
    // run, a new item is not kept (the downloads' own bounds keep far fewer running).
    static constexpr std::size_t kMaxItems = 200;

    // One script of the download bridge. Anything else, and an item not kept, is reported as false.
    bool apply(std::string_view script);
    // The items, newest first, as the page keeps them.
    Json items() const;

private:
    bool add(const Json& item);
    void update(const Json& id, const Json& fields);
    void update_by_url(const Json& url, const Json& fields);
    void clear();
    void trim();

    std::vector<Json> items_;  // newest first
};

}  // namespace orvik::app
