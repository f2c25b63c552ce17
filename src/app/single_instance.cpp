#include "app/single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLockFile>

#include "app/app_identity.hpp"

namespace orvik::app {

namespace {

constexpr int kConnectTimeoutMs = 500;
constexpr int kWriteTimeoutMs = 2000;
constexpr int kReadTimeoutMs = 2000;
constexpr qint64 kMaxMessageBytes = 1 << 20;

}  // namespace

QString instance_key(const QString& user, const QString& data_folder) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray(kApplicationId));
    hash.addData(QByteArray(1, '\0'));
    hash.addData(user.toUtf8());
    hash.addData(QByteArray(1, '\0'));
    hash.addData(QDir::cleanPath(data_folder).toUtf8());
    return QStringLiteral("orvik-viewer-") + QString::fromLatin1(hash.result().toHex().left(24));
}

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
}

Result<SingleInstance::Role> SingleInstance::claim(const QStringList& arguments) {
    // Two starts at the same moment must not both remove and re-create the socket.
    QLockFile lock(QDir::temp().filePath(key_ + ".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(5000))
        return Error("cannot take the single-instance lock: " +
                     QDir::temp().filePath(key_ + ".lock").toStdString());

    if (hand_over(arguments)) return Role::HandedOver;
    // Nobody answers: a socket left by a crashed run is stale.
    QLocalServer::removeServer(key_);
    if (!server_.listen(key_)) {
        return Error("cannot listen for later starts: " + server_.errorString().toStdString());
    }
    return Role::First;
}

bool SingleInstance::hand_over(const QStringList& arguments) {
    QLocalSocket socket;
    socket.connectToServer(key_);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    message.append('\n');
    socket.write(message);
    if (!socket.waitForBytesWritten(kWriteTimeoutMs)) return false;
    // The first instance answers once it has taken the arguments.
    if (!socket.waitForReadyRead(kReadTimeoutMs)) return false;
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxMessageBytes) socket->abort();
                return;
            }
            const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine());
            socket->write("ok\n");
            socket->flush();
            if (!doc.isArray()) return;
            QStringList arguments;
            for (const auto& value : doc.array()) {
                if (value.isString()) arguments.push_back(value.toString());
            }
            Q_EMIT argumentsReceived(arguments);
        });
    }
}

}  // namespace orvik::app
