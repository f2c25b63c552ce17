#pragma once
// One running instance per user and data folder. A second start hands its arguments over and ends.
// The socket and its lock live in a folder only the user can enter, and both ends check that the
// other is the same user before a link is passed. Nothing found there keeps the viewer from
// starting: at worst it runs without the hand-over and says so in the log.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>

#include "common/error.hpp"

namespace orvik::app {

// The name both instances meet at: derived from the application id, the user and the data folder,
// so that test runs with their own data folders do not see each other.
QString instance_key(const QString& user, const QString& data_folder);

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role { First, HandedOver };

    // `folder`: a private folder (see choose_instance_dir); empty runs without a hand-over.
    SingleInstance(const QString& folder, const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Before the application object exists, so that a second start ends quickly: hands
    // `arguments` to a running instance of the same user (HandedOver), or keeps the start-up lock
    // (First) until listen() has made this process the one later starts reach.
    Role claim(const QStringList& arguments);
    // In the first instance, once the event loop can run. An error leaves the viewer running
    // without the hand-over.
    Status listen();

    // Log lines about what was found on the way (a foreign socket, a lock not taken), for the
    // caller to write once the log has its start line.
    std::vector<std::string> take_notes() { return std::exchange(notes_, {}); }

Q_SIGNALS:
    // In the first instance: the arguments of a later start.
    void argumentsReceived(const QStringList& arguments);

private:
    void accept_connections();

    QString socket_path_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    std::vector<std::string> notes_;
};

}  // namespace orvik::app
