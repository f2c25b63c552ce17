#include "app/single_instance.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include "app/app_identity.hpp"

namespace orvik::app {

namespace {

constexpr int kLockWaitMs = 5000;
constexpr int kReplyTimeoutSeconds = 2;
constexpr qint64 kMaxMessageBytes = 1 << 20;

// Plain socket calls: this runs before Qt's application object exists.
bool hand_over(const QString& socket_path, const QByteArray& message) {
    const QByteArray path = QFile::encodeName(socket_path);
    sockaddr_un address{};
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval timeout{.tv_sec = kReplyTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool done = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    for (qsizetype sent = 0; done && sent < message.size();) {
        const ssize_t n = ::send(fd, message.constData() + sent,
                                 static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        done = n > 0;
        if (done) sent += n;
    }
    // The first instance answers once it has taken the arguments.
    char reply = 0;
    done = done && ::recv(fd, &reply, 1, 0) == 1;
    ::close(fd);
    return done;
}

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

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent), socket_path_(QDir::temp().filePath(key)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
}

SingleInstance::~SingleInstance() = default;

Result<SingleInstance::Role> SingleInstance::claim(const QStringList& arguments) {
    // Two starts at the same moment must not both take the socket over.
    lock_ = std::make_unique<QLockFile>(socket_path_ + ".lock");
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(kLockWaitMs))
        return Error("cannot take the single-instance lock " + lock_->fileName().toStdString());
    QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    message.append('\n');
    if (hand_over(socket_path_, message)) {
        lock_.reset();
        return Role::HandedOver;
    }
    return Role::First;
}

Status SingleInstance::listen() {
    // Nobody answered: a socket left by a crashed run is stale.
    QLocalServer::removeServer(socket_path_);
    const bool listening = server_.listen(socket_path_);
    lock_.reset();
    if (!listening) return Error("cannot listen for later starts: " + server_.errorString().toStdString());
    return ok_status();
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
