/*
 * Joins two embedded files into one script that runs in the page's own JavaScript world. A file
 * that cannot be opened ends the build with an error that names its path.
 */
#include "app/bridge_script.hpp"

#include <QFile>

namespace orvik::app {

namespace {

Result<QString> read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return Error("embedded file missing: " + path.toStdString());
    return QString::fromUtf8(file.readAll());
}

}  // namespace

Result<QWebEngineScript> bridge_script() {
    auto channel = read_resource(":/qtwebchannel/qwebchannel.js");
    if (!channel) return std::move(channel).error();
    auto bridge = read_resource(":/shell/bridge.js");
    if (!bridge) return std::move(bridge).error();

    QWebEngineScript script;
    script.setName("orvik-shell-bridge");
    // One script carries both texts, so no order between two injected scripts has to be kept.
    script.setSourceCode(bridge->replace("@QWEBCHANNEL@", *channel));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace orvik::app
