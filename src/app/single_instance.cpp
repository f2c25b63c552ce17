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
#include "app/private_dir.hpp"
#include "log/event_log.hpp"

namespace orvik::app {

namespace {

constexpr int kLockWaitMs = 5000;
constexpr int kReplyTimeoutSeconds = 2;
constexpr qint64 kMaxMessageBytes = 1 << 20;

enum class HandOver { NoAnswer, Done, Foreign };

// Plain socket calls: this runs before Qt's application object exists. Only a listener of our own
// user gets the arguments: they may hold an invitation's credential.
HandOver hand_over(const QString& socket_path, const QByteArray& message, uid_t* foreign_uid) {
    const QByteArray path = QFile::encodeName(socket_path);
    sockaddr_un address{};
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return HandOver::NoAnswer;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOver::NoAnswer;
    timeval timeout{.tv_sec = kReplyTimeoutSeconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return HandOver::NoAnswer;
    }
    auto peer = socket_peer_uid(fd);
    if (!peer || *peer != ::geteuid()) {
        ::close(fd);
        *foreign_uid = peer ? *peer : static_cast<uid_t>(-1);
        return HandOver::Foreign;
    }
    bool done = true;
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
    return done ? HandOver::Done : HandOver::NoAnswer;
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

SingleInstance::SingleInstance(const QString& folder, const QString& key, QObject* parent)
    : QObject(parent), socket_path_(folder.isEmpty() ? QString() : QDir(folder).filePath(key)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::claim(const QStringList& arguments) {
    if (socket_path_.isEmpty()) return Role::First;
    // Two starts at the same moment must not both take the socket over. A lock we cannot take
    // (left by someone else) costs the race protection, not the start.
    lock_ = std::make_unique<QLockFile>(socket_path_ + ".lock");
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(kLockWaitMs)) {
        notes_.push_back("single_instance_lock_unavailable path=" + lock_->fileName().toStdString());
        lock_.reset();
    }
    QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    message.append('\n');
    uid_t foreign_uid = 0;
    switch (hand_over(socket_path_, message, &foreign_uid)) {
        case HandOver::Done:
            lock_.reset();
            return Role::HandedOver;
        case HandOver::Foreign:
            // Told nothing; listen() puts our own socket in its place.
            notes_.push_back("single_instance_foreign_socket peer_uid=" + std::to_string(foreign_uid));
            break;
        case HandOver::NoAnswer:
            break;
    }
    return Role::First;
}

Status SingleInstance::listen() {
    if (socket_path_.isEmpty()) return ok_status();
    // Nobody of ours answered: whatever is at the path is stale or not ours, in our own folder.
    QLocalServer::removeServer(socket_path_);
    const bool listening = server_.listen(socket_path_);
    lock_.reset();
    if (!listening) return Error("cannot listen for later starts: " + server_.errorString().toStdString());
    return ok_status();
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The folder keeps others out; should one get in anyway, they are not heard.
        auto peer = socket_peer_uid(static_cast<int>(socket->socketDescriptor()));
        if (!peer || *peer != ::geteuid()) {
            write_log_line("single_instance_refused peer_uid=" +
                           (peer ? std::to_string(*peer) : std::string("unknown")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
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
