/*
 * Installs a Qt message handler whose behaviour depends on a flag that end_startup() clears. Until
 * then a fatal message becomes the failure line, with the held notes in brackets, and ends the
 * process; messages from qt.qpa categories are stored. The rest goes to the handler that was there
 * before.
 */
#include "app/startup_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

#include "app/app_identity.hpp"

namespace orvik::app {

namespace {

// Qt ends the process with qFatal when it cannot set itself up (no platform plugin, no display).
QtMessageHandler previous_handler = nullptr;
bool starting = true;
QStringList held_notes;

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && starting) {
        QString reason = message.simplified();
        if (!held_notes.isEmpty()) reason += " (" + held_notes.join("; ") + ")";
        startup_failure(reason.toStdString());
        // Leaves before control returns to qFatal, which would abort; atexit handlers and static
        // destructors are skipped.
        std::_Exit(1);
    }
    if (starting && context.category != nullptr && QByteArray(context.category).startsWith("qt.qpa")) {
        held_notes.push_back(message.simplified());
        return;
    }
    if (previous_handler != nullptr) previous_handler(type, context, message);
}

}  // namespace

int startup_failure(const std::string& reason) {
    std::fprintf(stderr, "%s%s\n", kStartupFailurePrefix, reason.c_str());
    std::fflush(stderr);
    return 1;
}

void watch_startup_messages() {
    previous_handler = qInstallMessageHandler(message_handler);
}

void end_startup() {
    starting = false;
    // The exchange empties the list, so a second call repeats nothing. The "%s" keeps percent
    // signs in a note from being read as a format.
    for (const QString& note : std::exchange(held_notes, {})) qWarning("%s", qPrintable(note));
}

}  // namespace orvik::app
