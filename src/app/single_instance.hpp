#pragma once
// One running instance per user and data folder. A second start hands its arguments over and ends.

#include <memory>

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

    explicit SingleInstance(const QString& key, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Before the application object exists, so that a second start ends quickly: hands
    // `arguments` to a running instance (HandedOver), or keeps the start-up lock (First) until
    // listen() has made this process the one later starts reach.
    Result<Role> claim(const QStringList& arguments);
    // In the first instance, once the event loop can run.
    Status listen();

Q_SIGNALS:
    // In the first instance: the arguments of a later start.
    void argumentsReceived(const QStringList& arguments);

private:
    void accept_connections();

    QString socket_path_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

}  // namespace orvik::app
