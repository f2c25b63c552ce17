#pragma once
// Where the remote window's download reports go: the ledger the panel is rebuilt from, then the
// remote page. One per application, owned by the desktop app. Download workers report from their
// own threads and may outlive the windows: their scripts are queued to the UI thread in order and
// reach the page only while the shell lives; a worker never waits for the UI.

#include <memory>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>

#include "common/json.hpp"
#include "downloads/script_sink.hpp"

namespace orvik::session {
class Shell;
}

namespace orvik::app {

class DownloadLedger;

class DownloadSink final : public downloads::ScriptSink {
public:
    // UI thread; `shell` is a QObject that lives on it.
    explicit DownloadSink(session::Shell& shell);
    ~DownloadSink() override;

    // Any thread.
    Status eval_script(std::string_view label, const std::string& script) override;
    // The downloads the remote page was told about, newest first, as its panel shows them: a
    // reloaded page asks for them. UI thread.
    Json items() const;

private:
    session::Shell* shell_;
    QPointer<QObject> alive_;                 // checked on the UI thread only
    QObject* relay_;                          // lives on the UI thread; deleted there
    std::shared_ptr<DownloadLedger> ledger_;  // UI thread only; queued scripts share it
};

}  // namespace orvik::app
