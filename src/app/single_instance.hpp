#pragma once
// One running instance per user and data folder. A second start hands its arguments over and ends.

#include <functional>

#include <QLocalServer>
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

    explicit SingleInstance(QString key, QObject* parent = nullptr);

    // Either hands `arguments` to a running instance (HandedOver) or becomes the instance that
    // others hand to (First). Fails only when neither is possible.
    Result<Role> claim(const QStringList& arguments);

Q_SIGNALS:
    // In the first instance: the arguments of a later start.
    void argumentsReceived(const QStringList& arguments);

private:
    bool hand_over(const QStringList& arguments);
    void accept_connections();

    QString key_;
    QLocalServer server_;
};

}  // namespace orvik::app
